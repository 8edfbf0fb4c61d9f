/*
 * Holds the shared Bluetooth state behind copyable handles and turns each scan, adoption, removal
 * or channel event into one locked change of it. Scan results pass through a merge into the device
 * list, then managed devices are picked for auto-connect, then last_event is written, and a
 * snapshot is built where the caller needs one. The adapter, application handle, enrollment keys,
 * v1 sessions and send locks sit in slots with mutexes of their own. Callers get copies or shared
 * handles, so slow work such as connecting or emitting can run with no mutex held.
 */
#include "device_service/device_service.hpp"

#include "core/log.hpp"
#include "device_service/persistence.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

namespace {

constexpr std::string_view kAdapterReady = "System BLE adapter detected. Ready to scan for Qorvi devices.";
constexpr std::string_view kNoAdapterToBegin = "No system BLE adapter detected. Enable Bluetooth to begin scanning.";

/// The refresh shared by the operations that store a read: the list is
/// replaced through the merge, then the auto-connects are picked.
std::vector<std::string> refresh(DeviceServiceState& s, std::vector<BleDeviceSnapshot> devices) {
    // The merge comes first because the selection reads the list it has just stored.
    replace_discovered_devices(s, std::move(devices));
    return select_auto_connect_ids(s);
}

std::string id_list(const IdMap<ChannelHandle>& channels) {
    std::string out = "[";
    for (const auto& [id, channel] : channels) {
        // A size above 1 means that an id already follows the opening bracket, so a separator is
        // due. An empty table gives "[]".
        if (out.size() > 1) out += ", ";
        out += core::debug_str(id);
    }
    return out + "]";
}

}  // namespace

Connector unavailable_connector() {
    // The lambda captures nothing, so the coroutine it starts does not depend on the Connector
    // object that was called staying alive.
    return [](DeviceService, std::string) -> asio::awaitable<core::Outcome<void>> {
        co_return core::fail("No device connector is wired into this back end");
    };
}

std::shared_ptr<DeviceService> DeviceService::create(std::optional<std::filesystem::path> persistence_path) {
    return std::make_shared<DeviceService>(std::move(persistence_path));
}

DeviceService::DeviceService(std::optional<std::filesystem::path> persistence_path)
    : adapter_(std::make_shared<AdapterSlot>()),
      state_(std::make_shared<StatePart>()),
      app_(std::make_shared<AppSlot>()),
      keys_(std::make_shared<KeySlot>()),
      v1_sessions_(std::make_shared<SessionSet>()),
      v1_send_locks_(std::make_shared<SendLocks>()) {
    // No lock is taken, because no other handle to these parts can exist during construction.
    state_->state = initial_state(std::move(persistence_path));
}

std::optional<std::filesystem::path> DeviceService::persistence_path() const {
    return with_state([](DeviceServiceState& s) { return s.persistence_path; });
}

// ---- adapter slot ----

void DeviceService::attach_central(std::shared_ptr<ble::Central> central) const {
    std::lock_guard lock(adapter_->m);
    // The swap leaves the replaced central in the parameter, which is destroyed after the local
    // lock guard. Its destructor therefore never runs under the slot's mutex.
    std::swap(adapter_->central, central);
}

std::shared_ptr<ble::Central> DeviceService::central() const {
    std::lock_guard lock(adapter_->m);
    return adapter_->central;
}

void DeviceService::attach_connector(Connector connect) const {
    std::lock_guard lock(adapter_->m);
    std::swap(adapter_->connect, connect);
}

// Answers a copy, so the caller runs the connector without holding the adapter slot, and a later
// attach does not disturb a call in progress.
Connector DeviceService::connector() const {
    std::lock_guard lock(adapter_->m);
    return adapter_->connect;
}

std::optional<ble::AdapterHandle> DeviceService::stored_adapter() const {
    std::lock_guard lock(adapter_->m);
    return adapter_->adapter;
}

void DeviceService::store_adapter(std::optional<ble::AdapterHandle> adapter) const {
    std::lock_guard lock(adapter_->m);
    std::swap(adapter_->adapter, adapter);  // the replaced one goes after the lock
}

