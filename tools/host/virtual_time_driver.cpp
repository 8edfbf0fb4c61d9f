#include "virtual_time_driver.hpp"

#include "core/at_rest.hpp"
#include "core/clock.hpp"

#include <chrono>

namespace qorvi::tools {

namespace {

using namespace std::chrono_literals;

/// How long the driver sleeps between two looks at the process.
constexpr auto kQuiet = 5ms;

void drive(const std::stop_token& stop) {
    core::virtual_time::RestWatch rest;
    while (!stop.stop_requested()) {
        std::this_thread::sleep_for(kQuiet);
        // Every other thread asleep, and none run since the last look.
        if (!rest.look()) continue;
        const auto next = core::virtual_time::next_deadline();
        if (!next) continue;
        if (!core::virtual_time::may_jump(*next)) continue;
        core::virtual_time::advance_to_next();
    }
}

}  // namespace

VirtualTimeDriver::VirtualTimeDriver() {
    core::virtual_time::enable(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    thread_ = std::jthread(drive);
}

VirtualTimeDriver::~VirtualTimeDriver() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace qorvi::tools
