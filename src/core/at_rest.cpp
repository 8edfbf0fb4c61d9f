#include "core/at_rest.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <tuple>
#include <utility>

namespace qorvi::core::virtual_time {
namespace {

using Mark = RestWatch::Mark;
using Look = std::map<pid_t, Mark>;

/// A thread that cannot run until something wakes it: asleep, stopped or
/// ended. A thread in an uninterruptible wait (a disk write) goes on by
/// itself, so it is busy.
bool asleep(char state) { return state == 'S' || state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

std::string_view field(std::string_view status, std::string_view name) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            line.remove_prefix(name.size() + 1);
            while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
            return line;
        }
        at = end + 1;
    }
    return {};
}

/// The thread's state and switch count from its status file; false when it
/// has gone.
bool read_mark(pid_t tid, Mark& out) {
    const std::string path = fmt::format("/proc/self/task/{}/status", tid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    const std::string_view status(buffer, static_cast<std::size_t>(n));
    out.name = std::string(field(status, "Name"));
    const auto state = field(status, "State");
    out.state = state.empty() ? '?' : state.front();
    out.switches = std::strtoull(std::string(field(status, "voluntary_ctxt_switches")).c_str(), nullptr, 10) +
                   std::strtoull(std::string(field(status, "nonvoluntary_ctxt_switches")).c_str(), nullptr, 10);
    return true;
}

/// Every thread of the process but this one; false when /proc cannot be read.
bool look_at_threads(Look& seen) {
    seen.clear();
    const pid_t self = ::gettid();
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid == self) continue;
        Mark mark;
        // Gone between the listing and the read: it was running to its end.
        if (!read_mark(tid, mark)) mark.state = 'R';
        seen.emplace(tid, std::move(mark));
    }
    ::closedir(dir);
    return true;
}

/// The processor time of the process's other threads, as bounds: the
/// process's time less this thread's, read before and after it.
std::pair<long long, long long> others_cpu_ns() {
    auto read = [](clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const long long self_before = read(CLOCK_THREAD_CPUTIME_ID);
    const long long process = read(CLOCK_PROCESS_CPUTIME_ID);
    const long long self_after = read(CLOCK_THREAD_CPUTIME_ID);
    return {process - self_after, process - self_before};
}

}  // namespace

bool RestWatch::none_ran_since_rest() const { return at_rest_ && others_cpu_ns().first <= others_high_; }

bool RestWatch::look(std::string* busy) {
    // Taken first: a thread that runs during the look counts as having run
    // since the rest.
    const auto cpu_before = others_cpu_ns();
    Look seen;
    if (!look_at_threads(seen)) {
        have_last_ = false;
        at_rest_ = false;
        if (busy) *busy = "none: /proc/self/task cannot be read";
        return false;
    }
    std::string names;
    for (const auto& [tid, mark] : seen) {
        if (asleep(mark.state)) continue;
        names += fmt::format("{}{} ({}, {})", names.empty() ? "" : ", ", mark.name, tid, mark.state);
    }
    at_rest_ = false;
    if (!names.empty()) {
        have_last_ = false;
        if (busy) *busy = std::move(names);
        return false;
    }
    // Asleep at both looks with no switch between: no thread ran in the time
    // from the end of the last look to the start of this one.
    const bool still = have_last_ && seen == last_;
    if (!still && busy) *busy = "threads that ran since the last look";
    last_ = std::move(seen);
    have_last_ = true;
    if (still) {
        std::tie(others_low_, others_high_) = cpu_before;
        at_rest_ = true;
    }
    return still;
}

}  // namespace qorvi::core::virtual_time
