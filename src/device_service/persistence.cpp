/*
 * Keeps the managed devices and their names across restarts, and carries the managed status over
 * when discovery meets a known name under a new id. Loading checks the text strictly, yet a caller
 * of the load sees only a state or nothing. Saving rewrites the whole file from the shared state.
 * Both set_managed and the merge change the state first and save afterwards, and a failed save
 * becomes a warning on the last event without undoing the change. The functions take no lock
 * themselves.
 */
#include "device_service/persistence.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "device_service/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qorvi::device_service {

namespace fs = std::filesystem;
using core::fail;
using core::Value;

namespace {
constexpr std::string_view kIds = "managedDeviceIds";
constexpr std::string_view kNames = "managedDeviceNames";

// Builds texts such as "invalid type: a number, expected a string".
std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(v), expected);
}
}  // namespace

// The first problem found decides the message. Members other than the two known ones are ignored;
// the ids are required, the names are not.
core::Outcome<PersistedBleState> parse_persisted_state(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return fail(parsed.error());
    const Value& doc = parsed->value;
    if (!doc.is_object()) return fail(invalid_type(doc, "struct PersistedBleState"));
    for (auto field : {kIds, kNames}) {
        // Counted in the key list because the parsed object holds one member per name. The same
        // word used deeper in the document is not in that list and does no harm.
        if (std::count(parsed->top_level_keys.begin(), parsed->top_level_keys.end(), field) > 1)
            return fail(fmt::format("duplicate field `{}`", field));
    }

    PersistedBleState out;
    auto ids = doc.find(kIds);
    if (ids == doc.end()) return fail(fmt::format("missing field `{}`", kIds));
    if (!ids->is_array()) return fail(invalid_type(*ids, "a sequence"));
    for (const auto& id : *ids) {
        if (!id.is_string()) return fail(invalid_type(id, "a string"));
        out.managed_device_ids.push_back(id.get<std::string>());
    }
    // Missing names leave the map empty, but a names member that is present must be an object, so
    // null is refused.
    if (auto names = doc.find(kNames); names != doc.end()) {
        if (!names->is_object()) return fail(invalid_type(*names, "a map"));
        for (auto it = names->begin(); it != names->end(); ++it) {
            if (!it.value().is_string()) return fail(invalid_type(it.value(), "a string"));
            out.managed_device_names[it.key()] = it.value().get<std::string>();
        }
    }
    return out;
}