// ---- the state operations ----

std::vector<std::string> DeviceService::store_discovered_devices(DiscoveredDeviceRead read) const {
    return with_state([&](DeviceServiceState& s) {
        // The summary must be taken before read.devices is moved into the refresh.
        std::string summary = scan_summary(read);
        s.transport_ready = true;
        auto picked = refresh(s, std::move(read.devices));
        // During a scan the text describes this read; otherwise it counts the stored list after
        // the merge, which can differ from the number of devices just read. An empty list gives
        // the plain ready text.
        if (s.is_scanning) {
            s.last_event = std::move(summary);
        } else if (!s.devices.empty()) {
            s.last_event =
                fmt::format("System BLE adapter detected. {} Qorvi device(s) currently cached.", s.devices.size());
        } else {
            s.last_event = kAdapterReady;
        }
        // Comes after the branches above, since each assigns last_event whole and would wipe out a
        // suffix added earlier.
        add_auto_connect_suffix(s, picked);
        return picked;
    });
}

ScanUpdate DeviceService::note_scan_started(DiscoveredDeviceRead read) const {
    return with_state([&](DeviceServiceState& s) {
        std::string summary = scan_summary(read);
        s.is_scanning = true;
        s.transport_ready = true;
        // Counted before the text is built, so the message carries this request's own number: a
        // count of 4 becomes "Scan request 5 started".
        s.scan_request_count += 1;  // unsigned: wraps to 0
        auto picked = refresh(s, std::move(read.devices));
        s.last_event =
            fmt::format("Scan request {} started on the system BLE adapter. {}", s.scan_request_count, summary);
        add_auto_connect_suffix(s, picked);
        return ScanUpdate{build_snapshot(s), std::move(picked)};
    });
}

// Leaves is_scanning and scan_request_count as they are, so an ignored request uses up no number.
// The device list is still refreshed and can still yield auto-connects.
ScanUpdate DeviceService::note_scan_already_running(std::vector<BleDeviceSnapshot> devices) const {
    return with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        auto picked = refresh(s, std::move(devices));
        s.last_event = "Scan request ignored because the system BLE adapter is already scanning.";
        add_auto_connect_suffix(s, picked);
        return ScanUpdate{build_snapshot(s), std::move(picked)};
    });
}

// is_scanning ends up false in either case; was_scanning chooses only the wording.
ScanUpdate DeviceService::note_scan_stopped(std::vector<BleDeviceSnapshot> devices, bool was_scanning) const {
    return with_state([&](DeviceServiceState& s) {
        s.is_scanning = false;
        s.transport_ready = true;
        auto picked = refresh(s, std::move(devices));
        s.last_event = was_scanning
                           ? "Scan stopped. Discovered Qorvi devices remain cached for the next connection step."
                           : "Stop request ignored because the system BLE adapter was already idle.";
        add_auto_connect_suffix(s, picked);
        return ScanUpdate{build_snapshot(s), std::move(picked)};
    });
}

BleServiceStatus DeviceService::note_scan_without_adapter() const {
    return with_state([](DeviceServiceState& s) {
        // Clearing comes before the text, so that the message set here is the one the snapshot
        // carries.
        clear_for_missing_adapter(s);
        s.last_event = "No system BLE adapter detected. Enable Bluetooth and retry the scan.";
        return build_snapshot(s);
    });
}

BleServiceStatus DeviceService::note_stop_without_adapter() const {
    return with_state([](DeviceServiceState& s) {
        clear_for_missing_adapter(s);
        s.last_event = "No system BLE adapter detected. There is no active scan to stop.";
        return build_snapshot(s);
    });
}

void DeviceService::note_no_adapter() const {
    with_state([](DeviceServiceState& s) {
        clear_for_missing_adapter(s);
        s.last_event = kNoAdapterToBegin;
    });
}

