#pragma once

#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>

namespace qorvi::testing {

/// Virtual time for the life of the object: the back end's clocks stand still
/// until advance() moves them, so a test runs a 15 s wait in milliseconds.
class VirtualClock {
public:
    /// The wall clock starts at `wall_start_ms` (default: 2026-01-01T00:00:00Z).
    explicit VirtualClock(std::int64_t wall_start_ms = 1'767'225'600'000) {
        core::virtual_time::enable(wall_start_ms);
    }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;
    ~VirtualClock() { core::virtual_time::disable(); }

    void advance(std::chrono::milliseconds ms) { core::virtual_time::advance(ms); }
    void advance(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void set_wall_ms(std::int64_t ms) { core::virtual_time::set_wall_ms(ms); }

    /// Advances in steps of `step`, giving the back end a moment of real time
    /// after each, until `done()` holds; answers whether it did within
    /// `max_steps`. For waits whose timer a task arms at a moment the test
    /// cannot see exactly.
    template <class Done>
    bool advance_until(Done done, std::chrono::milliseconds step, int max_steps = 10'000) {
        for (int i = 0; i < max_steps; ++i) {
            if (done()) return true;
            advance(step);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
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
