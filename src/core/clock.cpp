/*
 * Gives the program one clock that runs on real time or on a virtual time moved by hand, with the
 * state shared by the whole process. In real mode waits go to the system's timers and sleeps. In
 * virtual mode a wait with a future deadline puts an Arm on a table, and advance moves the time,
 * then fires the arms it has reached. A driver reads the table through next_deadline, asks
 * may_jump and moves on. One mutex orders arming, firing and time changes, so a wait cannot slip
 * between a check and an advance.
 */
#include "core/clock.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace qorvi::core {

namespace {
using namespace std::chrono;

// The times are atomic so that Clock::now() needs no lock. Helpers such as arm_locked call it
// while they hold `m`, which is not recursive.
struct VirtualState {
    std::atomic<bool> on{false};
    std::atomic<std::int64_t> steady_ns{0};
    std::atomic<std::int64_t> wall_ns{0};
    /// Guards the time's moves and the table of armed waits.
    std::mutex m;
    /// Blocking waits sleep on this until an advance.
    std::condition_variable advanced;
    /// Signalled on every arm, disarm and advance.
    std::condition_variable changed;
    // Shared with the waiters, who still read `fired` after an arm has left the table.
    std::vector<std::shared_ptr<Timer::Arm>> arms;
    // Rises when a wait is armed or disarmed, on an advance, on the return to real time and when
    // the count of silent peers changes. Two equal readings mean none of these happened between
    // them.
    std::uint64_t generation = 0;
    /// How many peers have said that no answer is coming.
    int silent_peers = 0;
};

VirtualState& state() {
    static VirtualState s;
    return s;
}

std::int64_t real_steady_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Addition overflows only when both operands have the same sign, so the sign of b tells which end
// to stop at.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}
// The maximum means "no deadline" and is mapped by itself, so it stays the maximum whatever the
// tick of the real clock.
steady_clock::time_point to_steady(Clock::time_point t) {
    if (t == Clock::time_point::max()) return steady_clock::time_point::max();
    return steady_clock::time_point(duration_cast<steady_clock::duration>(t.time_since_epoch()));
}

}  // namespace

/// One armed wait. `fire` runs under the clock's lock when an advance
/// reaches the deadline; it must only wake its waiter.
struct Timer::Arm {
    Clock::time_point deadline;
    WaitKind kind = WaitKind::timer;
    // When the wait would have ended had real time run from its arming; may_jump holds waits of
    // the other kinds back until then.
    steady_clock::time_point real_due;
    std::function<void()> fire;
    // Set by fire_due_locked alone, which is how a waiter tells a reached deadline from a cancel.
    bool fired = false;
    // Whether the arm is still on the table, so that disarming it twice does nothing.
    bool listed = false;
};

namespace {

using Arm = Timer::Arm;

/// Lists a new wait for `deadline`; the caller holds the clock's lock.
std::shared_ptr<Arm> arm_locked(VirtualState& s, Clock::time_point deadline, WaitKind kind,
                                std::function<void()> fire) {
    auto arm = std::make_shared<Arm>();
    arm->deadline = deadline;
    arm->kind = kind;
    const auto left = deadline - Clock::now();
    // A wait of 30 virtual seconds is due 30 real seconds from now. The bound of a hundred years
    // keeps the sum from overflowing; longer waits never come due in real time.
    arm->real_due = left > steady_clock::duration::zero() && left < hours(24 * 365 * 100)
                        ? steady_clock::now() + duration_cast<steady_clock::duration>(left)
                        : steady_clock::time_point::max();
    arm->fire = std::move(fire);
    arm->listed = true;
    s.arms.push_back(arm);
    ++s.generation;
    s.changed.notify_all();
    return arm;
}

/// Takes a wait off the table (the caller holds the clock's lock).
void disarm_locked(VirtualState& s, const std::shared_ptr<Arm>& arm) {
    if (!arm || !arm->listed) return;
    arm->listed = false;
    std::erase(s.arms, arm);
    ++s.generation;
    s.changed.notify_all();
}

/// Fires and drops every wait whose deadline has come (the caller holds the
/// clock's lock); every one when `all`.
void fire_due_locked(VirtualState& s, bool all) {
    const auto now = Clock::now();
    std::erase_if(s.arms, [&](const std::shared_ptr<Arm>& arm) {
        if (!all && arm->deadline > now) return false;
        arm->fired = true;
        arm->listed = false;
        // Called in the middle of the erase with the lock held: a callback that armed or disarmed
        // a wait would lock the mutex again and deadlock.
        if (arm->fire) arm->fire();
        return true;
    });
}

}  // namespace

