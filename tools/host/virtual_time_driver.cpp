#include "virtual_time_driver.hpp"

#include "core/clock.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace qorvi::tools {

namespace {

using namespace std::chrono_literals;

/// How long the clock must stand untouched before a jump.
constexpr auto kQuiet = 5ms;

/// Whether every thread of the process but the calling one is asleep (or
/// stopped): none is running, runnable or in the middle of disk I/O.
bool others_asleep() {
    const auto self = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // the thread ended meanwhile
        // The state follows the command name, which is in parentheses and
        // may itself hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        if (state == 'R' || state == 'D') return false;
    }
    return true;
}

void drive(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const auto before = core::virtual_time::generation();
        std::this_thread::sleep_for(kQuiet);
        if (core::virtual_time::generation() != before) continue;
        const auto next = core::virtual_time::next_deadline();
        if (!next) continue;
        if (!core::virtual_time::may_jump(*next)) continue;
        if (!others_asleep()) continue;
        // Once more, so that a thread that woke just now has been seen.
        std::this_thread::sleep_for(kQuiet);
        if (core::virtual_time::generation() != before || !others_asleep()) continue;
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
