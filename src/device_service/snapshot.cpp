/*
 * Turns the service status and its device records into JSON and words the progress of a scan. The
 * to_json overloads nest: the status calls the list overload, which calls the one for a single
 * device. The keys written here are repeated in the member tables of snapshot.hpp, so a member
 * added, renamed or removed has to change in both places. The functions only read their arguments
 * and share no state.
 */
#include "device_service/snapshot.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qorvi::device_service {

using core::or_null;
using core::Value;

std::string_view status_text(DeviceStatus status) { return status == DeviceStatus::managed ? "managed" : "adopt"; }

std::string_view connection_state_text(ConnectionState state) {
    switch (state) {
        case ConnectionState::disconnected:
            return "disconnected";
        case ConnectionState::connecting:
            return "connecting";
        // Covers connected and values outside the enum. A new state would also read as "connected"
        // until it gets its own case.
        default:
            return "connected";
    }
}

Value to_json(const BleDeviceSnapshot& d) {
    Value v = Value::object();
    v["deviceId"] = d.device_id;
    v["name"] = or_null(d.name);
    v["status"] = status_text(d.status);
    v["connectionState"] = connection_state_text(d.connection_state);
    v["serviceDiscovered"] = d.service_discovered;
    v["characteristicCount"] = d.characteristic_count;
    v["commandCharacteristicReady"] = d.command_characteristic_ready;
    v["dataCharacteristicReady"] = d.data_characteristic_ready;
    v["statusCharacteristicReady"] = d.status_characteristic_ready;
    v["notificationsSubscribed"] = d.notifications_subscribed;
    v["v1CommandCharacteristicReady"] = d.v1_command_characteristic_ready;
    v["v1EventCharacteristicReady"] = d.v1_event_characteristic_ready;
    v["pendingCommand"] = or_null(d.pending_command);
    v["bufferedResponseKind"] = or_null(d.buffered_response_kind);
    v["lastResponseCommand"] = or_null(d.last_response_command);
    v["lastResponsePayload"] = or_null(d.last_response_payload);
    v["lastSeenRssi"] = or_null(d.last_seen_rssi);
    v["earlyDataPayload"] = or_null(d.early_data_payload);
    v["earlyOk"] = d.early_ok;
    v["protocolFormat"] = d.protocol_format;
    v["isAdoptionProtocol"] = d.is_adoption_protocol;
    return v;
}

Value to_json(const std::vector<BleDeviceSnapshot>& devices) {
    // Created as an array up front, so that no devices gives an empty array and not null.
    Value list = Value::array();
    for (const auto& d : devices) list.push_back(to_json(d));
    return list;
}

Value to_json(const BleServiceStatus& s) {
    Value v = Value::object();
    v["isScanning"] = s.is_scanning;
    v["transportReady"] = s.transport_ready;
    v["scanRequestCount"] = s.scan_request_count;
    v["pendingSessionCount"] = s.pending_session_count;
    v["lastEvent"] = s.last_event;
    v["discoveredDevices"] = to_json(s.discovered_devices);
    // Built as an object first, so an empty map still gives an object. The map's keys are unique,
    // so no old id overwrites another.
    Value migrations = Value::object();
    for (const auto& [from, to] : s.device_id_migrations) migrations[from] = to;
    v["deviceIdMigrations"] = std::move(migrations);
    Value pins = Value::array();
    for (const auto& id : s.pin_required_device_ids) pins.push_back(id);
    v["pinRequiredDeviceIds"] = std::move(pins);
    return v;
}

// Joins two independent parts, the candidates and the names heard nearby, since peripherals can be
// seen without any being a candidate or having a name.
std::string scan_summary(const DiscoveredDeviceRead& read) {
    std::string candidates;
    if (!read.devices.empty()) {
        std::vector<std::string_view> labels;
        // At most three candidates are named, while the sentence counts them all: with five, it
        // says 5 and lists three. The explicit type is needed because size() and 3 differ in type.
        const std::size_t shown = std::min<std::size_t>(read.devices.size(), 3);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& d = read.devices[i];
            // A device without a name is shown by its id. The labels are views into read, which
            // outlives the join below.
            labels.push_back(d.name ? std::string_view(*d.name) : std::string_view(d.device_id));
        }
        candidates = fmt::format("Candidates: {}.", fmt::join(labels, ", "));
    } else {
        candidates = "No Qorvi candidates identified yet.";
    }

    std::string names;
    if (!read.sample_names.empty()) {
        // Joins the samples without a limit of its own; the read already caps them.
        names = fmt::format("Sample names: {}.", fmt::join(read.sample_names, ", "));
    } else if (read.seen_count > 0) {
        // Peripherals were counted but gave no names, which is told apart from having seen none at
        // all.
        names = "Nearby peripherals have not reported any names yet.";
    } else {
        names = "No BLE peripherals have been reported yet.";
    }

    return fmt::format("Scanning: {} BLE peripheral(s) seen, {} Qorvi candidate(s). {} {}", read.seen_count,
                       read.devices.size(), candidates, names);
}

}  // namespace qorvi::device_service
