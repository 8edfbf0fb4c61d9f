#pragma once
// The device registry: finding the adapter, scanning, turning what the
// adapter has seen into the device list, and starting the connects of the
// managed devices that come into range.
//
// Every operation is a coroutine on the caller's executor. None holds a lock
// across a wait on the radio: each takes the adapter slot or the service state
// only for one short copy or change (DeviceService).

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/device_service.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::device_service {

template <class T>
using Task = asio::awaitable<core::Outcome<T>>;

// ---- adapter ----

/// The adapter of the process: the first the central lists, kept once found
/// and looked up again while none is. Nothing: the computer has no adapter.
Task<std::optional<ble::AdapterHandle>> current_adapter(const DeviceService& service);

// ---- inspection ----

/// Whether a peripheral is one of our controllers.
bool is_qorvi_candidate(const ble::PeripheralProperties& properties, const std::optional<std::string>& name,
                        const ble::Uuid& legacy_service, bool legacy_service_discovered);
/// The connection test; a "channel closed" error counts as not connected.
Task<bool> is_peripheral_connected(ble::Peripheral& peripheral);
/// The peripheral as a device list entry; nothing when it is not one of ours
/// or the adapter holds no properties for it.
Task<std::optional<BleDeviceSnapshot>> inspect_peripheral(ble::Peripheral& peripheral);
/// Lists and inspects every peripheral the adapter has seen.
Task<DiscoveredDeviceRead> read_discovered_devices(ble::Adapter& adapter);
/// The first peripheral the adapter lists under exactly this id; a failed
/// list is the library's own text.
Task<std::optional<ble::PeripheralHandle>> listed_peripheral(ble::Adapter& adapter, std::string_view device_id);
/// The same, the failure in the registry's words.
Task<std::optional<ble::PeripheralHandle>> discovered_peripherals(ble::Adapter& adapter, std::string_view device_id);

// ---- refresh and scan ----

/// Refreshes the device list from the adapter and starts the auto-connects.
Task<void> known_devices(const DeviceService& service);
Task<BleServiceStatus> start_scan(const DeviceService& service);
Task<BleServiceStatus> stop_scan(const DeviceService& service);
/// A refresh, then the snapshot; never starts or stops a scan.
Task<BleServiceStatus> current_snapshot(const DeviceService& service);
/// The initial scan window: stops the scan 3 s after it was opened, without
/// a word (nothing emitted, nothing logged).
asio::awaitable<void> initial_scan_task(DeviceService service);

/// Takes a device off the managed devices: disconnects its peripheral when
/// it is linked (radio failures are ignored), forgets its session and every
/// per-device record, and answers the snapshot after the change.
Task<BleServiceStatus> unmanage_device(const DeviceService& service, std::string_view device_id);

// ---- auto-connect ----

/// Starts one detached connect per picked device, through the service's
/// connector. A connect that does not
/// leave its device connected sets the entry back to disconnected, unless
/// another connect of that device is in flight or the entry moved on.
asio::awaitable<void> spawn_auto_connects(const DeviceService& service, std::vector<std::string> picked);

// ---- commands ----

Task<core::Value> initialize_ble(std::shared_ptr<DeviceService> service);
Task<core::Value> start_ble_scan(std::shared_ptr<DeviceService> service);
Task<core::Value> stop_ble_scan(std::shared_ptr<DeviceService> service);
Task<core::Value> get_ble_scan_snapshot(std::shared_ptr<DeviceService> service);
Task<core::Value> list_known_devices(std::shared_ptr<DeviceService> service);
Task<core::Value> unmanage_ble_device(std::string device_id, std::shared_ptr<DeviceService> service);
/// The signal strength the radio last recorded for the peripheral, in dBm.
Task<core::Value> read_device_rssi(std::string peripheral_id, std::shared_ptr<DeviceService> ble);

}  // namespace qorvi::device_service