Clock::time_point Clock::now() noexcept {
    auto& s = state();
    const std::int64_t ns =
        s.on.load(std::memory_order_acquire) ? s.steady_ns.load(std::memory_order_acquire) : real_steady_ns();
    return time_point(duration(ns));
}

// ---- Timer ----

Timer::Timer(const asio::any_io_executor& executor) : inner_(executor) {}
Timer::Timer(const asio::any_io_executor& executor, Clock::time_point expiry) : inner_(executor), expiry_(expiry) {}
Timer::Timer(asio::io_context& context) : inner_(context) {}

Timer::~Timer() { cancel(); }

// Moving the expiry ends a wait in progress as cancelled, so the new time applies only to waits
// started afterwards.
void Timer::expires_at(Clock::time_point t) {
    cancel();
    expiry_ = t;
}

void Timer::expires_after(Clock::duration d) { expires_at(deadline_after(d)); }

// The arm leaves the table unfired before the inner timer is cancelled, so finish_wait reports a
// cancel and not a deadline.
void Timer::cancel() {
    auto& s = state();
    std::lock_guard lock(s.m);
    disarm_locked(s, armed_);
    armed_.reset();
    inner_.cancel();
}

// The lock is held until `wait` has started the inner wait. Otherwise an advance could cancel the
// inner timer before anything waited on it, and the wake-up would be lost. `wait` must therefore
// not call clock functions that lock. A null arm tells it that the inner timer's own result
// counts.
void Timer::start_wait(const std::function<void(asio::steady_timer&, std::shared_ptr<Arm>)>& wait) {
    auto& s = state();
    std::lock_guard lock(s.m);
    disarm_locked(s, armed_);
    armed_.reset();
    if (!s.on.load(std::memory_order_acquire)) {
        inner_.expires_at(to_steady(expiry_));
        return wait(inner_, nullptr);
    }
    if (Clock::now() >= expiry_) {
        // Due already: the inner timer completes at once.
        inner_.expires_at(steady_clock::time_point::min());
        return wait(inner_, nullptr);
    }
    // The inner timer never expires by itself; the advance that reaches the
    // deadline cancels it, and the wait reads that as the deadline.
    inner_.expires_at(steady_clock::time_point::max());
    // A wait without a deadline is not listed, so next_deadline never offers it as a target; only
    // a cancel ends it.
    if (expiry_ != Clock::time_point::max()) {
        // The bare pointer holds because the destructor takes the arm off the table, under the
        // lock, before inner_ is destroyed.
        armed_ = arm_locked(s, expiry_, kind_, [inner = &inner_] { inner->cancel(); });
    }
    wait(inner_, armed_);
}

// True turns the inner timer's cancellation into a reached deadline; false leaves its result as it
// is.
bool Timer::finish_wait(const std::shared_ptr<Arm>& arm) {
    if (!arm) return false;
    auto& s = state();
    std::lock_guard lock(s.m);
    disarm_locked(s, arm);
    return arm->fired;
}

// ---- ArmedDeadline ----

ArmedDeadline::ArmedDeadline(Clock::time_point deadline, std::function<void()> wake, WaitKind kind)
    : deadline_(deadline) {
    auto& s = state();
    std::lock_guard lock(s.m);
    // In real time, without a deadline or past it, nothing is armed and `wake` is never called, so
    // the waiter has to go by slice().
    if (s.on.load(std::memory_order_acquire) && deadline != Clock::time_point::max() && Clock::now() < deadline)
        arm_ = arm_locked(s, deadline, kind, std::move(wake));
}

ArmedDeadline::~ArmedDeadline() {
    auto& s = state();
    std::lock_guard lock(s.m);
    disarm_locked(s, arm_);
}

// How long a blocking waiter may sleep before it looks again. With 90 real minutes left it gets
// one hour, then the remaining 30 minutes. In virtual time the answer is 50 ms even past the
// deadline, so the waiter must check that itself.
Clock::duration ArmedDeadline::slice() const {
    if (state().on.load(std::memory_order_acquire)) return milliseconds(50);
    const auto now = Clock::now();
    return deadline_ > now ? std::min<Clock::duration>(deadline_ - now, hours(1)) : Clock::duration::zero();
}

