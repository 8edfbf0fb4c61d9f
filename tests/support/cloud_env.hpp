#pragma once
// What the tests against the stand-in cloud share: the proxy environment
// cleared (a proxy set on the machine must not catch loopback calls), a
// port nothing listens on, and an awaitable run to its end on a runtime.

#include "platform/runtime/runtime.hpp"
#include "support/free_port.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <source_location>
#include <string_view>
#include <thread>

namespace qorvi::testing {

inline void clear_proxy_environment() {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
        ::unsetenv(name);
    }
}

/// A loopback port that was just free: a connect to it is refused.
inline std::uint16_t refused_port() { return free_loopback_port(SOCK_STREAM); }

/// Starts `task` on the runtime's workers; the future holds its result.
template <class T>
std::future<T> start(runtime::Runtime& rt, asio::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

/// How long `run` waits in real time. The calls it runs take a fraction of
/// a second alone and a few seconds on a machine at load 50 (the 1 MiB
/// manifests and the downloads over TLS, built with the sanitizers); the
/// bound only turns a task that never ends into a failure that says so,
/// well before the 120 s at which CTest would end the test without a word.
inline constexpr std::chrono::seconds kRunLimit{60};

/// Waits (real time, at most kRunLimit) for the result of a task started
/// with `start`. A task still unfinished then fails the test at the caller's
/// line, under the caller's traces, naming `what` it was waiting for, and
/// ends the process: the task still refers to the caller's objects, so the
/// test cannot go on.
template <class T>
T result_of(std::future<T>& future, std::string_view what,
            std::source_location where = std::source_location::current()) {
    if (future.wait_for(kRunLimit) != std::future_status::ready) {
        // The process ends before the test's own end is printed: the line
        // names it, for an output that shows failures alone.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << what << " (in " << (test ? test->test_suite_name() : "?") << "." << (test ? test->name() : "?")
            << ") was not done within " << kRunLimit.count() << " s of real time; the test process ends here";
        std::fflush(nullptr);
        std::abort();
    }
    return future.get();
}

/// Runs `task` and waits for its result as result_of does.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
    auto future = start(rt, std::move(task));
    return result_of(future, "testing::run: the task started here", where);
}

/// Destroys `rt` on a thread of its own and waits (real time, at most
/// `limit`) for it to go, so that a runtime whose destructor never returns
/// fails the test instead of hanging it. False when it has not gone: it then
/// stays with that thread, which the process cannot take back.
inline bool destroyed_within(std::unique_ptr<runtime::Runtime> rt, std::chrono::seconds limit) {
    auto gone = std::make_shared<std::promise<void>>();
    auto gone_seen = gone->get_future();
    std::thread destroy([rt = rt.release(), gone] {
        delete rt;
        gone->set_value();
    });
    if (gone_seen.wait_for(limit) != std::future_status::ready) {
        destroy.detach();
        return false;
    }
    destroy.join();
    return true;
}

}  // namespace qorvi::testing
