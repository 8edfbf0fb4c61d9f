// Notification streams and bounded waits, on the simulated radio.

#include "ble/ble_support.hpp"
#include "platform/ble/deadline.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qorvi::testing {
namespace {

using namespace std::chrono_literals;
using ble::Uuid;
using ::testing::ElementsAre;
using ::testing::Pair;

// The last bytes, 05, 04 and 09, identify the characteristics in the Seen pairs below, so Pair(5,
// 1) is the value 1 on kEvent.
const Uuid kEvent = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05");
const Uuid kCommand = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04");
const Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");

// After the first failure the && operators skip the remaining awaits, so no discovery or
// subscription is attempted on a link that did not come up.
asio::awaitable<bool> link_up(ble::PeripheralHandle p, std::vector<Uuid> subscribe) {
    bool ok = (co_await p->connect()).has_value() && (co_await p->discover_services()).has_value();
    for (const auto& u : subscribe) ok = ok && (co_await p->subscribe(characteristic(*p, u))).has_value();
    co_return ok;
}

asio::awaitable<ble::NotificationStream> open_stream(ble::PeripheralHandle p) {
    auto stream = co_await p->notifications();
    // The streamed error text is evaluated only if the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(stream) << stream.error();
    co_return stream ? std::move(*stream) : ble::NotificationStream{};
}

using Seen = std::vector<std::pair<std::uint8_t, std::uint8_t>>;  // last UUID byte, value

/// Everything the stream delivers until it ends.
asio::awaitable<Seen> drain(ble::NotificationStream stream) {
    // The stream is owned by this coroutine and closes with it. Each notification must carry at
    // least one byte, since at(0) throws on an empty value.
    Seen seen;
    while (auto n = co_await stream.next()) seen.emplace_back(n->uuid.last_byte(), n->value.at(0));
    co_return seen;
}

TEST(NotificationStreams, EachSeesInOrderWhatArrivedAfterItOpenedAndBothEndOnADisconnect) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1"}]})");
    auto device = fleet.device(0).peripheral;
    ASSERT_TRUE(run(rt, link_up(device, {kEvent, kCommand})));

    // The two streams are opened at different moments on purpose: 1 and 2 are notified before the
    // second one exists, so only the first may see them, while both see 3 and 4.
    auto first = run(rt, open_stream(device));
    device->notify(kEvent, {1});
    device->notify(kCommand, {2});
    auto second = run(rt, open_stream(device));
    device->notify(kEvent, {3});
    device->notify(kAuth, {9});  // not subscribed: the device does not send it
    device->notify(kCommand, {4});

    // The first stream is being waited on when the link goes, the second not.
    auto first_seen = start(rt, drain(std::move(first)));
    ASSERT_TRUE(run(rt, device->disconnect()));

    EXPECT_THAT(first_seen.get(), ElementsAre(Pair(5, 1), Pair(4, 2), Pair(5, 3), Pair(4, 4)));
    // This stream is first read after the disconnect and still gives 3 and 4 before it ends, so
    // values already queued are not lost with the link.
    EXPECT_THAT(run(rt, drain(std::move(second))), ElementsAre(Pair(5, 3), Pair(4, 4)));
    EXPECT_THAT(fleet.device(0).log(),
                ::testing::Contains(sim::note("notification on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 dropped: not "
                                              "subscribed")));
}

// The stream is passed by reference so that it outlives a wait that timed out and the test can
// wait on it again.
asio::awaitable<ble::Received> wait_until(ble::NotificationStream& stream, core::Clock::time_point deadline) {
    co_return co_await stream.next_until(deadline);
}

TEST(NotificationStreams, ABoundedWaitEndsOnTheClockAndTakesNothing) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1"}]})");
    auto device = fleet.device(0).peripheral;
    ASSERT_TRUE(run(rt, link_up(device, {kEvent})));
    auto stream = run(rt, open_stream(device));

    // The deadline is computed here, before the clock is moved, so it lies exactly 5000 ms of
    // virtual time ahead: 4999 ms must leave the wait pending and 1 ms more must end it. The
    // wait_for calls measure real time and give the runtime's threads a chance to answer too
    // early.
    auto waited = start(rt, wait_until(stream, core::deadline_after(5s)));
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "no clock time has passed";
    clock.advance(4999ms);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get().kind, ble::Received::Kind::TimedOut);

    // Sent after the timeout and read from the same stream, this value shows that the abandoned
    // wait neither closed the stream nor swallows the next notification.
    device->notify(kEvent, {7});
    auto next = run(rt, wait_until(stream, core::deadline_after(5s)));
    ASSERT_EQ(next.kind, ble::Received::Kind::Notification);
    EXPECT_EQ(next.notification, (ble::Notification{kEvent, {7}}));
}

