#pragma once
// The one clock of the back end. Every wait, every deadline and every reading
// of the wall clock goes through it, so that tests can run in virtual time:
// a 15 s wait then passes in milliseconds of real time, driven by advance().
//
// Real time is the default. Virtual time is switched on by tests only
// (qorvi::core::virtual_time); while it is on, both the steady clock and the
// wall clock stand still until advanced.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/compose.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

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

/// What an armed wait is waiting for. A virtual-time driver may jump to a
/// timer's deadline at once; a limit that guards real I/O (a socket reply)
/// is reached only once as much real time has passed, so virtual time never
/// runs ahead of a real peer.
enum class WaitKind { timer, io_guard };

/// A timer on the back end's clock for Asio tasks: expires_at / expires_after,
/// async_wait (success when the deadline comes, operation_aborted when
/// cancelled) and cancel, as Asio's own timers. In real time it is a steady
/// timer. In virtual time a wait is armed with the clock until an advance
/// reaches its deadline and wakes it: nothing polls.
class Timer {
public:
    explicit Timer(const asio::any_io_executor& executor);
    Timer(const asio::any_io_executor& executor, Clock::time_point expiry);
    explicit Timer(asio::io_context& context);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    /// Sets the deadline; a wait in progress is cancelled.
    void expires_at(Clock::time_point t);
    void expires_after(Clock::duration d);
    Clock::time_point expiry() const { return expiry_; }
    /// Marks the timer's waits as the limit of real I/O.
    void guard_io() { kind_ = WaitKind::io_guard; }
    /// Cancels a wait in progress (it ends with operation_aborted). Safe from
    /// another thread while the owner waits, as long as the two are
    /// serialised (the mailbox holds its lock for both).
    void cancel();

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_compose<Token, void(std::error_code)>(WaitOp{this, nullptr, false}, token, inner_);
    }

    /// One armed wait, shared between the timer and the clock's table.
    struct Arm;

private:
    struct WaitOp {
        Timer* timer;
        std::shared_ptr<Arm> arm;
        bool started;
        template <class Self>
        void operator()(Self& self, std::error_code ec = {}) {
            if (!started) {
                started = true;
                // The arm is kept before `self` (which holds this operation)
                // moves into the inner wait.
                timer->start_wait([&](asio::steady_timer& inner, std::shared_ptr<Arm> armed) {
                    arm = std::move(armed);
                    inner.async_wait(std::move(self));
                });
                return;
            }
            if (Timer::finish_wait(arm)) ec = {};
            self.complete(ec);
        }
    };

    /// Arms the inner timer for the deadline and starts `wait` on it with the
    /// arm (none in real time), both under the clock's lock.
    void start_wait(const std::function<void(asio::steady_timer&, std::shared_ptr<Arm>)>& wait);
    /// Takes the arm off the table; answers whether the clock fired it.
    static bool finish_wait(const std::shared_ptr<Arm>& arm);

    asio::steady_timer inner_;
    Clock::time_point expiry_ = Clock::time_point::max();
    WaitKind kind_ = WaitKind::timer;
    std::shared_ptr<Arm> armed_;
};

/// A deadline that a blocking wait on a condition variable of its own
/// watches: armed with the clock for the life of the object; in virtual time
/// `wake` is called (under the clock's lock: it must only notify) when an
/// advance reaches it.
class ArmedDeadline {
public:
    ArmedDeadline(Clock::time_point deadline, std::function<void()> wake, WaitKind kind = WaitKind::timer);
    ArmedDeadline(const ArmedDeadline&) = delete;
    ArmedDeadline& operator=(const ArmedDeadline&) = delete;
    ~ArmedDeadline();
    /// How long a blocking wait may sleep before it looks again: the time
    /// left in real time; in virtual time a coarse safety slice, since the
    /// wake comes from the advance.
    Clock::duration slice() const;

private:
    Clock::time_point deadline_;
    std::shared_ptr<Timer::Arm> arm_;
};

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
/// How many waits are armed now (timers, blocking waits and I/O limits with
/// a deadline; a wait without one is not counted).
std::size_t armed();
/// Blocks until at least `n` waits are armed or `real_limit` of real time
/// has passed; answers whether they were.
bool wait_armed(std::size_t n, std::chrono::steady_clock::duration real_limit);
/// The earliest armed deadline and its kind, if any.
struct NextDeadline {
    Clock::time_point at;
    WaitKind kind;
    /// For an I/O limit: the real time at which as much real time has passed
    /// as the limit allowed.
    std::chrono::steady_clock::time_point real_due;
};
std::optional<NextDeadline> next_deadline();
/// Whether a driver may move virtual time to `next` now: a timer at once, a
/// limit guarding real I/O once as much real time has passed, or at once
/// while a peer has said that no answer is coming.
bool may_jump(const NextDeadline& next);
/// Held by a peer in the same process (a stand-in scripted to stay silent)
/// for as long as it will answer nothing: a limit guarding real I/O can then
/// only end in its time-out, so virtual time may jump to it.
class NoAnswerComing {
public:
    NoAnswerComing();
    NoAnswerComing(const NoAnswerComing&) = delete;
    NoAnswerComing& operator=(const NoAnswerComing&) = delete;
    ~NoAnswerComing();
};
/// Moves virtual time to the earliest armed deadline (nothing when none is
/// armed or it has passed); answers whether it moved.
bool advance_to_next();
/// A number that changes with every arm, disarm and advance: a driver that
/// sees it stand still knows the back end did not touch the clock.
std::uint64_t generation();
/// Sets the wall clock (also backwards, also before 1970); the steady clock
/// does not move.
void set_wall_ms(std::int64_t ms);
}  // namespace virtual_time

}  // namespace qorvi::core
