#include "core/clock.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace qorvi::core {

namespace {
using namespace std::chrono;

struct VirtualState {
    std::atomic<bool> on{false};
    std::atomic<std::int64_t> steady_ns{0};
    std::atomic<std::int64_t> wall_ns{0};
    std::mutex m;
    std::condition_variable advanced;
};

VirtualState& state() {
    static VirtualState s;
    return s;
}

std::int64_t real_steady_ns() {
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}
}  // namespace

Clock::time_point Clock::now() noexcept {
    auto& s = state();
    const std::int64_t ns = s.on.load(std::memory_order_acquire) ? s.steady_ns.load(std::memory_order_acquire)
                                                                 : real_steady_ns();
    return time_point(duration(ns));
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
    if (state().on.load(std::memory_order_acquire)) return std::min<Clock::duration>(d, milliseconds(1));
    return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
    const auto now = Clock::now();
    if (t <= now) return Clock::duration::zero();
    // t - now cannot overflow: both are non-negative counts.
    return to_wait_duration(t - now);
}

Clock::time_point deadline_after(std::uint64_t ms) {
    constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (ms > max_ms) return Clock::time_point::max();
    return deadline_after(milliseconds(static_cast<std::int64_t>(ms)));
}

Clock::time_point deadline_after(Clock::duration d) {
    return Clock::time_point(Clock::duration(saturating_add(Clock::now().time_since_epoch().count(), d.count())));
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(deadline_after(d)); }

void block_for(Clock::duration d) { block_until(deadline_after(d)); }

void block_until(Clock::time_point t) {
    auto& s = state();
    if (!s.on.load(std::memory_order_acquire)) {
        const auto now = Clock::now();
        if (t > now) std::this_thread::sleep_for(t - now);
        return;
    }
    std::unique_lock lock(s.m);
    // Waking once a millisecond keeps a switch back to real time from leaving
    // a thread asleep forever.
    while (s.on.load() && Clock::now() < t) s.advanced.wait_for(lock, milliseconds(1));
}

std::chrono::system_clock::time_point wall_now() {
    auto& s = state();
    if (s.on.load(std::memory_order_acquire)) {
        return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(s.wall_ns.load())));
    }
    return system_clock::now();
}

std::int64_t wall_now_ms() {
    auto& s = state();
    if (s.on.load(std::memory_order_acquire)) {
        // Round towards minus infinity so that times before 1970 read right.
        const std::int64_t ns = s.wall_ns.load();
        return ns >= 0 ? ns / 1'000'000 : -((-ns + 999'999) / 1'000'000);
    }
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace virtual_time {

void enable(std::int64_t wall_start_ms) {
    auto& s = state();
    std::lock_guard lock(s.m);
    s.steady_ns.store(real_steady_ns());
    s.wall_ns.store(wall_start_ms * 1'000'000);
    s.on.store(true, std::memory_order_release);
}

void disable() {
    auto& s = state();
    {
        std::lock_guard lock(s.m);
        s.on.store(false, std::memory_order_release);
    }
    s.advanced.notify_all();
}

bool enabled() { return state().on.load(); }

void advance(Clock::duration d) {
    auto& s = state();
    {
        std::lock_guard lock(s.m);
        s.steady_ns.store(saturating_add(s.steady_ns.load(), d.count()));
        s.wall_ns.store(saturating_add(s.wall_ns.load(), d.count()));
    }
    s.advanced.notify_all();
}

void set_wall_ms(std::int64_t ms) {
    auto& s = state();
    std::lock_guard lock(s.m);
    s.wall_ns.store(ms * 1'000'000);
}

}  // namespace virtual_time

}  // namespace qorvi::core
