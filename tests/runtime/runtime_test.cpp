/*
 * Checks where work runs: blocking calls away from the runtime's workers, coroutines on them, and
 * posted work on the thread that calls the main loop's run(). Results come back through futures or
 * through locals read after the loop ends.
 */
#include "platform/runtime/runtime.hpp"

#include "platform/runtime/main_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qorvi::runtime {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndTheTaskResumesOnOne) {
    Runtime rt(2, 2);
    struct Seen {
        bool blocking_on_worker;
        bool resumed_on_worker;
        int value;
    };
    auto task = [&]() -> asio::awaitable<Seen> {
        // Returns 41 along with the thread check; the 42 expected below shows that the value came
        // back through the await.
        auto work = [&] { return std::pair(rt.on_worker_thread(), 41); };
        auto [on_worker, v] = co_await rt.run_blocking(work);
        co_return Seen{on_worker, rt.on_worker_thread(), v + 1};
    };
    auto seen = asio::co_spawn(rt.executor(), task, asio::use_future).get();
    EXPECT_FALSE(seen.blocking_on_worker);
    EXPECT_TRUE(seen.resumed_on_worker);
    EXPECT_EQ(seen.value, 42);
}

TEST(Runtime, ATaskThatThrowsIsDroppedAndTheRuntimeGoesOn) {
    Runtime rt(2, 1);
    auto bad = []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Makes the lambda a coroutine; without it the throw would happen in the call bad(), on
        // the test's own thread.
        co_return;
    };
    rt.spawn(bad());
    auto good = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(asio::co_spawn(rt.executor(), good, asio::use_future).get(), 7);
}

TEST(QueueMainLoop, RunsPostedWorkInOrderOnItsThreadUntilQuit) {
    QueueMainLoop loop;
    std::vector<int> order;
    std::thread::id ran_on;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) loop.post([&, i] { order.push_back(i); });
        // Posted last, so the five numbers are in before quit ends the loop with 3.
        loop.post([&] {
            ran_on = std::this_thread::get_id();
            EXPECT_TRUE(loop.on_main_thread());
            loop.quit(3);
        });
    });
    EXPECT_EQ(loop.run(), 3);
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qorvi::runtime
