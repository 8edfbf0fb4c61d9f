// Making a controller ready for commands. Two roads: a link whose listener
// still runs is reused and only what is missing is repeated; otherwise
// everything after the radio connect is built again, and the new listener
// sends the Session::Start itself.

#include "core/clock.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "device_service/connection.hpp"
#include "platform/ble/deadline.hpp"
#include "v1_transport/result_code.hpp"
#include "v1_transport/tlv.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;
using core::Outcome;

namespace {

// Holds a reference across a suspension, so it must be awaited directly while the caller still
// keeps its handle to the peripheral.
asio::awaitable<void> disconnect_quietly(ble::Peripheral& peripheral) {
    auto done = co_await peripheral.disconnect();
    (void)done;  // the failure is reported by the step that gave up
}

QORVI_FRAME_DELETE_WARNING_OFF
/// Steps F2 to F9: discovery onwards, on a link that is up.
Task<SessionOutcome> build_session(DeviceService service, ble::PeripheralHandle peripheral, std::string device_id) {
    // Comes before subscribe_notifications, so that the subscriptions of this build do not start
    // from notes about an earlier one.
    forget_subscriptions(service, peripheral->id());

    auto discovered =
        co_await ble::with_deadline(peripheral->discover_services(), core::Clock::now() + kDiscoveryLimit);
    // The result has two layers: the outer one says whether discovery finished in time, the inner
    // one whether it succeeded. The outer must be tested first, since there is no inner result
    // after a timeout.
    if (!discovered) {
        co_await disconnect_quietly(*peripheral);
        co_return fail(std::string(kDiscoveryTimedOut));
    }
    if (!*discovered) co_return fail(fmt::format("Unable to discover device services: {}", discovered->error()));

    // Roles are worked out from the peripheral's characteristics, so this has to follow discovery.
    const ResolvedCharacteristics roles = resolve_characteristics(*peripheral);
    auto subscribed = co_await subscribe_notifications(service, peripheral, roles);
    if (!subscribed) co_return fail(std::move(subscribed.error()));

    // Stays empty unless the v1 roles are complete and a Session characteristic is found. This
    // value later decides whether a v1 session is demanded at the end or the link is accepted
    // without one.
    std::optional<ble::Characteristic> session;
    if (roles.v1_ready()) {
        session = find_session_characteristic(peripheral->characteristics());
        if (session) {
            // Goes before the listener is started, because start_v1_session looks up the device's
            // channel at the moment it sends. The outcome is judged by the PIN state on the next
            // line: a locked device is disconnected before a session is attempted.
            co_await authorize_v3(service, peripheral, device_id);
            if (is_pin_required(service, device_id)) {
                co_await disconnect_quietly(*peripheral);
                co_return fail(std::string(kPinLocked));
            }
        }
    }

    // Without subscriptions no listener is started. If a Session characteristic was found, the
    // check below then fails unless a session is already on record.
    if (*subscribed) {
        const auto executor = co_await asio::this_coro::executor;
        if (auto ready = ensure_notification_listener(executor, service, peripheral, device_id, session)) {
            // Signalled, dropped or timed out: the v1 session record below decides.
            auto waited = co_await ready->next_until(core::Clock::now() + kListenerReadyLimit);
            (void)waited;
        }
    }

    if (session) {
        if (service.has_v1_session(device_id)) co_return SessionOutcome{roles, *subscribed};
        // Read again because the PIN state may have changed since the check above, and read before
        // the disconnect, which suspends and gives other work a chance to change it.
        const bool locked = is_pin_required(service, device_id);
        co_await disconnect_quietly(*peripheral);
        co_return fail(std::string(locked ? kPinLocked : kNoSessionAfterListener));
    }
    co_return SessionOutcome{roles, *subscribed};
}
QORVI_FRAME_DELETE_WARNING_ON

/// Steps A1 to A8; nothing when the fresh road has to take over.
Task<std::optional<SessionOutcome>> reuse_session(DeviceService service, ble::PeripheralHandle peripheral,
                                                  std::string device_id) {
    using Reused = std::optional<SessionOutcome>;
    // Three results can leave this function: a session, which ends the work; an empty optional,
    // which sends establish_session on to build_session; and an error, which is returned to the
    // caller without trying the fresh road.
    if (!has_running_listener(service, device_id)) co_return Reused{};
    const ResolvedCharacteristics roles = resolve_characteristics(*peripheral);
    if (!roles.legacy_ready() && !roles.v1_ready()) co_return Reused{};
    auto subscribed = co_await subscribe_notifications(service, peripheral, roles);
    (void)subscribed;  // the link is known to work: a failed repeat changes nothing
    // Past the check above, a link that is not v1 ready must be legacy ready, and that road needs
    // no session. The flag is true whatever the repeated subscribe returned, because a listener is
    // already running.
    if (!roles.v1_ready()) co_return Reused{SessionOutcome{roles, true}};

    co_await authorize_v3(service, peripheral, device_id);
    if (is_pin_required(service, device_id)) {
        co_await disconnect_quietly(*peripheral);
        co_return fail(std::string(kPinLocked));
    }
    // A session already on record is kept, and no second Session::Start goes out.
    if (service.has_v1_session(device_id)) co_return Reused{SessionOutcome{roles, true}};

    // No new listener is created on this road, so the start is sent from here; the running
    // listener is what brings the reply to the waiter.
    auto started = co_await start_v1_session(service, peripheral, device_id);
    if (started) {
        service.add_v1_session(device_id);
        co_return Reused{SessionOutcome{roles, true}};
    }
    core::log_out("v1", "Session::Start failed on already-connected path for {} ({}); forcing fresh listener.",
                  device_id, started.error());
    force_fresh_session(service, device_id);
    // build_session finishes by looking at this record. Clearing it makes the fresh road prove a
    // new session instead of accepting a leftover one.
    service.remove_v1_session(device_id);
    co_return Reused{};
}

}  // namespace

