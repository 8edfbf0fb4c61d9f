#pragma once

#include "core/at_rest.hpp"
#include "core/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace qorvi::testing {

/// How long a wait of the test in real time may take for the back end to get
/// somewhere (arm a wait, come to rest): a fraction of a second alone, and a
/// few seconds on a machine at load 40 with the sanitizers. The bound only
/// turns a back end that never gets there into a failure that says which
/// wait it was.
inline constexpr std::chrono::seconds kRealLimit{60};

/// Virtual time for the life of the object: the back end's clocks stand still
/// until advance() moves them, so a test runs a 15 s wait in milliseconds.
class VirtualClock {
public:
    /// The wall clock starts at `wall_start_ms` (default: 2026-01-01T00:00:00Z).
    explicit VirtualClock(std::int64_t wall_start_ms = 1'767'225'600'000) { core::virtual_time::enable(wall_start_ms); }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;
    ~VirtualClock() { core::virtual_time::disable(); }

    void advance(std::chrono::milliseconds ms) { core::virtual_time::advance(ms); }
    void advance(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void set_wall_ms(std::int64_t ms) { core::virtual_time::set_wall_ms(ms); }

    /// How many of the back end's waits are armed now.
    std::size_t armed() const { return core::virtual_time::armed(); }
    /// Blocks until `n` waits are armed; fails the test at the caller's line
    /// (with the count it saw) when they are not within kRealLimit.
    void wait_armed(std::size_t n, std::source_location where = std::source_location::current()) {
        if (!core::virtual_time::wait_armed(n, kRealLimit))
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "the back end armed " << armed() << " of " << n << " waits within " << kRealLimit.count()
                << " s of real time";
    }
    /// How long from now until the earliest armed deadline falls due; none
    /// when nothing is armed. After an advance it shows, without a wait, that
    /// a limit has not fired early (advancing fires every due wait at once).
    std::optional<core::Clock::duration> next_due_in() const {
        auto next = core::virtual_time::next_deadline();
        if (!next) return std::nullopt;
        return next->at - core::Clock::now();
    }
    /// Blocks until the earliest armed deadline falls exactly `d` from now:
    /// the back end has started that wait. Fails the test at the caller's
    /// line (with what it saw) when that does not happen within kRealLimit.
    bool wait_due_in(core::Clock::duration d, std::source_location where = std::source_location::current()) {
        return wait_due_between(d, d, where).has_value();
    }
    /// Blocks until exactly `n` waits are armed and the earliest falls `d`
    /// from now. With the count, a wait that the back end is re-arming, and
    /// so is missing for a moment, cannot pass for one that has moved on.
    /// Fails the test at the caller's line (with what it saw) after kRealLimit.
    bool wait_due_in(core::Clock::duration d, std::size_t n,
                     std::source_location where = std::source_location::current()) {
        const auto give_up = std::chrono::steady_clock::now() + kRealLimit;
        for (;;) {
            const auto due = next_due_in();
            const std::size_t now_armed = armed();
            if (due == d && now_armed == n) return true;
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                    << "no " << n << " waits with the earliest " << d.count() << " ns off were armed within "
                    << kRealLimit.count() << " s of real time; last seen: " << now_armed << " armed, the earliest "
                    << (due ? std::to_string(due->count()) + " ns" : "none") << " off";
                return false;
            }
            core::virtual_time::wait_armed(now_armed + 1, std::chrono::milliseconds(1));
        }
    }
    /// Blocks until the earliest armed deadline falls between `low` and
    /// `high` from now, and answers how far off it is: for a wait that may
    /// have been armed just before the test's last step of virtual time.
    std::optional<core::Clock::duration> wait_due_between(
        core::Clock::duration low, core::Clock::duration high,
        std::source_location where = std::source_location::current()) {
        const auto give_up = std::chrono::steady_clock::now() + kRealLimit;
        for (;;) {
            const auto due = next_due_in();
            if (due && *due >= low && *due <= high) return due;
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                    << "no wait of " << low.count() << "–" << high.count() << " ns was armed within "
                    << kRealLimit.count() << " s of real time; the earliest is "
                    << (due ? std::to_string(due->count()) + " ns off" : "none");
                return std::nullopt;
            }
            // Woken by the next wait armed (or after a millisecond).
            core::virtual_time::wait_armed(armed() + 1, std::chrono::milliseconds(1));
        }
    }
    /// Blocks until the process is at rest (see core/at_rest.hpp): every byte a
    /// peer in it has sent has been taken, and every wait the back end will
    /// arm on it is armed, so that a limit that each byte of I/O re-arms
    /// counts from the last byte. Fails the test at the caller's line (with
    /// the threads still busy) when that does not happen within kRealLimit.
    bool wait_at_rest(std::source_location where = std::source_location::current()) {
        const auto give_up = std::chrono::steady_clock::now() + kRealLimit;
        auto pause = std::chrono::microseconds(100);
        std::string busy;
        for (;;) {
            if (rest_.look(&busy)) return true;
            if (std::chrono::steady_clock::now() >= give_up) break;
            // All asleep: at once again, to compare. Else a moment for the
            // busy threads, cut short when one arms a wait (the back end's
            // usual last act of a step), and longer each time up to 2 ms: on
            // a loaded machine the processor this thread gives up is theirs.
            if (rest_.all_asleep_at_last_look()) continue;
            core::virtual_time::wait_armed(armed() + 1, pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "the process did not come to rest within " << kRealLimit.count()
            << " s of real time; busy at the last look: " << busy;
        return false;
    }
    /// Whether a driver may jump to the earliest armed deadline now (a limit
    /// on real I/O only while its peer has said that no answer is coming).
    bool may_jump() const {
        auto next = core::virtual_time::next_deadline();
        return next && core::virtual_time::may_jump(*next);
    }
    /// Blocks until a driver may jump to the earliest armed deadline: for a
    /// limit on real I/O, until its peer has said that no answer is coming
    /// (a stand-in's connection thread may start late). Fails the test at the
    /// caller's line after kRealLimit.
    void wait_may_jump(std::source_location where = std::source_location::current()) {
        const auto give_up = std::chrono::steady_clock::now() + kRealLimit;
        while (!may_jump()) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                    << "the earliest deadline could not be jumped to within " << kRealLimit.count()
                    << " s of real time";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    /// Steps over a silence limit that the back end has armed `limit` from
    /// now on real I/O: to a millisecond before it, where it must still be
    /// pending, then onto it. The process is at rest first: no byte still
    /// on its way re-arms the limit once the test has stepped.
    void cross_silence_limit(std::chrono::milliseconds limit,
                             std::source_location where = std::source_location::current()) {
        ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "cross_silence_limit");
        if (!wait_at_rest(where)) return;
        ASSERT_EQ(next_due_in(), limit);
        EXPECT_TRUE(may_jump());
        advance(limit - std::chrono::milliseconds(1));
        EXPECT_EQ(next_due_in(), std::chrono::milliseconds(1));
        advance(std::chrono::milliseconds(1));
    }
    /// Moves to the earliest armed deadline; answers whether there was one.
    bool advance_to_next() { return core::virtual_time::advance_to_next(); }

    /// Moves virtual time on until `done()` holds, and only while the process
    /// is at rest: however long a busy machine makes the back end take over
    /// what the last step set off, the clock waits for it. Each move goes to
    /// the earliest armed deadline, or `step` on where that is farther; with
    /// nothing armed the back end waits on no time, so time stands still. The
    /// moves short of a deadline wake nobody, so between two deadlines the
    /// process is not looked at again unless a wait was armed or disarmed or
    /// another thread has used a processor meanwhile (something outside the
    /// process spoke, a real timer ran out). A limit guarding real I/O is
    /// reached only once as much real time has passed, so a real peer is
    /// never outrun, unless the peer has said that no answer is coming
    /// (core::virtual_time::NoAnswerComing). Answers whether `done()` held
    /// within `max_steps` moves; fails the test at the caller's line when the
    /// process does not come to rest, or nothing can be moved to and
    /// `done()` does not hold, for kRealLimit.
    template <class Done>
    bool advance_until(Done done, std::chrono::milliseconds step, int max_steps = 10'000,
                       std::source_location where = std::source_location::current()) {
        const auto most = std::chrono::duration_cast<core::Clock::duration>(step);
        auto stuck_since = std::chrono::steady_clock::now();
        for (int moves = 0; moves < max_steps;) {
            if (done()) return true;
            if (!wait_at_rest(where)) return false;
            if (done()) return true;
            const auto next = core::virtual_time::next_deadline();
            if (next && core::virtual_time::may_jump(*next)) {
                for (;;) {
                    const auto left = next->at - core::Clock::now();
                    const auto before = core::virtual_time::generation();
                    core::virtual_time::advance(std::clamp(left, core::Clock::duration::zero(), most));
                    ++moves;
                    // At the deadline (whoever waited for it is woken), or
                    // the back end touched the clock, or a thread ran.
                    if (left <= most || moves >= max_steps || done()) break;
                    if (core::virtual_time::generation() != before + 1 || !rest_.none_ran_since_rest()) break;
                }
                stuck_since = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - stuck_since >= kRealLimit) {
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                    << (next ? "the earliest armed wait, a limit on real I/O, could not be reached"
                             : "nothing was armed")
                    << " and the condition did not hold for " << kRealLimit.count() << " s of real time";
                return false;
            }
            // Woken by the next wait armed (or after a millisecond).
            core::virtual_time::wait_armed(armed() + 1, std::chrono::milliseconds(1));
        }
        return done();
    }

private:
    core::virtual_time::RestWatch rest_;
};

template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

/// Moves virtual time on (see VirtualClock::advance_until) until the future
/// holds its value; throws when it has none after 10 000 steps.
template <class T>
T finish(std::future<T>& f, VirtualClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(10),
         std::source_location where = std::source_location::current()) {
    clock.advance_until([&] { return ready(f); }, step, 10'000, where);
    if (!ready(f))
        throw std::runtime_error(
            fmt::format("the call finished at {}:{} had no answer after 10 000 steps of virtual time",
                        where.file_name(), where.line()));
    return f.get();
}

}  // namespace qorvi::testing
