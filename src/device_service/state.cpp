/*
 * Builds and edits a DeviceServiceState in memory; the one file access is the load of the
 * remembered devices at start-up. The start-up state turns each persisted id into a list entry,
 * auto-connect selection moves such entries from disconnected to connecting, and the snapshot
 * copies the result out. Selection and the suffix belong together: the ids picked by the first are
 * counted by the second, which appends to whatever last_event already holds.
 */
#include "device_service/state.hpp"

#include "device_service/persistence.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

DeviceServiceState initial_state(std::optional<std::filesystem::path> persistence_path) {
    DeviceServiceState state;
    if (auto persisted = load_persisted_state(persistence_path)) {
        state.managed_ids.insert(persisted->managed_device_ids.begin(), persisted->managed_device_ids.end());
        state.managed_names.insert(persisted->managed_device_names.begin(), persisted->managed_device_names.end());
    }
    state.persistence_path = std::move(persistence_path);

    // The views point into state.managed_names, which must stay unchanged while this map is in
    // use. If two names share an id, the later one in sort order wins: "a" and "b" both naming X
    // give X the name "b".
    std::map<std::string_view, std::string_view> name_of;  // id -> name
    for (const auto& [name, id] : state.managed_names) name_of[id] = name;
    for (const auto& id : state.managed_ids) {
        BleDeviceSnapshot d;
        d.device_id = id;
        if (auto it = name_of.find(id); it != name_of.end()) d.name = std::string(it->second);
        d.status = DeviceStatus::managed;
        state.devices.push_back(std::move(d));
    }
    if (!state.devices.empty())
        state.last_event =
            fmt::format("Loaded {} cached managed device(s). Waiting for auto-connect.", state.devices.size());
    return state;
}

BleServiceStatus build_snapshot(const DeviceServiceState& state) {
    BleServiceStatus s;
    for (const auto& d : state.devices) s.pending_session_count += d.pending_command.has_value();
    s.is_scanning = state.is_scanning;
    s.transport_ready = state.transport_ready;
    s.scan_request_count = state.scan_request_count;
    s.last_event = state.last_event;
    s.discovered_devices = state.devices;
    s.device_id_migrations.insert(state.device_id_migrations.begin(), state.device_id_migrations.end());
    s.pin_required_device_ids.assign(state.pin_required.begin(), state.pin_required.end());
    return s;
}

BleDeviceSnapshot* find_device(DeviceServiceState& state, std::string_view device_id) {
    for (auto& d : state.devices)
        if (d.device_id == device_id) return &d;
    return nullptr;
}

std::vector<std::string> select_auto_connect_ids(DeviceServiceState& state) {
    std::vector<std::string> picked;
    if (state.managed_ids.empty()) return picked;
    for (const auto& d : state.devices) {
        if (state.managed_ids.contains(d.device_id) && d.connection_state == ConnectionState::disconnected &&
            !state.connects_in_flight.contains(d.device_id))
            picked.push_back(d.device_id);
    }
    // Marking comes after the scan, and every picked id was just read from this same list, so
    // find_device cannot return null here. Once marked connecting, a device is skipped by the next
    // call.
    for (const auto& id : picked) find_device(state, id)->connection_state = ConnectionState::connecting;
    return picked;
}

void add_auto_connect_suffix(DeviceServiceState& state, const std::vector<std::string>& picked) {
    if (picked.empty()) return;
    state.last_event += fmt::format(" Auto-connect queued for {} managed device(s).", picked.size());
}

void clear_for_missing_adapter(DeviceServiceState& state) {
    state.is_scanning = false;
    state.transport_ready = false;
    state.devices.clear();
    state.text_buffers.clear();
    state.msgpack_buffers.clear();
    state.listening_devices.clear();
}

}  // namespace qorvi::device_service
