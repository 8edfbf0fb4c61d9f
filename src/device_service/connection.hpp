#pragma once
// Connecting a managed controller and keeping it listened to:
//
//   connect_device        adapter and peripheral lookup, the in-flight guard,
//                         the snapshot bookkeeping and its lastEvent texts
//   establish_session     radio link, discovery, roles, subscriptions, Auth v3,
//                         the listener and the v1 session (two roads)
//   authorize_v3          the Prove exchange of a v3 device; never fails, its
//                         outcome is whether `channels` holds a channel
//   notification listener one detached task per connected device that sends
//                         the held Session::Start and hands every notification
//                         to dispatch_notification under the state lock
//
// Each bookkeeping step is one short hold of the state lock that never waits;
// no lock is held across a radio wait.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/characteristics.hpp"
#include "device_service/device_service.hpp"
#include "device_service/registry.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::device_service {

// ---- time limits ----
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kDiscoveryLimit{10};
inline constexpr std::chrono::seconds kListenerReadyLimit{8};
inline constexpr std::chrono::seconds kSessionStartLimit{5};
/// Silence after which a listener checks whether a newer connect replaced it.
inline constexpr std::chrono::seconds kListenerIdleCheck{5};

// ---- texts ----
inline constexpr std::string_view kConnectTimedOut =
    "Connect attempt timed out after 15 s; pending connection cancelled. The device may still be rebooting — it "
    "will be retried on the next scan cycle.";
inline constexpr std::string_view kDiscoveryTimedOut =
    "Secure session could not be established — the device rejected the pairing, most likely because the PIN was "
    "incorrect. Try again and enter the device's PIN carefully. (If the device was previously paired to this Mac, "
    "also Forget it in System Settings → Bluetooth.)";
inline constexpr std::string_view kNoSessionAfterListener =
    "Secure session could not be established. If macOS asked for a pairing PIN, it was likely entered incorrectly — "
    "remove the device in System Settings → Bluetooth, then try again and enter the device's PIN carefully.";
inline constexpr std::string_view kPinLocked =
    "This device is locked and could not be unlocked automatically. Enter its PIN to reconnect it.";
inline constexpr std::string_view kStreamEnded = "BLE notification stream ended.";

// ---- connect ----

/// Brings a known device to connected, authenticated and listened to, and
/// answers the snapshot; the expected outcomes (no adapter, a connect in
/// flight, a device the adapter does not list) are not errors.
Task<BleServiceStatus> connect_device(DeviceService service, std::string device_id);

/// The connector the application attaches: connect_device, its snapshot dropped.
Connector device_connector();

/// Frees the device's place in connects_in_flight on every way out of a
/// connect run, a cancelled one included.
class ConnectInFlightGuard {
public:
    ConnectInFlightGuard(DeviceService service, std::string device_id)
        : service_(std::move(service)), device_id_(std::move(device_id)) {}
    ConnectInFlightGuard(const ConnectInFlightGuard&) = delete;
    ConnectInFlightGuard& operator=(const ConnectInFlightGuard&) = delete;
    ~ConnectInFlightGuard();

private:
    DeviceService service_;
    std::string device_id_;
};

/// The command: connect_device, then "ble://snapshot", then the answer.
Task<core::Value> connect_ble_device(std::string device_id, std::shared_ptr<DeviceService> service);

// ---- bookkeeping of a connect run ----

BleServiceStatus note_connect_without_adapter(const DeviceService& service);
/// True when the id was not in flight yet.
bool begin_connect_in_flight(const DeviceService& service, std::string_view device_id);
BleServiceStatus note_connect_in_flight(const DeviceService& service, std::string_view device_id);
void begin_connect_generation(const DeviceService& service, std::string_view device_id);
void note_connecting(const DeviceService& service, std::string_view device_id);
BleServiceStatus note_device_not_found(const DeviceService& service, std::string_view device_id);
void note_connect_failed(const DeviceService& service, std::string_view device_id, std::string_view error);
BleServiceStatus note_connected(const DeviceService& service, std::optional<BleDeviceSnapshot> entry, bool subscribed);

// ---- session ----

struct SessionOutcome {
    ResolvedCharacteristics characteristics;
    bool subscribed = false;
};

/// Makes the device ready for commands; disconnects only on the time-outs
/// and when no v1 session came up.
Task<SessionOutcome> establish_session(DeviceService service, ble::PeripheralHandle peripheral);
/// The Session::Start exchange of the already-connected road.
Task<void> start_v1_session(DeviceService service, ble::PeripheralHandle peripheral, std::string device_id);

bool has_running_listener(const DeviceService& service, std::string_view device_id);
void register_session_start_waiter(const DeviceService& service, std::string_view device_id, FrameSender sender);
void unregister_session_start_waiter(const DeviceService& service, std::string_view device_id);
void discard_previous_link(const DeviceService& service, std::string_view device_id);
void forget_subscriptions(const DeviceService& service, std::string_view peripheral_id);
void force_fresh_session(const DeviceService& service, std::string_view device_id);
bool is_pin_required(const DeviceService& service, std::string_view device_id);

// ---- Auth v3 ----

/// Proves this computer to a v3 device and keeps the channel; every refusal
/// or error is logged and leaves the device without a channel.
asio::awaitable<void> authorize_v3(DeviceService service, ble::PeripheralHandle peripheral, std::string device_id);

// ---- notifications ----

/// Subscribes the reply and event characteristics once per link; false when
/// the device speaks neither protocol.
Task<bool> subscribe_notifications(DeviceService service, ble::PeripheralHandle peripheral,
                                   ResolvedCharacteristics roles);
bool has_subscriptions(const DeviceService& service, std::string_view peripheral_id);
void mark_subscribed(const DeviceService& service, std::string_view peripheral_id);

/// Starts the device's listener unless one is registered; never waits.
/// Answers the receiving end of the ready signal of a listener it started
/// (one empty frame once its Session::Start phase is over; closed unsent when
/// it ends before that), nothing when a listener is registered already.
/// The listener runs detached on `executor`.
std::optional<FrameReceiver> ensure_notification_listener(const asio::any_io_executor& executor,
                                                          const DeviceService& service,
                                                          ble::PeripheralHandle peripheral, std::string device_id,
                                                          std::optional<ble::Characteristic> session);

/// Records the end of a listener; the caller holds the state lock.
void note_listener_stopped(DeviceServiceState& state, std::string_view device_id, std::string_view reason);

/// Routes one notification of a device; the caller holds the state lock.
/// True when it took the Command route.
bool dispatch_notification(DeviceServiceState& state, std::string_view device_id, const ble::Notification& notification,
                           const ble::Uuid& status, const ble::Uuid& data, const ble::Uuid& v1_command,
                           const ble::Uuid& v1_event, std::optional<core::AppHandle> app);

}  // namespace qorvi::device_service