Clock::time_point deadline_after(std::uint64_t ms) {
    // The most milliseconds that fit in 64-bit nanoseconds, 9223372036854 or about 292 years. A
    // longer wait becomes "no deadline" instead of overflowing.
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
    if (Clock::now() >= t) return;
    // The advance that reaches t notifies `advanced` under this same lock,
    // and so does the switch back to real time: no wake-up can be missed.
    std::shared_ptr<Arm> arm;
    // The callback is empty because `advanced` does the waking; the arm only makes this deadline
    // visible to the driver.
    if (t != Clock::time_point::max()) arm = arm_locked(s, t, WaitKind::timer, {});
    s.advanced.wait(lock, [&] { return !s.on.load() || Clock::now() >= t; });
    disarm_locked(s, arm);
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
        // Plain division would round -1 ns up to 0. Here -1 ns gives -1 ms, and -1500000 ns gives
        // -(2499999 / 1000000) = -2 ms.
        return ns >= 0 ? ns / 1'000'000 : -((-ns + 999'999) / 1'000'000);
    }
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace virtual_time {

// Virtual time starts from the current real reading, so deadlines computed earlier still compare
// correctly. `on` is stored last, with release order, so a thread that sees it set also sees both
// start times.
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
        // Whatever still waits ends as if its time had come.
        fire_due_locked(s, true);
        s.on.store(false, std::memory_order_release);
        ++s.generation;
    }
    s.advanced.notify_all();
    s.changed.notify_all();
}

bool enabled() { return state().on.load(); }

// The time moves before anything fires, so a woken waiter already reads the new time. With waits
// at 10 and 20 ms, a step of 30 fires both in table order, and both see 30.
void advance(Clock::duration d) {
    auto& s = state();
    {
        std::lock_guard lock(s.m);
        s.steady_ns.store(saturating_add(s.steady_ns.load(), d.count()));
        s.wall_ns.store(saturating_add(s.wall_ns.load(), d.count()));
        fire_due_locked(s, false);
        ++s.generation;
    }
    s.advanced.notify_all();
    s.changed.notify_all();
}

std::size_t armed() {
    auto& s = state();
    std::lock_guard lock(s.m);
    return s.arms.size();
}

// The limit is real time, since virtual time may be standing still; false means it ran out with
// fewer than n waits listed.
bool wait_armed(std::size_t n, std::chrono::steady_clock::duration real_limit) {
    auto& s = state();
    std::unique_lock lock(s.m);
    return s.changed.wait_for(lock, real_limit, [&] { return s.arms.size() >= n; });
}

// Of several waits with the same earliest deadline, the one listed first supplies the kind and the
// real due time.
std::optional<NextDeadline> next_deadline() {
    auto& s = state();
    std::lock_guard lock(s.m);
    auto first = std::ranges::min_element(s.arms, {}, [](const std::shared_ptr<Arm>& a) { return a->deadline; });
    if (first == s.arms.end()) return std::nullopt;
    return NextDeadline{(*first)->deadline, (*first)->kind, (*first)->real_due};
}

// A plain timer depends on time alone and can be skipped at once. Any other kind might still be
// ended by an answer, so it needs its real due time to pass or a peer to have declared silence.
bool may_jump(const NextDeadline& next) {
    if (next.kind == WaitKind::timer || std::chrono::steady_clock::now() >= next.real_due) return true;
    auto& s = state();
    std::lock_guard lock(s.m);
    return s.silent_peers > 0;
}

// Counted, not flagged, so overlapping declarations hold until the last is destroyed.
NoAnswerComing::NoAnswerComing() {
    auto& s = state();
    {
        std::lock_guard lock(s.m);
        ++s.silent_peers;
        ++s.generation;
    }
    s.changed.notify_all();
}

NoAnswerComing::~NoAnswerComing() {
    auto& s = state();
    {
        std::lock_guard lock(s.m);
        --s.silent_peers;
        ++s.generation;
    }
    s.changed.notify_all();
}

// Moves exactly onto the earliest deadline without asking may_jump, which is left to the caller.
// False means that nothing is armed or the deadline has already come.
bool advance_to_next() {
    auto next = next_deadline();
    if (!next) return false;
    const auto now = Clock::now();
    if (next->at <= now) return false;
    advance(next->at - now);
    return true;
}

std::uint64_t generation() {
    auto& s = state();
    std::lock_guard lock(s.m);
    return s.generation;
}

// Only the wall time changes. Deadlines follow the steady time, so no wait fires and nobody needs
// waking.
void set_wall_ms(std::int64_t ms) {
    auto& s = state();
    std::lock_guard lock(s.m);
    s.wall_ns.store(ms * 1'000'000);
}

}  // namespace virtual_time

}  // namespace qorvi::core
