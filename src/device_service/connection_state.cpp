// The bookkeeping steps of connecting and of the session: each one short hold
// of the state lock. What a step drops (a channel, a waiter's queue) is let go
// after the lock is released.

#include "core/log.hpp"
#include "device_service/connection.hpp"
#include "device_service/persistence.hpp"
#include "device_service/state.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

namespace {

// Serves sets such as connects_in_flight and maps such as channels alike. Nothing happens when the
// key is absent, so a step may run twice or for an unknown device.
template <class Table>
void erase_key(Table& table, std::string_view key) {
    if (auto it = table.find(key); it != table.end()) table.erase(it);
}

// Falls back to the id only when there is no name; a name that is present but empty is used as it
// is.
std::string display_name(const BleDeviceSnapshot& entry) { return entry.name ? *entry.name : entry.device_id; }

}  // namespace

// Erases the id without asking who entered it. The guard may therefore be built only after
// begin_connect_in_flight answered true: in a refused run it would free the place of the run still
// going on.
ConnectInFlightGuard::~ConnectInFlightGuard() {
    service_.with_state([&](DeviceServiceState& s) { erase_key(s.connects_in_flight, device_id_); });
}

// Changes nothing but last_event: connect_device gets here before it has entered the id or touched
// the device.
BleServiceStatus note_connect_without_adapter(const DeviceService& service) {
    return service.with_state([](DeviceServiceState& s) {
        s.last_event = "No system BLE adapter detected. Unable to connect to the selected device.";
        return build_snapshot(s);
    });
}

// Test and insert are one emplace under one hold, so of two runs racing for the same id just one
// gets true.
bool begin_connect_in_flight(const DeviceService& service, std::string_view device_id) {
    return service.with_state([&](DeviceServiceState& s) { return s.connects_in_flight.emplace(device_id).second; });
}

// Leaves the device's connection_state alone, since the attempt already running is the one that
// sets it.
BleServiceStatus note_connect_in_flight(const DeviceService& service, std::string_view device_id) {
    return service.with_state([&](DeviceServiceState& s) {
        s.last_event = fmt::format("Connect to {} skipped: an auto-connect attempt is already in flight.", device_id);
        return build_snapshot(s);
    });
}

// Retires an earlier listener without cancelling its task: the generation moves on and the device
// no longer counts as listened to, which lets a new listener register.
void begin_connect_generation(const DeviceService& service, std::string_view device_id) {
    service.with_state([&](DeviceServiceState& s) {
        // A missing counter is created as 0 and then raised, so the first connect runs as
        // generation 1 and the next as 2.
        s.listener_generations.try_emplace(std::string(device_id), 0).first->second += 1;
        erase_key(s.listening_devices, device_id);
    });
}

// An unlisted device gets only the event text; no entry is created. connect_device does not stop
// on this and still looks for the peripheral.
void note_connecting(const DeviceService& service, std::string_view device_id) {
    service.with_state([&](DeviceServiceState& s) {
        if (auto* entry = find_device(s, device_id)) {
            entry->connection_state = ConnectionState::connecting;
            s.last_event = fmt::format("Connecting to {}...", display_name(*entry));
        } else {
            s.last_event = fmt::format("Device {} is not currently discovered.", device_id);
        }
    });
}

// Takes back the connecting state that note_connecting set, so the entry does not keep it after
// the lookup came up empty.
BleServiceStatus note_device_not_found(const DeviceService& service, std::string_view device_id) {
    return service.with_state([&](DeviceServiceState& s) {
        if (auto* entry = find_device(s, device_id)) entry->connection_state = ConnectionState::disconnected;
        s.last_event = fmt::format("Device {} could not be found on the BLE adapter.", device_id);
        return build_snapshot(s);
    });
}

// Returns no snapshot, because connect_device answers with the error itself. The event text
// carries that same error.
void note_connect_failed(const DeviceService& service, std::string_view device_id, std::string_view error) {
    service.with_state([&](DeviceServiceState& s) {
        if (auto* entry = find_device(s, device_id)) entry->connection_state = ConnectionState::disconnected;
        s.last_event = fmt::format("Connect failed for {}: {}", device_id, error);
    });
}

// Without an entry the device list stays unchanged and only the transport flag and the event text
// are set. Otherwise the inspected entry is merged with what the state holds and then stored.
BleServiceStatus note_connected(const DeviceService& service, std::optional<BleDeviceSnapshot> entry, bool subscribed) {
    return service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        if (!entry) {
            s.last_event = "Connected to the device, but it did not expose readable peripheral properties.";
            return build_snapshot(s);
        }
        BleDeviceSnapshot merged = merge_discovered_device(s, std::move(*entry));
        // Set after the merge, so the outcome of this connect has the last word; an inspection
        // does not know it.
        merged.notifications_subscribed = subscribed;
        // Has to be formatted before the entry is stored, since both branches below move merged
        // away.
        s.last_event = fmt::format(
            "Connected to {} and discovered {} characteristic(s) on the Qorvi service. Notifications {}.",
            display_name(merged), merged.characteristic_count, subscribed ? "subscribed" : "not subscribed");
        // Replaces the entry in place when the id is listed and appends it otherwise, so a
        // reconnect adds no second entry.
        if (auto* listed = find_device(s, merged.device_id)) {
            *listed = std::move(merged);
        } else {
            s.devices.push_back(std::move(merged));
        }
        return build_snapshot(s);
    });
}

