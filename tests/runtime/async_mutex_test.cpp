/*
 * Checks a coroutine mutex whose waiters suspend in a queue instead of blocking their threads.
 * Most tests take the lock with try_lock first, start coroutines that must queue behind it, and
 * wait until waiting() shows them there before releasing, cancelling or moving time. That wait
 * matters, because a coroutine is started on the runtime's threads and may not have asked for the
 * lock when co_spawn returns. Tests with timed waits use a virtual clock, so no real time has to
 * pass.
 */
#include "platform/runtime/async_mutex.hpp"

#include "core/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qorvi::runtime {
namespace {

using namespace std::chrono_literals;

using qorvi::testing::eventually;

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
    Runtime rt(4, 1);
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);

    // Guards the vector apart from the mutex under test, so a failure of exclusion shows as a
    // wrong order and not as a data race.
    std::mutex order_m;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) {
        // Takes i by value, since the loop has moved on by the time the waiter gets the lock.
        auto task = [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            std::lock_guard lock(order_m);
            order.push_back(i);
        };
        done.push_back(asio::co_spawn(rt.executor(), task, asio::use_future));
        // Queue them one by one so that the order of asking is known.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // Starts the chain: each waiter's guard passes the lock on when its coroutine ends.
    first->release();
    for (auto& d : done) d.get();
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(order, want);
    EXPECT_FALSE(mutex.locked());
}

// Counts the coroutines inside the lock and keeps the highest count; a second one let in during
// the sleep would make it 2.
TEST(AsyncMutex, IsHeldAcrossWaitsAndExcludesOthersMeanwhile) {
    testing::VirtualClock clock;
    Runtime rt(4, 1);
    AsyncMutex mutex;
    std::atomic<int> inside{0}, most{0};
    auto holder = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        most = std::max(most.load(), ++inside);
        co_await core::sleep_for(200ms);  // a wait with the lock held
        --inside;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) done.push_back(asio::co_spawn(rt.executor(), holder, asio::use_future));
    // Polls with a zero wait, so that checking never blocks the thread that moves the clock.
    auto all_done = [&] {
        for (auto& d : done)
            if (d.wait_for(0s) != std::future_status::ready) return false;
        return true;
    };
    // The holders sleep one after another, so the three need 600 ms of virtual time, or twelve
    // steps of 50 ms.
    ASSERT_TRUE(clock.advance_until(all_done, 50ms));
    for (auto& d : done) d.get();
    EXPECT_EQ(most, 1);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueWithoutTheLock) {
    Runtime rt(2, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    asio::cancellation_signal cancel;
    std::promise<bool> got_lock;
    auto waiter = [&]() -> asio::awaitable<void> {
        try {
            auto guard = co_await mutex.lock();
            got_lock.set_value(true);
        } catch (const std::system_error& e) {
            got_lock.set_value(false);
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
    };
    asio::co_spawn(rt.executor(), waiter, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    // Emitted from the runtime, and only after the waiter is known to be queued, so that it is the
    // wait itself that is cancelled.
    asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(got_lock.get_future().get());
    EXPECT_EQ(mutex.waiting(), 0u);

    held->release();
    // Had the cancelled waiter kept its place, the release would have handed it the lock and the
    // mutex would still be locked.
    EXPECT_FALSE(mutex.locked()) << "the lock went to nobody";
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ATimeLimitOnTheWaitGivesUpAndTheLockStaysUsable) {
    using namespace asio::experimental::awaitable_operators;
    testing::VirtualClock clock;
    Runtime rt(2, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    std::promise<std::size_t> which;
    auto limited = [&]() -> asio::awaitable<void> {
        // The operator cancels the loser and yields a variant: index 0 if the lock came first, 1
        // if the sleep did.
        auto outcome = co_await (mutex.lock() || core::sleep_for(10s));
        which.set_value(outcome.index());
    };
    asio::co_spawn(rt.executor(), limited, asio::detached);
    auto answer = which.get_future();
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    // Ten steps of 1 s reach the limit, while the lock stays held throughout.
    ASSERT_TRUE(clock.advance_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 1s));
    EXPECT_EQ(answer.get(), 1u) << "the time limit ended the wait";
    // Already settled here, because the operator waits for the cancelled side to finish before it
    // yields.
    EXPECT_EQ(mutex.waiting(), 0u);
    held->release();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, TryLockNeverOvertakesAWaiter) {
    Runtime rt(2, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    std::promise<void> got;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        got.set_value();
        co_await core::sleep_for(0ms);
    };
    asio::co_spawn(rt.executor(), waiter, asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    EXPECT_FALSE(mutex.try_lock());
    // Passes the lock to the queued waiter; the get below returns only once that coroutine has it.
    held->release();
    got.get_future().get();
}

}  // namespace
}  // namespace qorvi::runtime