// The connection state picks the road. A link that is already up is reused, or rebuilt from
// discovery onwards without a new connect; a link that is down is connected first, and what was
// kept for the previous one is discarded before building.
QORVI_FRAME_DELETE_WARNING_OFF
Task<SessionOutcome> establish_session(DeviceService service, ble::PeripheralHandle peripheral) {
    auto connected = co_await is_peripheral_connected(*peripheral);
    if (!connected) co_return fail(std::move(connected.error()));
    const std::string device_id = peripheral->id();

    if (*connected) {
        auto reused = co_await reuse_session(service, peripheral, device_id);
        if (!reused) co_return fail(std::move(reused.error()));
        // Two wrappers come off here: the outcome, known to be good, and the optional, known to
        // hold a session. An empty optional falls through to the rebuild.
        if (*reused) co_return std::move(**reused);
        co_return co_await build_session(service, peripheral, device_id);
    }

    auto linked = co_await ble::with_deadline(peripheral->connect(), core::Clock::now() + kConnectLimit);
    if (!linked) {
        // Cancels the pending connection as well.
        co_await disconnect_quietly(*peripheral);
        co_return fail(std::string(kConnectTimedOut));
    }
    if (!*linked) co_return fail(fmt::format("Unable to connect to device: {}", linked->error()));
    // Done only after the connect succeeded and before build_session: the old session record would
    // otherwise satisfy its final check although the new link has not started a session.
    discard_previous_link(service, device_id);
    service.remove_v1_session(device_id);
    co_return co_await build_session(service, peripheral, device_id);
}
QORVI_FRAME_DELETE_WARNING_ON

Task<void> start_v1_session(DeviceService service, ble::PeripheralHandle peripheral, std::string device_id) {
    // Needs a running notification listener for this device: the reply arrives through
    // route_session, and without it the wait below can end only by timeout or by a closed queue.
    auto session = find_session_characteristic(peripheral->characteristics());
    if (!session) co_return fail(fmt::format("v1 Session characteristic not found on {}", device_id));
    if (auto sub = co_await peripheral->subscribe(*session); !sub)
        co_return fail(fmt::format("subscribe v1 Session: {}", sub.error()));

    auto [sender, receiver] = make_frame_queue();
    // Registered before the write, since the reply can arrive before the write has resumed this
    // coroutine. Registered later, such a reply would find no waiter.
    register_session_start_waiter(service, device_id, std::move(sender));

    core::Bytes frame = v1_transport::encode_frame(0x01, {}).value();
    // With a channel held, the frame is sealed under the last byte of the Session UUID, the kind
    // that unseal_kind uses for replies. Without one it goes out plain.
    if (ChannelHandle channel = service.channel_for_device(device_id)) {
        auto sealed = channel->use(
            [&](secure_channel::V3Channel& ch) { return ch.seal(v1_transport::gatt::kSession.last_byte(), frame); });
        if (!sealed) co_return fail(fmt::format("seal Session::Start: {}", sealed.error().message()));
        frame = std::move(*sealed);
    }
    core::log_out("v1", "→ Session::Start ({} bytes) to {}", frame.size(), device_id);
    if (auto written = co_await peripheral->write(*session, frame, ble::WriteType::WithResponse); !written)
        co_return fail(fmt::format("write v1 Session::Start: {}", written.error()));

    // The time limit starts once the write has completed, so a slow write does not use up the time
    // for the reply. A completed write says nothing about acceptance; only the reply does.
    FrameReceived reply = co_await receiver.next_until(core::Clock::now() + kSessionStartLimit);
    // Done before the reply is examined, so a timeout, an ended queue and a rejection all leave
    // through a path where the waiter is already gone.
    unregister_session_start_waiter(service, device_id);
    // The 5s is fixed text and does not follow kSessionStartLimit; change both together.
    if (reply.kind == FrameReceived::Kind::TimedOut)
        co_return fail(fmt::format("v1 Session::Start on {} timed out after 5s", device_id));
    if (reply.kind == FrameReceived::Kind::Ended)
        co_return fail(fmt::format("notification listener ended before the Session::Start reply on {}", device_id));

    // dispatch_notification has already opened a sealed reply before route_session passed it on,
    // so it is decoded here as a plain frame.
    auto decoded = v1_transport::decode_frame(reply.frame);
    if (!decoded) co_return fail(fmt::format("decode Session::Start reply: {}", decoded.error().message()));
    auto result = v1_transport::read_result(*decoded);
    if (!result) co_return fail(fmt::format("Session::Start result tlv: {}", result.error().message()));
    if (*result != v1_transport::ResultCode::Ok)
        co_return fail(fmt::format("v1 Session::Start rejected: {}", v1_transport::result_code_name(*result)));
    core::log_out("v1", "← Session::Start OK on {}", device_id);
    co_return Outcome<void>{};
}

}  // namespace qorvi::device_service
