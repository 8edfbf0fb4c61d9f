#pragma once

#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qorvi::testing {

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
    /// Blocks until `n` waits are armed; fails the test (with the count it
    /// saw) when they are not within a generous bound of real time.
    void wait_armed(std::size_t n) {
        if (!core::virtual_time::wait_armed(n, std::chrono::seconds(20)))
            ADD_FAILURE() << "the back end armed " << armed() << " of " << n << " waits within 20 s of real time";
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
    /// the back end has started that wait. Fails the test (with what it saw)
    /// when that does not happen within a generous bound of real time.
    bool wait_due_in(core::Clock::duration d) { return wait_due_between(d, d).has_value(); }
    /// Blocks until exactly `n` waits are armed and the earliest falls `d`
    /// from now. With the count, a wait that the back end is re-arming, and
    /// so is missing for a moment, cannot pass for one that has moved on.
    /// Fails the test (with what it saw) after a generous bound of real time.
    bool wait_due_in(core::Clock::duration d, std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto due = next_due_in();
            const std::size_t now_armed = armed();
            if (due == d && now_armed == n) return true;
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "no " << n << " waits with the earliest " << d.count()
                              << " ns off were armed within 60 s of real time; last seen: " << now_armed
                              << " armed, the earliest " << (due ? std::to_string(due->count()) + " ns" : "none")
                              << " off";
                return false;
            }
            core::virtual_time::wait_armed(now_armed + 1, std::chrono::milliseconds(1));
        }
    }
    /// Blocks until the earliest armed deadline falls between `low` and
    /// `high` from now, and answers how far off it is: for a wait that may
    /// have been armed just before the test's last step of virtual time.
    std::optional<core::Clock::duration> wait_due_between(core::Clock::duration low, core::Clock::duration high) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto due = next_due_in();
            if (due && *due >= low && *due <= high) return due;
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "no wait of " << low.count() << "–" << high.count()
                              << " ns was armed within 20 s of real time";
                return std::nullopt;
            }
            // Woken by the next wait armed (or after a millisecond).
            core::virtual_time::wait_armed(armed() + 1, std::chrono::milliseconds(1));
        }
    }
    /// Blocks until the back end has left the clock alone (no wait armed,
    /// disarmed or moved, no peer falling silent or speaking) for `quiet` of
    /// real time: a limit that each byte of I/O re-arms then counts from the
    /// last byte. Fails the test when that does not happen within 20 s.
    void wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto seen = core::virtual_time::generation();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < quiet) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "the back end kept touching the clock for 20 s of real time";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (const auto now = core::virtual_time::generation(); now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            }
        }
    }
    /// Whether a driver may jump to the earliest armed deadline now (a limit
    /// on real I/O only while its peer has said that no answer is coming).
    bool may_jump() const {
        auto next = core::virtual_time::next_deadline();
        return next && core::virtual_time::may_jump(*next);
    }
    /// Blocks until a driver may jump to the earliest armed deadline: for a
    /// limit on real I/O, until its peer has said that no answer is coming
    /// (a stand-in's connection thread may start late). Fails the test after
    /// a generous bound of real time.
    void wait_may_jump() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!may_jump()) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "the earliest deadline could not be jumped to within 60 s of real time";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    /// Steps over a silence limit that the back end has armed `limit` from
    /// now on real I/O: to a millisecond before it, where it must still be
    /// pending, then onto it.
    void cross_silence_limit(std::chrono::milliseconds limit) {
        ASSERT_EQ(next_due_in(), limit);
        EXPECT_TRUE(may_jump());
        advance(limit - std::chrono::milliseconds(1));
        EXPECT_EQ(next_due_in(), std::chrono::milliseconds(1));
        advance(std::chrono::milliseconds(1));
    }
    /// Moves to the earliest armed deadline; answers whether there was one.
    bool advance_to_next() { return core::virtual_time::advance_to_next(); }

    /// Moves virtual time on, one armed deadline at a time, until `done()`
    /// holds; answers whether it did within `max_steps`. A limit guarding
    /// real I/O is reached only once as much real time has passed, so a real
    /// peer is never outrun, unless the peer has said that no answer is
    /// coming (core::virtual_time::NoAnswerComing). `step` caps each move, for waits armed at a
    /// moment the test cannot see exactly.
    template <class Done>
    bool advance_until(Done done, std::chrono::milliseconds step, int max_steps = 10'000) {
        for (int i = 0; i < max_steps; ++i) {
            if (done()) return true;
            // Give the back end the moment it needs to arm its next wait.
            core::virtual_time::wait_armed(1, std::chrono::milliseconds(2));
            if (done()) return true;
            auto next = core::virtual_time::next_deadline();
            auto by = std::chrono::duration_cast<core::Clock::duration>(step);
            if (next) {
                if (!core::virtual_time::may_jump(*next)) {
                    core::virtual_time::wait_armed(core::virtual_time::armed() + 1, std::chrono::milliseconds(1));
                    continue;
                }
                const auto left = next->at - core::Clock::now();
                if (left > core::Clock::duration::zero() && left < by) by = left;
            }
            core::virtual_time::advance(by);
            // A moment of real time after each step, for what answers over
            // real sockets without a limit of its own (an mDNS responder).
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    /// As advance_until, for a back end that has a wait armed whenever it is
    /// only waiting (a server between its accept slices, its read and write
    /// limits): time moves only while a wait is armed. While none is, the
    /// back end is still acting on the last step, however long a busy
    /// machine makes that take, and a move would run ahead of it. Fails the
    /// test when `done()` does not hold and nothing is armed for 60 s of
    /// real time.
    template <class Done>
    bool advance_armed_until(Done done, std::chrono::milliseconds step, int max_steps = 10'000) {
        constexpr auto kActing = std::chrono::seconds(60);
        for (int i = 0; i < max_steps; ++i) {
            const auto give_up = std::chrono::steady_clock::now() + kActing;
            while (!done() && armed() == 0) {
                if (std::chrono::steady_clock::now() >= give_up) {
                    ADD_FAILURE() << "nothing was armed and the condition did not hold for " << kActing.count()
                                  << " s of real time";
                    return false;
                }
                // Woken by the next wait armed.
                core::virtual_time::wait_armed(1, std::chrono::milliseconds(10));
            }
            if (done()) return true;
            auto next = core::virtual_time::next_deadline();
            if (!next) continue;  // disarmed since: the back end acts again
            if (!core::virtual_time::may_jump(*next)) {
                core::virtual_time::wait_armed(core::virtual_time::armed() + 1, std::chrono::milliseconds(1));
                continue;
            }
            auto by = std::chrono::duration_cast<core::Clock::duration>(step);
            const auto left = next->at - core::Clock::now();
            if (left > core::Clock::duration::zero() && left < by) by = left;
            core::virtual_time::advance(by);
        }
        return done();
    }
};

template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

/// Moves virtual time on in steps of `step` until the future holds its value;
/// throws when it has none after 10 000 steps.
template <class T>
T finish(std::future<T>& f, VirtualClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    clock.advance_until([&] { return ready(f); }, step);
    if (!ready(f)) throw std::runtime_error("no answer after 10 000 steps of virtual time");
    return f.get();
}

}  // namespace qorvi::testing
