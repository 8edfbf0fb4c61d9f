// The notification subscriptions of a link and the one listener per
// connected device: a detached task that sends the held Session::Start,
// waits for its answer, then hands every notification in arrival order to
// the dispatcher until the stream ends or a newer connect replaces it.

#include "core/clock.hpp"
#include "core/log.hpp"
#include "device_service/connection.hpp"
#include "v1_transport/tlv.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;

namespace {

/// What a listener is started with.
struct ListenerStart {
    // Set when this listener has a Session::Start to send. Without it the pump skips the answer
    // phase and goes straight to its main loop.
    std::optional<ble::Characteristic> session;
    std::string device_id;
    DeviceService service;
    ble::PeripheralHandle peripheral;
    ble::Uuid status = gatt::kLegacyStatus;
    ble::Uuid data = gatt::kLegacyData;
    ble::Uuid v1_command = gatt::kCommand;
    ble::Uuid v1_event = gatt::kEvent;
    // The receiving end goes to the caller of ensure_notification_listener; an empty frame on it
    // marks the end of the start phase.
    FrameSender ready;
    /// The device's connect generation when the listener was registered.
    std::uint64_t generation = 0;
};

// A device without an entry counts as generation 0, so a listener registered before the first
// entry still compares equal until one with another number appears.
std::uint64_t generation_of(const DeviceServiceState& s, std::string_view device_id) {
    auto it = s.listener_generations.find(device_id);
    return it == s.listener_generations.end() ? 0 : it->second;
}

// Command and Other mirror the dispatcher's true and false; Duplicate means the dispatcher was not
// called.
enum class Handled { Command, Other, Duplicate };

/// Dispatches one notification under the state lock, unless another listener
/// of the device handed the same one on already.
Handled handle_notification(const ListenerStart& start, const ble::Notification& n) {
    return start.service.with_state([&](DeviceServiceState& s) {
        // Sequence 0 skips the check. For the rest, the last number is kept per device in the
        // shared state, so two listeners that overlap during a reconnect hand each one on once:
        // after 7, another 7 or a 6 is dropped and 8 passes. Test, update and dispatch share one
        // lock, otherwise both listeners could pass the test.
        if (n.sequence != 0) {
            auto& last = s.dispatched_notifications[start.device_id];
            if (n.sequence <= last) return Handled::Duplicate;
            last = n.sequence;
        }
        // Lock order: the state, then the application-handle slot.
        auto app = start.service.app_handle();
        return dispatch_notification(s, start.device_id, n, start.status, start.data, start.v1_command, start.v1_event,
                                     std::move(app))
                   ? Handled::Command
                   : Handled::Other;
    });
}

/// The answer phase of the held Session::Start: ends at the stream's end, at
/// the first Session notification, or at `deadline`.
asio::awaitable<void> pump_notifications(const ListenerStart& start, ble::NotificationStream& stream,
                                         core::Clock::time_point deadline) {
    for (;;) {
        ble::Received got = co_await stream.next_until(deadline);
        if (got.kind != ble::Received::Kind::Notification) co_return;
        // Notifications from other characteristics that arrive during the wait are dispatched too,
        // so the main loop does not miss them.
        handle_notification(start, got.notification);
        if (got.notification.uuid != gatt::kSession) continue;
        // Read only after the dispatch above, which has had its chance to record the device's
        // answer in the state.
        const bool ok = start.service.with_state(
            [&](DeviceServiceState& s) { return s.session_ok_devices.contains(start.device_id); });
        if (ok) {
            core::log_out("v1", "← Session::Start OK on {}", start.device_id);
            start.service.add_v1_session(start.device_id);
        }
        co_return;
    }
}

// Takes its start data by value: the task is detached and outlives the call that spawned it, so
// the coroutine frame must own everything it uses. `service` is a reference into that frame.
asio::awaitable<void> notification_pump(ListenerStart start) {
    const DeviceService& service = start.service;
    // Opened before the subscribe and the write below, so that the stream already exists when the
    // answer comes.
    auto stream = co_await start.peripheral->notifications();
    if (!stream) {
        service.with_state([&](DeviceServiceState& s) {
            note_listener_stopped(s, start.device_id,
                                  fmt::format("Unable to open BLE notification stream: {}", stream.error()));
        });
        service.remove_v1_session(start.device_id);
        service.emit_snapshot();
        co_return;
    }

    if (start.session) {
        auto subscribed = co_await start.peripheral->subscribe(*start.session);
        (void)subscribed;  // a missing answer shows as no session
        core::Bytes frame = v1_transport::encode_frame(0x01, {}).value();
        // The handle is copied out under the state lock and used after its release, so sealing
        // does not hold up other users of the state. No entry gives null, and the frame then goes
        // out as encoded.
        ChannelHandle channel = service.with_state([&](DeviceServiceState& s) -> ChannelHandle {
            auto it = s.channels.find(start.device_id);
            return it == s.channels.end() ? nullptr : it->second;
        });
        if (channel) {
            auto sealed =
                channel->use([&](secure_channel::V3Channel& ch) { return ch.seal(gatt::kSession.last_byte(), frame); });
            if (!sealed) {
                core::log_out("v1", "could not seal Session::Start for {}", start.device_id);
                co_return;
            }
            frame = std::move(*sealed);
        }
        core::log_out("v1", "→ Session::Start ({} bytes) to {}", frame.size(), start.device_id);
        auto written = co_await start.peripheral->write(*start.session, frame, ble::WriteType::WithResponse);
        // A failed write skips the wait, since no answer will follow. The limit counts from the
        // finished write, so a slow write does not shorten the time for the answer.
        if (written) co_await pump_notifications(start, *stream, core::Clock::now() + kSessionStartLimit);
    }
    // Reached after an accepted, refused, timed-out or unwritten start alike; the empty frame says
    // that the phase is over, not that it succeeded.
    start.ready.send({});

    bool superseded = false;
    for (;;) {
        // The deadline wakes the loop on a silent stream as well, so that the generation check
        // below still runs. Without it a replaced listener would stay until the next notification.
        ble::Received got = co_await stream->next_until(core::Clock::now() + kListenerIdleCheck);
        if (got.kind == ble::Received::Kind::Ended) break;
        if (got.kind == ble::Received::Kind::Notification) {
            if (handle_notification(start, got.notification) == Handled::Other) service.emit_snapshot();
        }
        const std::uint64_t now =
            service.with_state([&](DeviceServiceState& s) { return generation_of(s, start.device_id); });
        if (now != start.generation) {
            superseded = true;
            break;
        }
    }

    // A superseded listener leaves the device's records alone: they belong
    // to the listener of the newer connect.
    if (superseded) co_return;
    const bool stopped = service.with_state([&](DeviceServiceState& s) {
        // Checked again under the same lock as the record change: the break at the stream's end
        // skips the check in the loop, and a newer connect may have come in meanwhile.
        if (generation_of(s, start.device_id) != start.generation) return false;
        note_listener_stopped(s, start.device_id, kStreamEnded);
        return true;
    });
    if (!stopped) co_return;
    service.remove_v1_session(start.device_id);
    service.emit_snapshot();
}

}  // namespace