// linked_after starts as true, the value the test rejects, so it passes only if the coroutine has
// really asked the device.
struct Bounded {
    bool timed_out = false;
    bool linked_after = true;
};

/// Waits on the stream it owns, in a frame below the one that holds it;
/// `waiting` is set as the wait begins.
asio::awaitable<void> wait_on(ble::NotificationStream stream, std::promise<void>& waiting) {
    // Tells the test that the coroutine is running, so that the runtime is not stopped before the
    // wait has been reached at all.
    waiting.set_value();
    auto next = co_await stream.next();
    (void)next;
}

TEST(NotificationStreams, ARuntimeStoppedDuringAWaitEndsTheStreamCleanly) {
    auto [stream, feed] = ble::make_notification_stream();
    {
        // The runtime is confined to this block while the feed outlives it, so the feed can be
        // asked afterwards whether its stream is gone. A closed feed reports that by returning
        // false from push.
        runtime::Runtime rt(1, 1);
        std::promise<void> waiting;
        rt.spawn(wait_on(std::move(stream), waiting));
        waiting.get_future().wait();
        EXPECT_TRUE(feed.open());
    }  // the waiting frames are destroyed, the inner one with its timer first
    EXPECT_FALSE(feed.open());
    EXPECT_FALSE(feed.push({kEvent, {0x01}}));
}

/// Connects under a 15 s limit and, when the limit passes first, cancels the
/// pending connection with a disconnect.
asio::awaitable<Bounded> connect_within(ble::PeripheralHandle p, core::Clock::time_point deadline) {
    // An empty result means that the deadline passed. A connect that fails in time still gives a
    // result, and so does not count as timed out.
    auto connected = co_await ble::with_deadline(p->connect(), deadline);
    Bounded out;
    out.timed_out = !connected;
    if (out.timed_out) co_await p->disconnect();
    // A failed query is read as "still connected", so an error can't make the test pass.
    out.linked_after = (co_await p->is_connected()).value_or(true);
    co_return out;
}

TEST(Deadline, AHangingConnectTripsA15SecondLimitInVirtualTime) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet =
        fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1","faults":{"connect":{"hang":true}}}]})");
    // Measured on the real clock: finishing in under one second proves that the 15 seconds passed
    // in virtual time only.
    const auto real_start = std::chrono::steady_clock::now();

    auto result = start(rt, connect_within(fleet.device(0).peripheral, core::deadline_after(15s)));
    clock.advance(14'999ms);
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout) << "the limit has not passed yet";
    // The coroutine resumes on the runtime's threads after the deadline passes, so the result is
    // polled for while the clock moves on and not expected at once after a single step.
    ASSERT_TRUE(clock.advance_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 1ms, 1000));
    auto r = result.get();

    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.linked_after);
    // The exact order matters: the disconnect that cancels the pending connect must reach the
    // device before the connection state is asked for.
    EXPECT_THAT(fleet.device(0).log(), ElementsAre(sim::connect(), sim::disconnect(), sim::call(sim::Op::IsConnected)));
}

TEST(Deadline, AnOperationThatEndsInTimeGivesItsResult) {
    runtime::Runtime rt(2, 1);
    // There is no virtual clock in this test. The connect fails at once, long before the 15 real
    // seconds are over.
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","faults":{"connect":{"error":"no route"}}}]})");
    auto device = fleet.device(0).peripheral;
    // The result has two layers: an empty optional means that the deadline passed, and the Outcome
    // inside it is the operation's own success or error.
    auto op = [](ble::PeripheralHandle p) -> asio::awaitable<std::optional<core::Outcome<void>>> {
        co_return co_await ble::with_deadline(p->connect(), core::deadline_after(15s));
    };
    auto r = run(rt, op(device));
    ASSERT_TRUE(r) << "the deadline did not pass";
    EXPECT_EQ(error_of(*r), "no route");
}

}  // namespace
}  // namespace qorvi::testing
