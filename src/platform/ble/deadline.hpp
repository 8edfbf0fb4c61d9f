#pragma once
// Bounds one operation by a deadline of the back end's clock, for the radio
// steps that have a time limit ("connect, waiting at most 15 s").

#include "core/clock.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qorvi::ble {

/// The result of `op`, or nothing when `deadline` passed first. In that case
/// `op` is cancelled, and it has ended by the time this returns, so nothing of
/// it outlives the caller's wait. An exception of `op` other than its
/// cancellation passes through.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                                             core::Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    core::Timer timer(executor, deadline);
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                                                timer.async_wait(asio::experimental::deferred));
    auto [order, error, value, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

}  // namespace qorvi::ble
