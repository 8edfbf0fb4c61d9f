#pragma once
// The service state: everything the scan snapshot shows, the managed devices,
// and the per-device bookkeeping of connections, sessions and commands. One
// mutex guards it (DeviceService::with_state); every operation on it is one
// short locked read or change that never waits.
//
// The functions declared here work on a state whose lock the caller holds.

#include "core/text.hpp"
#include "device_service/frame_queue.hpp"
#include "device_service/pending_response.hpp"
#include "device_service/snapshot.hpp"
#include "secure_channel/channel.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::device_service {

/// A set of device ids, and a table keyed by device id (exact, case-sensitive).
using IdSet = std::set<std::string, std::less<>>;
template <class T>
using IdMap = std::map<std::string, T, std::less<>>;

/// A device's secure channel, shared by everyone who seals or opens with it
/// and locked on its own: a holder copies the handle out of the state, lets
/// the state go, then locks the channel for each seal or open. A handle keeps
/// the channel alive after its table entry is gone.
class SharedChannel {
public:
    explicit SharedChannel(secure_channel::V3Channel channel) : channel_(std::move(channel)) {}
    SharedChannel(const SharedChannel&) = delete;
    SharedChannel& operator=(const SharedChannel&) = delete;

    /// Runs `f(channel)` with the channel locked.
    template <class F>
    decltype(auto) use(F&& f) {
        std::lock_guard lock(m_);
        return std::forward<F>(f)(channel_);
    }

private:
    std::mutex m_;
    secure_channel::V3Channel channel_;
};
using ChannelHandle = std::shared_ptr<SharedChannel>;

inline constexpr std::string_view kSkeletonEvent = "BLE skeleton initialized. No native adapter is attached yet.";

struct DeviceServiceState {
    /// The result of the latest operation, as the user reads it (the snapshot's lastEvent).
    std::string last_event{kSkeletonEvent};
    /// The known devices in display order (the snapshot's discoveredDevices).
    std::vector<BleDeviceSnapshot> devices;
    /// Where managed-ble-devices.json lives; nothing: managed devices are not remembered.
    std::optional<std::filesystem::path> persistence_path;

    // ---- registry and scanning ----
    /// The managed devices, and the name index name -> id (persisted).
    IdSet managed_ids;
    std::map<std::string, std::string, std::less<>> managed_names;
    /// Managed devices that came back under a new id: old id -> new id (not persisted).
    std::map<std::string, std::string, std::less<>> device_id_migrations;
    /// Devices whose connection needs a PIN unlock (the snapshot's pinRequiredDeviceIds).
    IdSet pin_required;
    std::uint32_t scan_request_count = 0;
    bool is_scanning = false;
    /// A system adapter was found.
    bool transport_ready = false;

    // ---- connection bookkeeping; the connection code owns the contents ----
    /// The open secure channel of each v3 device.
    IdMap<ChannelHandle> channels;
    /// Devices whose latest Session frame carried result Ok.
    IdSet session_ok_devices;
    /// Devices whose notification listener runs.
    IdSet listening_devices;
    /// Connect generation of each device's listener; a missing entry reads as 0.
    IdMap<std::uint64_t> listener_generations;
    /// Devices with a connect run in progress.
    IdSet connects_in_flight;
    /// The number of the last notification of each device handed to the
    /// dispatcher: after a reconnect an old and a new listener both receive
    /// what arrives while the old one winds down, and only the first hands it on.
    IdMap<std::uint64_t> dispatched_notifications;
    /// Peripherals whose notifications are subscribed on the current link.
    IdSet subscribed_devices;
    /// The Session frames of an outstanding Session::Start.
    IdMap<FrameSender> session_start_waiters;
    /// The reply frames of the device's outstanding v1 request.
    IdMap<FrameSender> v1_reply_routes;
    /// Reply text and binary reply bytes collected so far.
    IdMap<std::string> text_buffers;
    IdMap<core::Bytes> msgpack_buffers;
    /// The legacy upload line in flight.
    IdMap<PendingResponse> pending_responses;
};

/// The state a service starts with: the managed devices read from
/// `persistence_path` (nothing read on any failure, silently), one
/// managed, disconnected entry per managed id, and the start-up text.
DeviceServiceState initial_state(std::optional<std::filesystem::path> persistence_path);

/// A deep copy of what the snapshot shows.
BleServiceStatus build_snapshot(const DeviceServiceState& state);

/// The first entry of the device list with this id.
BleDeviceSnapshot* find_device(DeviceServiceState& state, std::string_view device_id);

/// Picks, in list order, every listed device that is managed, disconnected
/// and not being connected, marks it connecting, and answers the picked ids.
std::vector<std::string> select_auto_connect_ids(DeviceServiceState& state);
/// Appends " Auto-connect queued for {} managed device(s)." when anything was picked.
void add_auto_connect_suffix(DeviceServiceState& state, const std::vector<std::string>& picked);
/// Forgets what the adapter showed: not scanning, no transport, and no
/// device list, reply buffers or listeners. Managed devices stay.
void clear_for_missing_adapter(DeviceServiceState& state);

}  // namespace qorvi::device_service
