#pragma once
// What the tests against the stand-in cloud share: the proxy environment
// cleared (a proxy set on the machine must not catch loopback calls), a
// port nothing listens on, and an awaitable run to its end on a runtime.

#include "platform/runtime/runtime.hpp"
#include "support/free_port.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>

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

/// Runs `task` and waits (real time, at most 10 s) for its result.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
    auto future = start(rt, std::move(task));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    return future.get();
}

}  // namespace qorvi::testing