void DeviceService::adapter_status_text(bool adapter_found) const {
    with_state([&](DeviceServiceState& s) {
        s.transport_ready = adapter_found;
        if (adapter_found) {
            // The ready text is written only when the service is idle with an empty list.
            // Otherwise a mere status query would overwrite the message left by a scan or a device
            // operation.
            if (!s.is_scanning && s.devices.empty()) s.last_event = kAdapterReady;
        } else {
            clear_for_missing_adapter(s);
            s.last_event = kNoAdapterToBegin;
        }
    });
}

bool DeviceService::has_managed_devices() const {
    return with_state([](DeviceServiceState& s) { return !s.managed_ids.empty(); });
}

bool DeviceService::is_scan_running() const {
    return with_state([](DeviceServiceState& s) { return s.is_scanning; });
}

BleServiceStatus DeviceService::snapshot_under_lock() const {
    return with_state([](DeviceServiceState& s) { return build_snapshot(s); });
}

std::vector<BleDeviceSnapshot> DeviceService::known_devices_under_lock() const {
    return with_state([](DeviceServiceState& s) { return s.devices; });
}

void DeviceService::register_adopted_device(std::string_view device_id, const std::optional<std::string>& name) const {
    with_state([&](DeviceServiceState& s) {
        // A device missing from the list is still registered as managed below; only the change to
        // its list entry is skipped.
        if (auto* d = find_device(s, device_id)) d->status = DeviceStatus::managed;
        set_managed(s, device_id, name, true);
        s.last_event = fmt::format("Device {} adopted and registered as managed.", name ? *name : device_id);
    });
}

// Works for an id that is not in the list too: the managed mark and the per-device tables are
// cleared all the same, and the message falls back to the id. All of it happens in one hold of the
// lock, so no reader sees a half-removed device.
BleServiceStatus DeviceService::remove_managed_device(std::string_view device_id) const {
    return with_state([&](DeviceServiceState& s) {
        BleDeviceSnapshot* entry = find_device(s, device_id);
        // The name is copied for set_managed and the final message. The entry pointer is used
        // again after set_managed, so that call must not add to or reorder the device list.
        const std::optional<std::string> name = entry ? entry->name : std::nullopt;
        set_managed(s, device_id, name, false);
        if (entry) {
            entry->status = DeviceStatus::adopt;
            entry->connection_state = ConnectionState::disconnected;
            entry->pending_command.reset();
            entry->buffered_response_kind.reset();
            entry->early_data_payload.reset();
            entry->last_response_command.reset();
            entry->last_response_payload.reset();
            entry->early_ok = false;
        }
        // A listener still running for the device sees that it is stale.
        auto generation = s.listener_generations.try_emplace(std::string(device_id), 0).first;
        // The counter is advanced and kept, not dropped with the tables below. A device without
        // one goes from 0 to 1. Erasing it would restart the count and could let an old listener's
        // number match again.
        generation->second += 1;
        // Looks up by string_view and erases by iterator, so no temporary string is needed and an
        // absent id is simply skipped.
        auto drop = [&](auto& table) {
            if (auto it = table.find(device_id); it != table.end()) table.erase(it);
        };
        drop(s.listening_devices);
        // This releases only the table's share of the channel; a task that already holds the
        // handle keeps a live object.
        drop(s.channels);
        drop(s.session_ok_devices);
        drop(s.pin_required);
        drop(s.text_buffers);
        drop(s.msgpack_buffers);
        drop(s.pending_responses);
        drop(s.connects_in_flight);
        s.last_event = fmt::format("Device {} has been removed from managed devices.", name ? *name : device_id);
        return build_snapshot(s);
    });
}

// ---- secure channels ----

ChannelHandle DeviceService::channel_for_device(std::string_view device_id) const {
    // The list of ids is built under the lock, but only on a miss, and is logged after the lock
    // has been let go.
    auto [found, held] = with_state([&](DeviceServiceState& s) {
        auto it = s.channels.find(device_id);
        if (it != s.channels.end()) return std::pair<ChannelHandle, std::string>(it->second, {});
        return std::pair<ChannelHandle, std::string>(nullptr, id_list(s.channels));
    });
    if (!found) core::log_err("v1", "no Auth v3 channel for {}; channels held for {}", device_id, held);
    return found;
}

