/*
 * Reads what the BLE adapter has seen, keeps the peripherals that look like controllers and hands
 * them to DeviceService, which stores them and answers the ids picked for an automatic connect.
 * Radio operations first obtain the adapter, then read the list completely, and only then change
 * the service state, so a failed read leaves the stored list as it was. Picked ids are connected
 * by detached coroutines that outlive the operation that started them. The commands at the end
 * wrap these operations for callers: they turn the result into JSON, and those that start, stop or
 * unmanage also emit a snapshot.
 */
#include "device_service/registry.hpp"

#include "core/compiler.hpp"
#include "device_service/characteristics.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace qorvi::device_service {

namespace {

using core::fail;
using core::Outcome;
using core::Value;

constexpr auto kInitialScanWindow = std::chrono::seconds(3);

// Shifts only the bytes A to Z, for example 'Q' (81) to 81 - 65 + 97 = 113, 'q'. Other bytes,
// including those of multi-byte UTF-8 characters, stay as they are, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Recognises the error by its wording, in any letter case and anywhere in the text, so it depends
// on the message the BLE layer produces.
bool is_channel_closed_error(std::string_view text) {
    return ascii_lower(text).find("channel closed") != std::string::npos;
}

// A local name that is present wins even if it is empty; the advertised name counts only when
// there is no local one.
std::optional<std::string> display_name(const ble::PeripheralProperties& p) {
    if (p.local_name) return p.local_name;
    return p.advertisement_name;
}

bool lists(const std::vector<ble::Uuid>& uuids, const ble::Uuid& uuid) {
    return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

Outcome<Value> answer(Outcome<BleServiceStatus> status) {
    if (!status) return fail(std::move(status.error()));
    return to_json(*status);
}

/// Puts an auto-connected entry that is still connecting, with no other
/// connect of it in flight, back to disconnected.
void reset_unfinished_connect(const DeviceService& service, const std::string& device_id) {
    // Both checks and the change happen inside one with_state call, so no other state change made
    // through it can slip in between. An entry that has become connected, or is gone from the
    // list, is left alone.
    service.with_state([&](DeviceServiceState& s) {
        if (s.connects_in_flight.contains(device_id)) return;
        if (auto* d = find_device(s, device_id); d && d->connection_state == ConnectionState::connecting)
            d->connection_state = ConnectionState::disconnected;
    });
}

// Service and id are taken by value: this runs detached, after the caller's references may have
// ended.
asio::awaitable<void> auto_connect(DeviceService service, std::string device_id) {
    const Connector connect = service.connector();
    // An exception from the connector is swallowed so that the reset below still runs; otherwise
    // the entry could stay at connecting.
    try {
        auto outcome = co_await connect(service, device_id);
        (void)outcome;  // the outcome is the entry's state, not a message
    } catch (...) {}
    reset_unfinished_connect(service, device_id);
}

}  // namespace

// ---- adapter ----

Task<std::optional<ble::AdapterHandle>> current_adapter(const DeviceService& service) {
    if (auto stored = service.stored_adapter()) co_return stored;
    auto central = service.central();
    auto listed = co_await central->adapters();
    // A failed listing returns before store_adapter, so the slot keeps what it had and the next
    // call tries again.
    if (!listed) co_return fail(fmt::format("Unable to enumerate BLE adapters: {}", listed.error()));
    std::optional<ble::AdapterHandle> found;
    if (!listed->empty()) found = listed->front();
    service.store_adapter(found);
    co_return found;
}

// ---- inspection ----

bool is_qorvi_candidate(const ble::PeripheralProperties& properties, const std::optional<std::string>& name,
                        const ble::Uuid& legacy_service, bool legacy_service_discovered) {
    // Any one sign is enough: the legacy service already discovered, either service among the
    // listed services or in the service data, or, last, the name. The name test ignores case and
    // position, so "My-QORVI-2" matches; a peripheral without a name must show one of the other
    // signs.
    if (legacy_service_discovered) return true;
    if (lists(properties.services, legacy_service) || lists(properties.services, gatt::kManagementService)) return true;
    if (properties.service_data.contains(legacy_service) || properties.service_data.contains(gatt::kManagementService))
        return true;
    if (!name) return false;
    return ascii_lower(*name).find("qorvi") != std::string::npos;
}

Task<bool> is_peripheral_connected(ble::Peripheral& peripheral) {
    auto connected = co_await peripheral.is_connected();
    if (connected) co_return *connected;
    // Other errors are passed on, and through inspect_peripheral they end the reading of the whole
    // device list.
    if (is_channel_closed_error(connected.error())) co_return false;
    co_return fail(fmt::format("Unable to inspect peripheral connection state: {}", connected.error()));
}

QORVI_FRAME_DELETE_WARNING_OFF
Task<std::optional<BleDeviceSnapshot>> inspect_peripheral(ble::Peripheral& peripheral) {
    auto properties = co_await peripheral.properties();
    if (!properties) co_return fail(fmt::format("Unable to read peripheral properties: {}", properties.error()));
    // Two layers: the outer one is a failed read, the inner one a peripheral without properties,
    // which is skipped rather than reported.
    if (!*properties) co_return std::nullopt;
    // Refers into the local properties, which stays in the coroutine frame across the waits below.
    const ble::PeripheralProperties& props = **properties;

    auto connected = co_await is_peripheral_connected(peripheral);
    if (!connected) co_return fail(std::move(connected.error()));

    // Worked out before the filter, because a discovered legacy service is itself one of the signs
    // the filter accepts.
    ReadinessFlags flags = readiness_flags(resolve_characteristics(peripheral), peripheral.services());
    std::optional<std::string> name = display_name(props);
    if (!is_qorvi_candidate(props, name, gatt::kLegacyService, flags.service_discovered)) co_return std::nullopt;

    BleDeviceSnapshot entry;
    entry.device_id = peripheral.id();
    entry.name = std::move(name);
    entry.connection_state = *connected ? ConnectionState::connected : ConnectionState::disconnected;
    entry.service_discovered = flags.service_discovered;
    entry.characteristic_count = flags.characteristic_count;
    entry.command_characteristic_ready = flags.command_characteristic_ready;
    entry.data_characteristic_ready = flags.data_characteristic_ready;
    entry.status_characteristic_ready = flags.status_characteristic_ready;
    entry.v1_command_characteristic_ready = flags.v1_command_characteristic_ready;
    entry.v1_event_characteristic_ready = flags.v1_event_characteristic_ready;
    // Without a reading the field keeps the default of a new snapshot.
    if (props.rssi) entry.last_seen_rssi = *props.rssi;
    // Judged from the peripheral's properties alone; the services found by discovery play no part
    // here.
    entry.is_adoption_protocol =
        lists(props.services, gatt::kManagementService) || props.service_data.contains(gatt::kManagementService);
    co_return entry;
}
QORVI_FRAME_DELETE_WARNING_ON

Task<DiscoveredDeviceRead> read_discovered_devices(ble::Adapter& adapter) {
    auto peripherals = co_await adapter.peripherals();
    if (!peripherals) co_return fail(fmt::format("Unable to read discovered BLE peripherals: {}", peripherals.error()));
    DiscoveredDeviceRead read;
    // The count and the sample names cover every listed peripheral, while devices holds only those
    // that pass inspection. Three peripherals named A, A and B, of which only B is a controller,
    // give a count of 3, the names A and B, and one device.
    read.seen_count = peripherals->size();
    for (const auto& peripheral : *peripherals) {
        auto properties = co_await peripheral->properties();
        if (!properties) co_return fail(fmt::format("Unable to read peripheral properties: {}", properties.error()));
        if (*properties) {
            auto name = display_name(**properties);
            // At most five distinct names, in the order the adapter lists them; unnamed
            // peripherals add none.
            if (name && read.sample_names.size() < 5 &&
                std::find(read.sample_names.begin(), read.sample_names.end(), *name) == read.sample_names.end())
                read.sample_names.push_back(std::move(*name));
        }
        auto entry = co_await inspect_peripheral(*peripheral);
        // One failure discards the whole read, so callers never store a partial list.
        if (!entry) co_return fail(std::move(entry.error()));
        if (*entry) read.devices.push_back(std::move(**entry));
    }
    co_return read;
}

Task<std::optional<ble::PeripheralHandle>> listed_peripheral(ble::Adapter& adapter, std::string_view device_id) {
    auto peripherals = co_await adapter.peripherals();
    if (!peripherals) co_return fail(std::move(peripherals.error()));
    for (auto& peripheral : *peripherals)
        if (peripheral->id() == device_id) co_return peripheral;
    // An id that is not listed is a success with nothing in it; callers have to check both layers
    // before using the handle.
    co_return std::nullopt;
}

Task<std::optional<ble::PeripheralHandle>> discovered_peripherals(ble::Adapter& adapter, std::string_view device_id) {
    auto found = co_await listed_peripheral(adapter, device_id);
    if (!found) co_return fail(fmt::format("Unable to enumerate discovered peripherals: {}", found.error()));
    co_return std::move(*found);
}

// ---- refresh and scan ----

Task<void> known_devices(const DeviceService& service) {
    auto adapter = co_await current_adapter(service);
    if (!adapter) co_return fail(std::move(adapter.error()));
    // A missing adapter is noted in the state and counts as success, so the commands built on this
    // still answer.
    if (!*adapter) {
        service.note_no_adapter();
        co_return Outcome<void>{};
    }
    auto read = co_await read_discovered_devices(***adapter);
    if (!read) co_return fail(std::move(read.error()));
    auto picked = service.store_discovered_devices(std::move(*read));
    co_await spawn_auto_connects(service, std::move(picked));
    co_return Outcome<void>{};
}

Task<BleServiceStatus> start_scan(const DeviceService& service) {
    auto found = co_await current_adapter(service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return service.note_scan_without_adapter();
    ble::AdapterHandle adapter = **found;

    // With a scan already running the radio is not asked to start again; the call only re-reads
    // the list and picks devices to connect.
    if (service.is_scan_running()) {
        auto read = co_await read_discovered_devices(*adapter);
        if (!read) co_return fail(std::move(read.error()));
        auto update = service.note_scan_already_running(std::move(read->devices));
        co_await spawn_auto_connects(service, std::move(update.picked));
        co_return std::move(update.snapshot);
    }

    // The filter is left at its default; choosing the controllers is the job of
    // inspect_peripheral.
    auto started = co_await adapter->start_scan(ble::ScanFilter{});
    if (!started) co_return fail(fmt::format("Unable to start BLE scan: {}", started.error()));
    auto read = co_await read_discovered_devices(*adapter);
    if (!read) co_return fail(std::move(read.error()));
    auto update = service.note_scan_started(std::move(*read));
    co_await spawn_auto_connects(service, std::move(update.picked));
    co_return std::move(update.snapshot);
}

Task<BleServiceStatus> stop_scan(const DeviceService& service) {
    auto found = co_await current_adapter(service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return service.note_stop_without_adapter();
    ble::AdapterHandle adapter = **found;

    // Read once before the waits, so the decision to stop the radio and the note made afterwards
    // use the same answer. Without a running scan the list is still refreshed.
    const bool was_scanning = service.is_scan_running();
    if (was_scanning) {
        auto stopped = co_await adapter->stop_scan();
        if (!stopped) co_return fail(fmt::format("Unable to stop BLE scan: {}", stopped.error()));
    }
    auto read = co_await read_discovered_devices(*adapter);
    if (!read) co_return fail(std::move(read.error()));
    auto update = service.note_scan_stopped(std::move(read->devices), was_scanning);
    co_await spawn_auto_connects(service, std::move(update.picked));
    co_return std::move(update.snapshot);
}

Task<BleServiceStatus> current_snapshot(const DeviceService& service) {
    auto refreshed = co_await known_devices(service);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    co_return service.snapshot_under_lock();
}

// Holds its own copy of the service because it is spawned detached. If the scan was stopped during
// the wait, stop_scan finds none running and only refreshes the list.
asio::awaitable<void> initial_scan_task(DeviceService service) {
    co_await core::sleep_for(kInitialScanWindow);
    auto stopped = co_await stop_scan(service);
    (void)stopped;  // the window closes without a word
}

Task<BleServiceStatus> unmanage_device(const DeviceService& service, std::string_view device_id) {
    // The radio side is best effort: the device leaves the managed set whatever it answers.
    auto adapter = co_await current_adapter(service);
    // A failed lookup and a missing adapter both skip the radio part and fall through to the
    // removal below.
    if (adapter && *adapter) {
        auto peripheral = co_await discovered_peripherals(***adapter, device_id);
        if (peripheral && *peripheral) {
            ble::PeripheralHandle linked = **peripheral;
            // Asks the peripheral directly, so any error simply means that no disconnect is tried.
            auto connected = co_await linked->is_connected();
            if (connected && *connected) {
                auto disconnected = co_await linked->disconnect();
                (void)disconnected;
            }
        }
    }
    // Runs outside the radio checks, after any disconnect and before the managed record goes, so
    // the answered snapshot is taken last.
    service.remove_v1_session(device_id);
    co_return service.remove_managed_device(device_id);
}

// ---- auto-connect ----

asio::awaitable<void> spawn_auto_connects(const DeviceService& service, std::vector<std::string> picked) {
    // The only wait here is for the executor. The connects are started and not awaited, so a slow
    // one does not hold up the scan or refresh that picked it; an empty list starts nothing.
    auto executor = co_await asio::this_coro::executor;
    for (auto& id : picked) asio::co_spawn(executor, auto_connect(service, std::move(id)), asio::detached);
}

// ---- commands ----

Task<Value> initialize_ble(std::shared_ptr<DeviceService> service) {
    Outcome<BleServiceStatus> status;
    // Only an existing managed device opens a scan at start; otherwise the list is just refreshed
    // from what the adapter already knows.
    if (service->has_managed_devices()) {
        status = co_await start_scan(*service);
        // The closing task is spawned only if the start succeeded. It runs on its own, so this
        // command answers without waiting for the window to end.
        if (status) {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, initial_scan_task(*service), asio::detached);
        }
    } else {
        status = co_await current_snapshot(*service);
    }
    // Emitted after a failure too, so listeners get the current state either way; the error goes
    // to the caller alone.
    service->emit_snapshot();
    co_return answer(std::move(status));
}

Task<Value> start_ble_scan(std::shared_ptr<DeviceService> service) {
    auto status = co_await start_scan(*service);
    service->emit_snapshot();
    co_return answer(std::move(status));
}

Task<Value> stop_ble_scan(std::shared_ptr<DeviceService> service) {
    auto status = co_await stop_scan(*service);
    service->emit_snapshot();
    co_return answer(std::move(status));
}

Task<Value> get_ble_scan_snapshot(std::shared_ptr<DeviceService> service) {
    // Emits nothing: the refreshed snapshot goes only to the caller.
    co_return answer(co_await current_snapshot(*service));
}

Task<Value> list_known_devices(std::shared_ptr<DeviceService> service) {
    auto refreshed = co_await known_devices(*service);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    // Answers the device list alone, not the full service status, and only after a successful
    // refresh.
    co_return to_json(service->known_devices_under_lock());
}

Task<Value> unmanage_ble_device(std::string device_id, std::shared_ptr<DeviceService> service) {
    auto status = co_await unmanage_device(*service, device_id);
    service->emit_snapshot();
    co_return answer(std::move(status));
}

// Works for any peripheral the adapter lists; it checks neither that it is managed nor that it is
// a controller.
Task<Value> read_device_rssi(std::string peripheral_id, std::shared_ptr<DeviceService> ble) {
    auto found = co_await current_adapter(*ble);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail("No BLE adapter available.");
    ble::AdapterHandle adapter = **found;
    auto listed = co_await listed_peripheral(*adapter, peripheral_id);
    if (!listed) co_return fail(fmt::format("Failed to list peripherals: {}", listed.error()));
    if (!*listed) co_return fail(fmt::format("Peripheral not found: {}", peripheral_id));
    ble::PeripheralHandle peripheral = **listed;
    auto rssi = co_await peripheral->read_rssi();
    if (!rssi) co_return fail(fmt::format("read RSSI failed: {}", rssi.error()));
    co_return Value(static_cast<std::int64_t>(*rssi));
}

}  // namespace qorvi::device_service
