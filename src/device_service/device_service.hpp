#pragma once
// The device service: the one long-lived object behind every Bluetooth
// command, registered once as the application's managed state.
//
// A DeviceService is a cheap handle to separately locked parts, shared by
// every copy: the adapter slot, the service state, the application-handle
// slot, the set of devices with a started v1 session, and the per-device v1
// request locks.
// A task that works on devices keeps its own copy, so the parts live as long
// as the longest holder.
//
// Locking: each part has its own plain mutex, held only for one short read or
// change and never across a wait. Two are nested only in this order: the
// state, then the application-handle slot (a notification listener takes the
// handle while it dispatches under the state lock); the snapshot event takes
// the handle out of its slot before it locks the state. A device's secure
// channel has a lock of its own, taken after the state lock has been let go,
// or inside it by the dispatcher (state, then channel).

#include "core/app_handle.hpp"
#include "core/outcome.hpp"
#include "device_service/snapshot.hpp"
#include "device_service/state.hpp"
#include "platform/ble/central.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "secure_channel/channel.hpp"
#include "secure_channel/enrollment_store.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorvi::device_service {

/// What a refresh of the device list gives back: the snapshot copied in the
/// same hold of the lock, and the managed devices it picked to connect.
struct ScanUpdate {
    BleServiceStatus snapshot;
    std::vector<std::string> picked;
};

class DeviceService;

/// The connect of one device by id: its outcome is the device's entry in the
/// state, so the answer only tells whether it failed.
using Connector = std::function<asio::awaitable<core::Outcome<void>>(DeviceService, std::string)>;

/// The connector a service has until the connection code's is attached.
Connector unavailable_connector();

class DeviceService {
public:
    /// A service that keeps its managed devices in `persistence_path`
    /// (nothing: they are not remembered across restarts), starting from what
    /// the file holds. It never fails: a missing, unreadable or invalid file
    /// gives no managed devices, without a word.
    static std::shared_ptr<DeviceService> create(std::optional<std::filesystem::path> persistence_path);
    explicit DeviceService(std::optional<std::filesystem::path> persistence_path);

    /// Another handle to the same parts.
    DeviceService(const DeviceService&) = default;
    DeviceService& operator=(const DeviceService&) = default;

    std::optional<std::filesystem::path> persistence_path() const;

    // ---- adapter slot ----

    /// The Bluetooth central the adapter is looked up through; until one is
    /// attached the service sees no adapter.
    void attach_central(std::shared_ptr<ble::Central> central) const;
    std::shared_ptr<ble::Central> central() const;

    /// How a device is connected (the auto-connects use it); until one is
    /// attached, every connect fails as unavailable.
    void attach_connector(Connector connect) const;
    Connector connector() const;

    /// The Bluetooth adapter kept for the process, once one has been found.
    std::optional<ble::AdapterHandle> stored_adapter() const;
    /// Puts `adapter` (or nothing) into the slot, replacing what it holds.
    void store_adapter(std::optional<ble::AdapterHandle> adapter) const;

    // ---- service state ----

    /// Runs `f(state)` with the state locked and answers its result (a copy:
    /// nothing of the state leaves the lock by reference). `f` must not wait.
    template <class F>
    auto with_state(F&& f) const -> std::remove_cvref_t<std::invoke_result_t<F&, DeviceServiceState&>> {
        std::lock_guard lock(state_->m);
        return f(state_->state);
    }

    /// Refreshes the device list from a read of the adapter while it may or
    /// may not be scanning; answers the managed devices picked to connect.
    std::vector<std::string> store_discovered_devices(DiscoveredDeviceRead read) const;
    /// A scan has been started on an idle adapter.
    ScanUpdate note_scan_started(DiscoveredDeviceRead read) const;
    /// A scan start found the adapter scanning already.
    ScanUpdate note_scan_already_running(std::vector<BleDeviceSnapshot> devices) const;
    /// A scan stop; `was_scanning` tells whether there was a scan to stop.
    ScanUpdate note_scan_stopped(std::vector<BleDeviceSnapshot> devices, bool was_scanning) const;
    /// A scan start or stop without an adapter.
    BleServiceStatus note_scan_without_adapter() const;
    BleServiceStatus note_stop_without_adapter() const;
    /// A refresh without an adapter.
    void note_no_adapter() const;
    /// Records whether a system adapter was found (for the capability record).
    void adapter_status_text(bool adapter_found) const;
    bool has_managed_devices() const;
    bool is_scan_running() const;
    BleServiceStatus snapshot_under_lock() const;
    std::vector<BleDeviceSnapshot> known_devices_under_lock() const;

