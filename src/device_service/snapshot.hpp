#pragma once
// The scan snapshot: what the interface knows about Bluetooth. One
// BleServiceStatus with the service's flags, counters, status text and device
// list; it is the answer of the BLE commands and the payload of
// "ble://snapshot". The device records are also the entries of the service
// state's device list, which the merge and the connection code read and write.
//
// Both records serialise every member, in declaration order, an absent
// optional as null.

#include "core/json.hpp"
#include "core/record_shape.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::device_service {

enum class DeviceStatus : std::uint8_t { adopt = 0, managed = 1 };
enum class ConnectionState : std::uint8_t { disconnected = 0, connecting = 1, connected = 2 };

/// "managed" for managed, "adopt" for any other value.
std::string_view status_text(DeviceStatus status);
/// "disconnected", "connecting", and "connected" for any other value.
std::string_view connection_state_text(ConnectionState state);

struct BleDeviceSnapshot {
    /// The identifier under which the adapter lists the peripheral.
    std::string device_id;
    /// The advertised local name.
    std::optional<std::string> name;
    DeviceStatus status = DeviceStatus::adopt;
    ConnectionState connection_state = ConnectionState::disconnected;
    /// The legacy service was found on the connection, with this many characteristics.
    bool service_discovered = false;
    std::uint64_t characteristic_count = 0;
    bool command_characteristic_ready = false;
    bool data_characteristic_ready = false;
    bool status_characteristic_ready = false;
    bool notifications_subscribed = false;
    bool v1_command_characteristic_ready = false;
    bool v1_event_characteristic_ready = false;
    /// The text command waiting for its reply, and what kind of reply is being gathered for it.
    std::optional<std::string> pending_command;
    std::optional<std::string> buffered_response_kind;
    /// The last command whose reply completed, and that reply ("__msgpack__" when it was binary).
    std::optional<std::string> last_response_command;
    std::optional<std::string> last_response_payload;
    /// The last signal strength, in dBm.
    std::optional<std::int32_t> last_seen_rssi;
    /// Reply data, and an OK status, that arrived before their command was registered.
    std::optional<std::string> early_data_payload;
    bool early_ok = false;
    std::string protocol_format = "json";
    /// The device advertises the management service.
    bool is_adoption_protocol = false;

    bool operator==(const BleDeviceSnapshot&) const = default;
};

struct BleServiceStatus {
    bool is_scanning = false;
    bool transport_ready = false;
    std::uint32_t scan_request_count = 0;
    /// Devices of the list whose pendingCommand is present.
    std::uint64_t pending_session_count = 0;
    std::string last_event;
    std::vector<BleDeviceSnapshot> discovered_devices;
    /// Old device id to new device id.
    std::map<std::string, std::string> device_id_migrations;
    std::vector<std::string> pin_required_device_ids;

    bool operator==(const BleServiceStatus&) const = default;
};

/// The two records as the page reads them: the members `to_json` writes, in
/// its order.
inline constexpr core::MemberShape kDeviceSnapshotMembers[] = {
    {"deviceId", "text"},
    {"name", "text", true},
    /// "managed" or "adopt".
    {"status", "text"},
    /// "disconnected", "connecting" or "connected".
    {"connectionState", "text"},
    {"serviceDiscovered", "boolean"},
    {"characteristicCount", "u64"},
    {"commandCharacteristicReady", "boolean"},
    {"dataCharacteristicReady", "boolean"},
    {"statusCharacteristicReady", "boolean"},
    {"notificationsSubscribed", "boolean"},
    {"v1CommandCharacteristicReady", "boolean"},
    {"v1EventCharacteristicReady", "boolean"},
    {"pendingCommand", "text", true},
    {"bufferedResponseKind", "text", true},
    {"lastResponseCommand", "text", true},
    {"lastResponsePayload", "text", true},
    {"lastSeenRssi", "i32", true},
    {"earlyDataPayload", "text", true},
    {"earlyOk", "boolean"},
    {"protocolFormat", "text"},
    {"isAdoptionProtocol", "boolean"},
};
inline constexpr core::MemberShape kServiceStatusMembers[] = {
    {"isScanning", "boolean"},
    {"transportReady", "boolean"},
    {"scanRequestCount", "u32"},
    {"pendingSessionCount", "u64"},
    {"lastEvent", "text"},
    {"discoveredDevices", "BleDeviceSnapshot", false, core::Form::list},
    {"deviceIdMigrations", "text", false, core::Form::map},
    {"pinRequiredDeviceIds", "text", false, core::Form::list},
};
inline constexpr std::array kSnapshotShapes{
    core::RecordShape{"BleServiceStatus", kServiceStatusMembers},
    core::RecordShape{"BleDeviceSnapshot", kDeviceSnapshotMembers},
};

core::Value to_json(const BleDeviceSnapshot& device);
core::Value to_json(const BleServiceStatus& status);
/// A JSON array of the devices, in list order.
core::Value to_json(const std::vector<BleDeviceSnapshot>& devices);

/// One complete read of the adapter's peripherals.
struct DiscoveredDeviceRead {
    /// The candidate devices, in the order the adapter listed their peripherals.
    std::vector<BleDeviceSnapshot> devices;
    /// The first five distinct peripheral names in adapter order, candidates or not.
    std::vector<std::string> sample_names;
    /// Peripherals the adapter listed, candidates or not, with or without properties.
    std::uint64_t seen_count = 0;
};

/// The one-sentence text that tells the user what a scan has found so far.
std::string scan_summary(const DiscoveredDeviceRead& read);

}  // namespace qorvi::device_service