// ---- session ----

bool has_running_listener(const DeviceService& service, std::string_view device_id) {
    // The answer holds only for the moment of the lock; a listener may start or stop right after.
    return service.with_state([&](DeviceServiceState& s) { return s.listening_devices.contains(device_id); });
}

// A device has one waiter at most. The index creates an empty slot when there is none, and the
// exchange hands back whatever was there, so a replaced sender is destroyed outside the lock.
void register_session_start_waiter(const DeviceService& service, std::string_view device_id, FrameSender sender) {
    FrameSender replaced = service.with_state([&](DeviceServiceState& s) {
        auto& slot = s.session_start_waiters[std::string(device_id)];
        return std::exchange(slot, std::move(sender));
    });
}

// Harmless when no waiter is registered: the local then holds a default-constructed sender.
void unregister_session_start_waiter(const DeviceService& service, std::string_view device_id) {
    FrameSender removed = service.with_state([&](DeviceServiceState& s) {
        FrameSender out;
        if (auto it = s.session_start_waiters.find(device_id); it != s.session_start_waiters.end()) {
            out = std::move(it->second);
            s.session_start_waiters.erase(it);
        }
        return out;
    });
}

namespace {
// Moves the handle out, so the caller can let go of the channel after the lock. The handle is
// empty when the device had none, which discard_previous_link tests before it logs.
ChannelHandle take_channel(DeviceServiceState& s, std::string_view device_id) {
    ChannelHandle out;
    if (auto it = s.channels.find(device_id); it != s.channels.end()) {
        out = std::move(it->second);
        s.channels.erase(it);
    }
    return out;
}
}  // namespace

// The session mark and the channel go in one hold, because both belong to the old link. The
// listener's registration and generation stay, unlike in force_fresh_session.
void discard_previous_link(const DeviceService& service, std::string_view device_id) {
    ChannelHandle dropped = service.with_state([&](DeviceServiceState& s) {
        erase_key(s.session_ok_devices, device_id);
        return take_channel(s, device_id);
    });
    if (dropped) core::log_out("v1", "{}: new link — discarded the previous Secure Channel", device_id);
}

// After this has_subscriptions answers false for the peripheral, so the next subscribe step does
// its work again.
void forget_subscriptions(const DeviceService& service, std::string_view peripheral_id) {
    service.with_state([&](DeviceServiceState& s) { erase_key(s.subscribed_devices, peripheral_id); });
}

// Does the work of begin_connect_generation and discard_previous_link in a single hold, so nobody
// sees the old listener retired while its channel is still there. Nothing is logged.
void force_fresh_session(const DeviceService& service, std::string_view device_id) {
    ChannelHandle dropped = service.with_state([&](DeviceServiceState& s) {
        s.listener_generations.try_emplace(std::string(device_id), 0).first->second += 1;
        erase_key(s.listening_devices, device_id);
        erase_key(s.session_ok_devices, device_id);
        return take_channel(s, device_id);
    });
}

bool is_pin_required(const DeviceService& service, std::string_view device_id) {
    return service.with_state([&](DeviceServiceState& s) { return s.pin_required.contains(device_id); });
}

// ---- notifications ----

bool has_subscriptions(const DeviceService& service, std::string_view peripheral_id) {
    return service.with_state([&](DeviceServiceState& s) { return s.subscribed_devices.contains(peripheral_id); });
}

// Marking a peripheral twice changes nothing, as the set keeps one entry for each id.
void mark_subscribed(const DeviceService& service, std::string_view peripheral_id) {
    service.with_state([&](DeviceServiceState& s) { s.subscribed_devices.emplace(peripheral_id); });
}

// Takes the state rather than the service because the lock is already held. The generation counter
// is not raised: the listener has ended by itself, so there is none to retire.
void note_listener_stopped(DeviceServiceState& s, std::string_view device_id, std::string_view reason) {
    core::log_out("ble", "listener for {} stopped: {}", device_id, reason);
    erase_key(s.listening_devices, device_id);
    erase_key(s.subscribed_devices, device_id);
    erase_key(s.session_ok_devices, device_id);
    erase_key(s.channels, device_id);
    erase_key(s.text_buffers, device_id);
    erase_key(s.pending_responses, device_id);
    // Starts as the id, so the event text has something to show for a device that is no longer
    // listed; a listed one replaces it with its display name.
    std::string shown(device_id);
    if (auto* entry = find_device(s, device_id)) {
        entry->notifications_subscribed = false;
        entry->pending_command.reset();
        entry->buffered_response_kind.reset();
        entry->early_data_payload.reset();
        entry->early_ok = false;
        shown = display_name(*entry);
    }
    s.last_event = fmt::format("Notification listener for {} stopped: {}", shown, reason);
}

}  // namespace qorvi::device_service
