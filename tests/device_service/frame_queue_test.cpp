// The reply queues between a device's notification dispatcher and the task
// that waits for a reply.

#include "device_service/frame_queue.hpp"
#include "device_service/state.hpp"

#include "support/virtual_clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qorvi::device_service {
namespace {

using core::Bytes;

/// Runs `task` on an io_context served by a thread of its own.
template <class T>
class Running {
public:
    explicit Running(asio::awaitable<T> task)
        : result_(asio::co_spawn(io_, std::move(task), asio::use_future)), thread_([this] { io_.run(); }) {}
    ~Running() {
        io_.stop();
        thread_.join();
    }
    bool done_within(std::chrono::milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }
    T get() { return result_.get(); }

private:
    asio::io_context io_;
    std::future<T> result_;
    std::thread thread_;
};

/// How long a take that must end may take in real time: far more than it
/// needs on a machine at load 40, so that only one that never ends fails.
constexpr std::chrono::seconds kHung{60};

asio::awaitable<std::vector<Bytes>> take_all(FrameReceiver receiver) {
    std::vector<Bytes> out;
    while (auto frame = co_await receiver.next()) out.push_back(std::move(*frame));
    co_return out;
}

TEST(FrameQueue, FramesArriveInOrderAndTheSendersEndClosesTheQueue) {
    auto [sender, receiver] = make_frame_queue();
    EXPECT_TRUE(sender.send({1}));
    EXPECT_TRUE(sender.send({2, 2}));
    Running<std::vector<Bytes>> taker(take_all(std::move(receiver)));
    EXPECT_FALSE(taker.done_within(std::chrono::milliseconds(50))) << "the taker waits for more";
    EXPECT_TRUE(sender.send({3}));
    { FrameSender gone = std::move(sender); }
    ASSERT_TRUE(taker.done_within(kHung));
    EXPECT_EQ(taker.get(), (std::vector<Bytes>{{1}, {2, 2}, {3}}));
}

TEST(FrameQueue, ASendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_frame_queue();
    EXPECT_TRUE(sender.send({1}));
    { FrameReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send({2}));
    EXPECT_FALSE(FrameSender().send({3})) << "an end without a queue";
}

TEST(FrameQueue, EnteringANewRouteEndsTheOldOnesQueue) {
    // A device has at most one route; the one entered last wins and the
    // request still waiting on the old one learns that nothing more comes.
    IdMap<FrameSender> routes;
    auto [first_sender, first_receiver] = make_frame_queue();
    auto [second_sender, second_receiver] = make_frame_queue();
    routes["AA:00"] = std::move(first_sender);
    Running<std::vector<Bytes>> old_request(take_all(std::move(first_receiver)));
    EXPECT_TRUE(routes["AA:00"].send({1}));
    routes["AA:00"] = std::move(second_sender);
    ASSERT_TRUE(old_request.done_within(kHung));
    EXPECT_EQ(old_request.get(), std::vector<Bytes>{{1}});
    EXPECT_TRUE(routes["AA:00"].send({2}));
}

TEST(FrameQueue, ABoundedTakeTimesOutInTheBackEndsTimeAndLosesNothing) {
    testing::VirtualClock clock;
    auto [sender, receiver] = make_frame_queue();
    auto take = [&receiver]() -> asio::awaitable<FrameReceived::Kind> {
        auto r = co_await receiver.next_until(core::deadline_after(std::chrono::seconds(5)));
        co_return r.kind;
    };
    {
        Running<FrameReceived::Kind> waiting(take());
        EXPECT_FALSE(waiting.done_within(std::chrono::milliseconds(50)));
        EXPECT_TRUE(clock.advance_until([&] { return waiting.done_within(std::chrono::milliseconds(0)); },
                                        std::chrono::milliseconds(500)));
        EXPECT_EQ(waiting.get(), FrameReceived::Kind::TimedOut);
    }
    EXPECT_TRUE(sender.send({9}));
    auto take_frame = [&receiver]() -> asio::awaitable<Bytes> {
        auto r = co_await receiver.next_until(core::deadline_after(std::chrono::seconds(5)));
        co_return r.frame;
    };
    Running<Bytes> second(take_frame());
    ASSERT_TRUE(second.done_within(kHung));
    EXPECT_EQ(second.get(), Bytes{9});
}

}  // namespace
}  // namespace qorvi::device_service
