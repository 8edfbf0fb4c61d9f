#pragma once
// The one table of the controller's Bluetooth characteristics and their roles,
// and the lookups with which the connection code picks its characteristics out
// of a connected peripheral.
//
// A controller offers the legacy text protocol (one service with a command, a
// data and a status characteristic), the v1 management family (one service and
// a row of characteristics 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0bNN that differ
// only in NN), or both. A frame sealed with the device's secure channel
// carries the last byte of its characteristic's UUID as the one byte of
// additional data, so a frame never opens on another characteristic.

#include "platform/ble/central.hpp"
#include "platform/ble/uuid.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qorvi::device_service {

// ---- legacy text protocol ----
inline constexpr ble::Uuid kLegacyService = ble::uuid("12345678-1234-1234-1234-123456789abc");
/// The host writes text command lines.
inline constexpr ble::Uuid kLegacyCommand = ble::uuid("87654321-4321-4321-4321-cba987654321");
/// The device notifies reply text, chunk lines and binary replies.
inline constexpr ble::Uuid kLegacyData = ble::uuid("11111111-2222-3333-4444-555555555555");
/// The device notifies OK, ERROR and progress lines.
inline constexpr ble::Uuid kLegacyStatus = ble::uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// ---- v1 management family ----
/// 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0bNN.
constexpr ble::Uuid v1_uuid(std::uint8_t nn) { return ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00").with_last_byte(nn); }

/// Advertised; the scan filter and sign of a controller.
inline constexpr ble::Uuid kManagementService = v1_uuid(0x00);
/// The host reads the CBOR identity record; never sealed.
inline constexpr ble::Uuid kDeviceInfo = v1_uuid(0x01);
/// Session::Start request and reply.
inline constexpr ble::Uuid kSession = v1_uuid(0x03);
/// v1 request and reply frames.
inline constexpr ble::Uuid kCommand = v1_uuid(0x04);
/// Device events.
inline constexpr ble::Uuid kEvent = v1_uuid(0x05);
/// The adoption reset request.
inline constexpr ble::Uuid kDeviceMgmt = v1_uuid(0x06);
/// Diagnostics; only logged, never subscribed to.
inline constexpr ble::Uuid kDiagnostics = v1_uuid(0x07);
/// Enroll and Prove exchanges.
inline constexpr ble::Uuid kAuth = v1_uuid(0x09);
/// The ChannelOpen exchange; never sealed.
inline constexpr ble::Uuid kSecureChannel = v1_uuid(0x0a);

/// The kind byte of frames sealed on `characteristic` (the last byte of its
/// UUID: 3, 4, 5, 6, 7 or 9); nothing for a characteristic whose traffic is
/// never sealed.
std::optional<std::uint8_t> sealed_frame_kind(const ble::Uuid& characteristic);

// ---- write types ----
/// Legacy text lines: without response only when the characteristic permits
/// writes without response and not writes with response.
ble::WriteType legacy_text_write_type(std::uint8_t properties);
/// Quick commands: without response whenever it is permitted.
ble::WriteType quick_command_write_type(std::uint8_t properties);
/// DMX frames on the v1 Command characteristic.
inline constexpr ble::WriteType kDmxWriteType = ble::WriteType::WithoutResponse;
/// v1 requests, staged frames, Session::Start, ChannelOpen, Auth and DeviceMgmt.
inline constexpr ble::WriteType kFrameWriteType = ble::WriteType::WithResponse;

// ---- roles ----

/// The characteristics the connection code speaks through, each a full copy.
struct ResolvedCharacteristics {
    std::optional<ble::Characteristic> command;  // legacy
    std::optional<ble::Characteristic> data;     // legacy
    std::optional<ble::Characteristic> status;   // legacy
    std::optional<ble::Characteristic> v1_command;
    std::optional<ble::Characteristic> v1_event;

    /// The device speaks the legacy text protocol (the command role is not
    /// needed for it).
    bool legacy_ready() const { return data && status; }
    /// The device speaks v1; this wins over the legacy roles.
    bool v1_ready() const { return v1_command && v1_event; }

    bool operator==(const ResolvedCharacteristics&) const = default;
};

/// The roles among the characteristics the peripheral's last discovery found
/// (none before any). No radio traffic; never fails. When two services carry
/// the same characteristic UUID, the one under the greater service UUID wins.
ResolvedCharacteristics resolve_characteristics(const ble::Peripheral& peripheral);
ResolvedCharacteristics resolve_characteristics(std::vector<ble::Characteristic> set);

/// The Session characteristic of the set; when two services carry it, the one
/// under the smaller service UUID.
std::optional<ble::Characteristic> find_session_characteristic(std::vector<ble::Characteristic> set);

/// The characteristic readiness of a device's snapshot entry, as an
/// inspection of the peripheral finds it.
struct ReadinessFlags {
    bool command_characteristic_ready = false;
    bool data_characteristic_ready = false;
    bool status_characteristic_ready = false;
    bool v1_command_characteristic_ready = false;
    bool v1_event_characteristic_ready = false;
    /// The legacy service is among the discovered services …
    bool service_discovered = false;
    /// … with this many characteristics (0 without it, also for a v1-only
    /// controller that works).
    std::uint64_t characteristic_count = 0;
    /// Set from the connect's outcome, never by an inspection.
    bool notifications_subscribed = false;

    bool operator==(const ReadinessFlags&) const = default;
};

ReadinessFlags readiness_flags(const ResolvedCharacteristics& roles, const std::vector<ble::Service>& discovered);

}  // namespace qorvi::device_service