std::optional<PersistedBleState> load_persisted_state(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    (void)fs::status(*path, ec);
    if (ec || !fs::exists(*path, ec)) return std::nullopt;
    // The reasons are dropped: a damaged file starts like a first start.
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    auto parsed = parse_persisted_state(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string persisted_text(const DeviceServiceState& state) {
    std::vector<std::string> ids(state.managed_ids.begin(), state.managed_ids.end());
    // Sorted so that the text does not depend on the iteration order of the set.
    std::sort(ids.begin(), ids.end());
    Value names = Value::object();
    for (const auto& [name, id] : state.managed_names) names[name] = id;
    Value doc = Value::object();
    doc[kIds] = ids;
    doc[kNames] = std::move(names);
    return core::pretty(doc);
}

core::Outcome<void> save_persisted_state(const DeviceServiceState& state) {
    // No path means that nothing is to be kept, which counts as success.
    if (!state.persistence_path) return {};
    const fs::path& path = *state.persistence_path;
    // A bare file name such as state.json has an empty parent, and there is no directory to
    // create.
    if (const fs::path dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return fail(fmt::format("Unable to create BLE persistence directory {}: {}", dir.string(),
                                    core::os_error(ec.value())));
    }
    std::string text;
    // An exception while building the text becomes an ordinary error here, before the existing
    // file is touched.
    try {
        text = persisted_text(state);
    } catch (const std::exception& e) {
        return fail(fmt::format("Unable to serialize managed BLE devices: {}", e.what()));
    }
    // Atomic: a crash mid-write must not forget every managed device.
    if (auto written = core::write_file_atomic(path, text, {.create_parents = false}); !written)
        return fail(fmt::format("Unable to write BLE persistence file {}: {}", path.string(), written.error()));
    return {};
}

// Keeps the event in front: "Connected" and "disk full" give "Connected Persistence warning: disk
// full". An event assigned after this call wipes the warning, so set the event first.
void append_persistence_warning(DeviceServiceState& state, std::string_view error) {
    state.last_event = fmt::format("{} Persistence warning: {}", state.last_event, error);
}

namespace {
void save_or_warn(DeviceServiceState& state) {
    if (auto saved = save_persisted_state(state); !saved) append_persistence_warning(state, saved.error());
}
}  // namespace

// Without a name, a call that changes nothing returns before the save. With a name it saves in any
// case, even if the entry was already as wanted.
void set_managed(DeviceServiceState& state, std::string_view device_id, const std::optional<std::string>& name,
                 bool managed) {
    if (managed) {
        // emplace reports whether the id was inserted, so false means it was managed before.
        const bool was_managed = !state.managed_ids.emplace(device_id).second;
        if (name) state.managed_names.insert_or_assign(*name, std::string(device_id));
        if (!name && was_managed) return;
    } else {
        bool was_managed = false;
        if (auto it = state.managed_ids.find(device_id); it != state.managed_ids.end()) {
            state.managed_ids.erase(it);
            was_managed = true;
        }
        if (name) {
            if (auto it = state.managed_names.find(*name); it != state.managed_names.end())
                state.managed_names.erase(it);
        }
        if (!name && !was_managed) return;
    }
    save_or_warn(state);
}

// Starts from the scan's snapshot and copies back what earlier contact with the device taught. It
// may move the managed status to a new id and save, but it does not store the returned snapshot;
// that is up to the caller.
BleDeviceSnapshot merge_discovered_device(DeviceServiceState& state, BleDeviceSnapshot fresh) {
    std::optional<std::string> existing_name;
    if (const BleDeviceSnapshot* existing = find_device(state, fresh.device_id)) {
        fresh.status = existing->status;
        existing_name = existing->name;
        // A scan that sees the device as disconnected in the middle of a connect must not cancel
        // the connecting state.
        if (existing->connection_state == ConnectionState::connecting &&
            fresh.connection_state == ConnectionState::disconnected)
            fresh.connection_state = ConnectionState::connecting;
        fresh.last_response_command = existing->last_response_command;
        fresh.last_response_payload = existing->last_response_payload;
        fresh.early_data_payload = existing->early_data_payload;
        fresh.early_ok = existing->early_ok;
        fresh.protocol_format = existing->protocol_format;
        // Once seen ready, these stay ready even if this scan does not report them; the `v1` test
        // below uses the merged values.
        fresh.v1_command_characteristic_ready |= existing->v1_command_characteristic_ready;
        fresh.v1_event_characteristic_ready |= existing->v1_event_characteristic_ready;
        if (fresh.connection_state == ConnectionState::connected) {
            fresh.pending_command = existing->pending_command;
            fresh.buffered_response_kind = existing->buffered_response_kind;
            // Subscribed only while the characteristics the subscription
            // needs are still there.
            const bool legacy = fresh.data_characteristic_ready && fresh.status_characteristic_ready;
            const bool v1 = fresh.v1_command_characteristic_ready && fresh.v1_event_characteristic_ready;
            fresh.notifications_subscribed = existing->notifications_subscribed && (legacy || v1);
        } else {
            // Whatever belongs to a live link is cleared, including the early data copied above.
            // The last response and the protocol format stay.
            fresh.pending_command.reset();
            fresh.buffered_response_kind.reset();
            fresh.early_data_payload.reset();
            fresh.early_ok = false;
            fresh.notifications_subscribed = false;
        }
    }

    if (state.managed_ids.contains(fresh.device_id)) {
        fresh.status = DeviceStatus::managed;
        // For a device managed under this id the name already known wins over the scanned one, and
        // no migration is looked for.
        if (existing_name) fresh.name = std::move(existing_name);
        return fresh;
    }
    if (!fresh.name) return fresh;
    // An id that has migrated away stays what it is.
    if (state.device_id_migrations.contains(fresh.device_id)) return fresh;

    auto named = state.managed_names.find(*fresh.name);
    // A name entry can remain after its id was unmanaged without a name, so the id must still be
    // managed for the name to count.
    if (named == state.managed_names.end() || !state.managed_ids.contains(named->second)) return fresh;

    // A copy, because named->second is overwritten below while the old id is still needed for the
    // migration records.
    const std::string old_id = named->second;
    const std::string& new_id = fresh.device_id;
    core::log_out("merge", "Device '{}' reappeared with new ID {} (was {}). Migrating managed status.", *fresh.name,
                  new_id, old_id);
    state.managed_ids.erase(old_id);
    state.managed_ids.insert(new_id);
    named->second = new_id;
    fresh.status = DeviceStatus::managed;
    // Earlier moves of the same device now lead to where it is.
    for (auto& [from, to] : state.device_id_migrations)
        if (to == old_id) to = new_id;
    // With A to B on record and B returning as C, the loop has turned the first entry into A to C,
    // and this adds B to C. One lookup therefore leads to the current id.
    state.device_id_migrations.insert_or_assign(old_id, new_id);
    save_or_warn(state);
    return fresh;
}

void replace_discovered_devices(DeviceServiceState& state, std::vector<BleDeviceSnapshot> fresh) {
    std::vector<BleDeviceSnapshot> merged;
    merged.reserve(fresh.size());
    // state.devices must stay untouched until this loop ends, since each merge looks up the
    // earlier snapshot there.
    for (auto& d : fresh) merged.push_back(merge_discovered_device(state, std::move(d)));
    // Filtered after all merges, because a later device can retire an earlier one: if managed A
    // and then B arrive with the same known name, B takes over the status and A is dropped here.
    std::erase_if(merged, [&](const BleDeviceSnapshot& d) { return state.device_id_migrations.contains(d.device_id); });
    state.devices = std::move(merged);
}

}  // namespace qorvi::device_service
