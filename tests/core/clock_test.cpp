#include "core/clock.hpp"

#include "support/virtual_clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

namespace qorvi::core {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

TEST(VirtualTime, AFifteenSecondWaitPassesOnlyWhenAdvancedAndInMilliseconds) {
    VirtualClock clock;
    asio::io_context io;
    std::atomic<bool> woke{false};
    // The deadline is fixed before the task runs, so the test knows exactly
    // when it falls however late the task starts.
    const auto deadline = Clock::now() + 15s;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await sleep_until(deadline);
        woke = true;
    };
    asio::co_spawn(io, waiter, asio::detached);
    std::thread runner([&] { io.run(); });

    const auto real_start = std::chrono::steady_clock::now();
    clock.wait_armed(1);
    EXPECT_EQ(clock.next_due_in(), 15s);
    EXPECT_FALSE(woke) << "virtual time stands still until advanced";
    clock.advance(14'999);
    EXPECT_EQ(clock.next_due_in(), 1ms) << "one millisecond is still missing";
    EXPECT_FALSE(woke);
    clock.advance(1);
    runner.join();  // the io_context runs out of work once the wait ends
    EXPECT_TRUE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

TEST(VirtualTime, BlockingWaitsFollowTheVirtualClockToo) {
    VirtualClock clock;
    std::atomic<bool> done{false};
    const auto deadline = Clock::now() + 5s;
    std::thread sleeper([&] {
        block_until(deadline);
        done = true;
    });
    clock.wait_armed(1);
    EXPECT_EQ(clock.next_due_in(), 5s);
    EXPECT_FALSE(done);
    clock.advance(5'000);
    sleeper.join();
    EXPECT_TRUE(done);
}

TEST(VirtualTime, ALimitOnRealIoIsJumpedToOnlyOnceItsRealTimePassedOrWhileNoAnswerIsComing) {
    VirtualClock clock;
    const auto real_now = std::chrono::steady_clock::now();
    const auto at = Clock::now() + 10s;
    const struct {
        const char* name;
        WaitKind kind;
        std::chrono::steady_clock::time_point real_due;
        bool silent_peer;
        bool may;
    } cases[] = {
        {"timer", WaitKind::timer, real_now + 10s, false, true},
        {"limit on real I/O, its real time still to come", WaitKind::io_guard, real_now + 10s, false, false},
        {"limit on real I/O, its real time passed", WaitKind::io_guard, real_now - 1ms, false, true},
        {"limit on real I/O while a peer says nothing will answer", WaitKind::io_guard, real_now + 10s, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<virtual_time::NoAnswerComing> silent;
        if (c.silent_peer) silent.emplace();
        EXPECT_EQ(virtual_time::may_jump({at, c.kind, c.real_due}), c.may);
        silent.reset();
        // The word holds only while the peer keeps it.
        EXPECT_EQ(virtual_time::may_jump({at, WaitKind::io_guard, real_now + 10s}), false);
    }
}
// The tests' driver of virtual time moves it only while the process is at
// rest: a peer that takes real time over its answer (a busy machine, a
// handshake), with no wait armed meanwhile, is not outrun, whether or not a
// limit far off is armed all along.
TEST(VirtualTime, TheTestsDriverMovesTimeOnlyWhileTheProcessIsAtRest) {
    for (const bool far_limit : {true, false}) {
        SCOPED_TRACE(far_limit ? "a limit far off armed" : "nothing else armed");
        VirtualClock clock;
        const auto start = Clock::now();
        std::optional<ArmedDeadline> limit;
        if (far_limit) limit.emplace(start + 10s, [] {});
        std::atomic<bool> answered{false};
        Clock::time_point answered_at{};
        std::thread peer([&] {
            block_until(start + 20ms);
            // 100 ms of real work with no wait armed: runnable all along.
            const auto until = std::chrono::steady_clock::now() + 100ms;
            while (std::chrono::steady_clock::now() < until) {}
            answered_at = Clock::now();
            answered = true;
        });
        EXPECT_TRUE(clock.advance_until([&] { return answered.load(); }, 25ms));
        peer.join();
        EXPECT_EQ(answered_at - start, 20ms);
    }
}

TEST(VirtualTime, WallClockCanBeSetAnywhereAndMovesWithAdvance) {
    VirtualClock clock(0);
    EXPECT_EQ(wall_now_ms(), 0);
    clock.advance(1'500);
    EXPECT_EQ(wall_now_ms(), 1'500);
    clock.set_wall_ms(-86'400'001);  // before 1970
    EXPECT_EQ(wall_now_ms(), -86'400'001);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count(),
              -86'400'001);
    clock.set_wall_ms(1'000);  // and back again
    EXPECT_EQ(wall_now_ms(), 1'000);
}

TEST(Deadlines, HugeSpansSaturateInsteadOfOverflowing) {
    VirtualClock clock;
    const auto now = Clock::now();
    const struct {
        std::uint64_t ms;
        bool saturated;
    } cases[] = {
        {0, false},
        {15'000, false},
        {9'223'372'036'854ull, false},  // the largest span in whole milliseconds that fits
        {9'223'372'036'855ull, true},
        {std::numeric_limits<std::uint64_t>::max(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        const auto d = deadline_after(c.ms);
        if (c.saturated) {
            EXPECT_EQ(d, Clock::time_point::max());
        } else {
            EXPECT_GE(d, now);
            EXPECT_LE(d, Clock::time_point::max());
        }
    }
    EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
}

TEST(Deadlines, ATimerAtTheFarthestPointNeverFires) {
    VirtualClock clock;
    asio::io_context io;
    Timer timer(io);
    timer.expires_at(deadline_after(std::numeric_limits<std::uint64_t>::max()));
    bool fired = false;
    timer.async_wait([&](std::error_code ec) { fired = !ec; });
    clock.advance(std::chrono::hours(24 * 365));
    io.run_for(20ms);
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace qorvi::core
