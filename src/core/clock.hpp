#pragma once
// The one clock of the back end. Every wait, every deadline and every reading
// of the wall clock goes through it, so that tests can run in virtual time:
// a 15 s wait then passes in milliseconds of real time, driven by advance().
//
// Real time is the default. Virtual time is switched on by tests only
// (qorvi::core::virtual_time); while it is on, both the steady clock and the
// wall clock stand still until advanced.

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>

namespace qorvi::core {

/// Steady clock for waits and deadlines.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

/// How long the timer machinery really sleeps before it looks at the clock
/// again: the time left in real time, and at most a millisecond in virtual
/// time so that an advance is noticed at once.
struct ClockWaitTraits {
    static Clock::duration to_wait_duration(const Clock::duration& d);
    static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;
using Milliseconds = std::chrono::milliseconds;

/// now + ms; a span too large for the clock gives the farthest time point
/// instead of overflowing.
Clock::time_point deadline_after(std::uint64_t ms);
Clock::time_point deadline_after(Clock::duration d);

/// Suspends the calling task for `d` (or until `t`).
asio::awaitable<void> sleep_for(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);
/// Blocks the calling thread (blocking-pool work only) for `d` (or until `t`).
void block_for(Clock::duration d);
void block_until(Clock::time_point t);

/// The wall clock, in milliseconds since the Unix epoch (negative before 1970).
std::int64_t wall_now_ms();
/// The wall clock with nanoseconds.
std::chrono::system_clock::time_point wall_now();

namespace virtual_time {
/// Switches to virtual time: the steady clock starts where the real one is,
/// the wall clock at `wall_start_ms`.
void enable(std::int64_t wall_start_ms);
/// Back to real time.
void disable();
bool enabled();
/// Moves both clocks forward and wakes every waiter whose time has come.
void advance(Clock::duration d);
/// Sets the wall clock (also backwards, also before 1970); the steady clock
/// does not move.
void set_wall_ms(std::int64_t ms);
}  // namespace virtual_time

}  // namespace qorvi::core
