#pragma once

#include <chrono>
#include <thread>

namespace qorvi::testing {

/// Whether `done()` comes to hold within `limit` of real time. For states
/// that other threads reach on their own (a task parked on a lock, a worker
/// that has picked up a call), never for the passing of time: that is the
/// virtual clock's. The check runs every millisecond; the limit only bounds
/// a test that would otherwise hang, and is sized for a machine at load 40
/// (the caller's assertion says which state never came).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        // Polling: the states looked for raise no signal a test could wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

/// Before a check that something did not happen on another thread (a
/// listener that stays, an entry left alone): a moment of real time in which
/// a wrong action would show. Where the clock can show it instead (a limit
/// still armed, see VirtualClock::next_due_in), tests use the clock.
inline void quiet_period() {
    // Absence has no signal to wait for; 20 ms is many times what the
    // back end needs to act on a wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace qorvi::testing