void DeviceService::store_device_channel(std::string_view device_id, secure_channel::V3Channel channel) const {
    // The shared channel is made before locking, which keeps the allocation out of the critical
    // section.
    auto handle = std::make_shared<SharedChannel>(std::move(channel));
    // The replaced channel goes when its last holder lets it go, outside the lock.
    ChannelHandle replaced = with_state([&](DeviceServiceState& s) {
        // A device without a channel gets an empty slot here, so the exchange hands back null and
        // nothing is replaced.
        auto& slot = s.channels[std::string(device_id)];
        return std::exchange(slot, std::move(handle));
    });
}

void DeviceService::forget_device_session(std::string_view device_id) const {
    // The handle is moved out and returned, so if this was the last share, the channel is
    // destroyed after the state is unlocked. The session mark goes in the same hold, so no reader
    // finds it without its channel. Calling this for an unknown device changes nothing.
    ChannelHandle dropped = with_state([&](DeviceServiceState& s) {
        ChannelHandle out;
        if (auto it = s.channels.find(device_id); it != s.channels.end()) {
            out = std::move(it->second);
            s.channels.erase(it);
        }
        if (auto it = s.session_ok_devices.find(device_id); it != s.session_ok_devices.end())
            s.session_ok_devices.erase(it);
        return out;
    });
}

// ---- snapshot event ----

void DeviceService::attach_enrollment_store(std::shared_ptr<secure_channel::EnrollmentStore> keys) const {
    std::lock_guard lock(keys_->m);
    std::swap(keys_->keys, keys);
}

std::shared_ptr<secure_channel::EnrollmentStore> DeviceService::enrollment_store() const {
    std::lock_guard lock(keys_->m);
    return keys_->keys;
}

void DeviceService::attach_app_handle(core::AppHandle app) const {
    // Declared before the lock guard so that it is destroyed after it: the old handle is released
    // once the mutex is free.
    std::optional<core::AppHandle> previous;
    std::lock_guard lock(app_->m);
    previous = std::exchange(app_->app, std::move(app));
}

std::optional<core::AppHandle> DeviceService::app_handle() const {
    std::lock_guard lock(app_->m);
    return app_->app;
}

void DeviceService::emit_snapshot() const {
    // The slot is let go before the state is locked: the two never nest.
    auto app = app_handle();
    if (!app) return;
    // The snapshot is a copy and app is a local handle, so the emit below runs with neither mutex
    // held. Code that it triggers can call back into the service without deadlocking.
    BleServiceStatus snapshot = snapshot_under_lock();
    app->emit(core::events::kSnapshot, to_json(snapshot));
}

// ---- v1 sessions and request locks ----

bool DeviceService::add_v1_session(std::string_view device_id) const {
    std::lock_guard lock(v1_sessions_->m);
    // The insert itself gives the answer: a second call for the same id returns false and changes
    // nothing. Checking and adding under one lock lets just one of two racing callers see the
    // device as new.
    return v1_sessions_->ids.emplace(device_id).second;
}

void DeviceService::remove_v1_session(std::string_view device_id) const {
    std::lock_guard lock(v1_sessions_->m);
    if (auto it = v1_sessions_->ids.find(device_id); it != v1_sessions_->ids.end()) v1_sessions_->ids.erase(it);
}

bool DeviceService::has_v1_session(std::string_view device_id) const {
    std::lock_guard lock(v1_sessions_->m);
    return v1_sessions_->ids.contains(device_id);
}

// The plain mutex covers only the lookup; waiting on the returned lock happens after it has been
// let go. Every caller for an id must get the same AsyncMutex. Entries therefore stay in the table
// even when a device is removed, since a fresh lock could let a new request run beside one still
// holding the old.
std::shared_ptr<runtime::AsyncMutex> DeviceService::v1_send_lock(std::string_view device_id) const {
    std::lock_guard lock(v1_send_locks_->m);
    auto& slot = v1_send_locks_->locks[std::string(device_id)];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    return slot;
}

}  // namespace qorvi::device_service