// Yields true when the device is or already was subscribed, false when neither pair of
// characteristics is complete, and an error when a required subscribe fails. The device is marked
// only after both required subscribes succeeded, so a failed attempt can be repeated from the
// start.
Task<bool> subscribe_notifications(DeviceService service, ble::PeripheralHandle peripheral,
                                   ResolvedCharacteristics roles) {
    const std::string key = peripheral->id();
    if (has_subscriptions(service, key)) co_return true;
    if (roles.v1_ready()) {
        if (auto r = co_await peripheral->subscribe(*roles.v1_command); !r)
            co_return fail(fmt::format("Unable to subscribe to v1 Command notifications: {}", r.error()));
        if (auto r = co_await peripheral->subscribe(*roles.v1_event); !r)
            co_return fail(fmt::format("Unable to subscribe to v1 Event notifications: {}", r.error()));
        // The legacy pair is optional beside v1.
        if (roles.data) (void)co_await peripheral->subscribe(*roles.data);
        if (roles.status) (void)co_await peripheral->subscribe(*roles.status);
        mark_subscribed(service, key);
        co_return true;
    }
    if (roles.legacy_ready()) {
        if (auto r = co_await peripheral->subscribe(*roles.data); !r)
            co_return fail(fmt::format("Unable to subscribe to Qorvi data notifications: {}", r.error()));
        if (auto r = co_await peripheral->subscribe(*roles.status); !r)
            co_return fail(fmt::format("Unable to subscribe to Qorvi status notifications: {}", r.error()));
        mark_subscribed(service, key);
        co_return true;
    }
    co_return false;
}

std::optional<FrameReceiver> ensure_notification_listener(const asio::any_io_executor& executor,
                                                          const DeviceService& service,
                                                          ble::PeripheralHandle peripheral, std::string device_id,
                                                          std::optional<ble::Characteristic> session) {
    // Registering and reading the generation are one locked step: of two simultaneous calls for a
    // device, one starts the listener and the other gets nullopt, which means already listening
    // rather than failed.
    auto generation = service.with_state([&](DeviceServiceState& s) -> std::optional<std::uint64_t> {
        if (!s.listening_devices.emplace(device_id).second) return std::nullopt;
        return generation_of(s, device_id);
    });
    if (!generation) return std::nullopt;

    auto [sender, receiver] = make_frame_queue();
    ListenerStart start{.session = std::move(session),
                        .device_id = std::move(device_id),
                        .service = service,
                        .peripheral = std::move(peripheral),
                        .ready = std::move(sender),
                        .generation = *generation};
    asio::co_spawn(executor, notification_pump(std::move(start)), asio::detached);
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

}  // namespace qorvi::device_service
