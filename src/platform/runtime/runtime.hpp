#pragma once
// The asynchronous runtime that command tasks run on: an Asio io_context
// served by a pool of worker threads, and a separate pool for blocking work
// (serial ports, flashing, mDNS browsing, the fixed waits of the radio code),
// so that blocking never starves the workers.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorvi::runtime {

class Runtime {
public:
    /// `workers` threads run tasks; `blocking` threads run blocking work.
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking = 8);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    /// Stops the workers and joins every thread; unfinished tasks are dropped.
    ~Runtime();

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& io() { return io_; }

    /// Starts `task` on the workers; nothing awaits it. An exception that
    /// escapes the task is logged and otherwise dropped.
    void spawn(asio::awaitable<void> task);

    /// Runs `fn` on the blocking pool; the awaiting task resumes on its own
    /// executor with the result.
    template <class F>
    auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

    /// True on one of this runtime's worker threads.
    bool on_worker_thread() const;

    static unsigned default_workers();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

template <class F>
auto Runtime::run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The blocking pool runs the function; the result comes back through a
    // coroutine spawned on the pool and awaited from the caller's executor.
    auto on_pool = [fn = std::move(fn)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
        } else {
            co_return fn();
        }
    };
    co_return co_await asio::co_spawn(blocking_.get_executor(), on_pool, asio::use_awaitable);
}

}  // namespace qorvi::runtime