    /// Makes a freshly adopted device managed: in the list, in the managed
    /// set and file (with its name when given), and in last_event.
    void register_adopted_device(std::string_view device_id, const std::optional<std::string>& name) const;
    /// Takes a device off the managed devices and forgets every per-device
    /// record of it; its list entry stays, as a device to adopt. Answers the
    /// snapshot built after the change.
    BleServiceStatus remove_managed_device(std::string_view device_id) const;

    // ---- secure channels ----

    /// The device's channel, or nothing (with a line on standard error that
    /// lists the devices that hold one).
    ChannelHandle channel_for_device(std::string_view device_id) const;
    /// Keeps the channel of a device that has just proved itself, replacing
    /// the one stored before.
    void store_device_channel(std::string_view device_id, secure_channel::V3Channel channel) const;
    /// Drops the device's channel and its session-ok mark (after a reset).
    void forget_device_session(std::string_view device_id) const;

    /// The enrollment keys of this back end, which the connect's Auth v3
    /// step proves with; until a store is attached, one without a file.
    void attach_enrollment_store(std::shared_ptr<secure_channel::EnrollmentStore> keys) const;
    std::shared_ptr<secure_channel::EnrollmentStore> enrollment_store() const;

    // ---- snapshot event ----

    /// Gives the service the handle through which it emits events, replacing
    /// any handle given before.
    void attach_app_handle(core::AppHandle app) const;
    std::optional<core::AppHandle> app_handle() const;
    /// Sends the current snapshot as "ble://snapshot"; nothing before a
    /// handle is attached. Never fails.
    ///
    /// Who emits, each once: initialize_ble, start_ble_scan, stop_ble_scan,
    /// unmanage_ble_device, connect_ble_device and the BLE device commands
    /// (read_ble_system, send_ble_command, ble_ota_begin_url,
    /// ble_iot_start_provisioning, ble_set_hardware_token,
    /// ble_iot_clear_credentials) after their operation, whatever its outcome,
    /// before they answer; ble_provision_lan_key only after a successful send;
    /// adopt_v3 after registering a newly enrolled device; the reply collector
    /// of a v1 request once its outcome is in the state; a device's
    /// notification listener after each notification it hands on (a v1
    /// Command frame excepted) and once its end is recorded. Nothing else:
    /// get_ble_scan_snapshot, list_known_devices, the end of the initial scan
    /// window, the auto-connects and get_app_capabilities do not.
    void emit_snapshot() const;

    // ---- v1 sessions and request locks ----

    /// Records a started v1 session; answers whether the device was new.
    bool add_v1_session(std::string_view device_id) const;
    void remove_v1_session(std::string_view device_id) const;
    bool has_v1_session(std::string_view device_id) const;
    /// The lock that serialises the device's v1 requests and its staged
    /// uploads (waiters are served in arrival order); made on first use.
    std::shared_ptr<runtime::AsyncMutex> v1_send_lock(std::string_view device_id) const;

private:
    struct AdapterSlot {
        std::mutex m;
        std::optional<ble::AdapterHandle> adapter;
        std::shared_ptr<ble::Central> central = ble::no_adapter_central();
        Connector connect = unavailable_connector();
    };
    struct StatePart {
        std::mutex m;
        DeviceServiceState state;
    };
    struct AppSlot {
        std::mutex m;
        std::optional<core::AppHandle> app;
    };
    struct KeySlot {
        std::mutex m;
        std::shared_ptr<secure_channel::EnrollmentStore> keys = std::make_shared<secure_channel::EnrollmentStore>();
    };
    struct SessionSet {
        std::mutex m;
        IdSet ids;
    };
    struct SendLocks {
        std::mutex m;
        IdMap<std::shared_ptr<runtime::AsyncMutex>> locks;
    };

    std::shared_ptr<AdapterSlot> adapter_;
    std::shared_ptr<StatePart> state_;
    std::shared_ptr<AppSlot> app_;
    std::shared_ptr<KeySlot> keys_;
    std::shared_ptr<SessionSet> v1_sessions_;
    std::shared_ptr<SendLocks> v1_send_locks_;
};

}  // namespace qorvi::device_service
