#pragma once
// The controller's Bluetooth GATT table: the services and characteristics it
// offers, the kind byte sealed frames carry on each, and the write type each
// kind of traffic takes.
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

namespace qorvi::v1_transport::gatt {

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
constexpr ble::Uuid v1_uuid(std::uint8_t nn) {
    return ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00").with_last_byte(nn);
}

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

}  // namespace qorvi::v1_transport::gatt
