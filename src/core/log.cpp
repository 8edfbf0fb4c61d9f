/*
 * Writes text to the console and then shows it to the registered taps. One mutex covers the write,
 * the taps' calls and the tap list, so taps see writes in the order they were made. A
 * ConsoleTapHandle holds its tap's id and unregisters it when destroyed or assigned over.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::core {

namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

struct Tap {
    std::size_t id;
    ConsoleTap see;
};

// Guarded by console_mutex().
std::vector<Tap>& taps() {
    static std::vector<Tap> t;
    return t;
}
// Starts at 1 because 0 marks a handle without a tap. Guarded by console_mutex().
std::size_t next_tap_id = 1;

void untap(std::size_t id) {
    if (id == 0) return;
    std::lock_guard lock(console_mutex());
    std::erase_if(taps(), [id](const Tap& t) { return t.id == id; });
}

// write may take only part of the text: if 6 of 10 bytes go out, the next round sends the other 4.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console is not an error of the program
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void write_console(LogStream stream, std::string_view text) {
    std::lock_guard lock(console_mutex());
    write_all(stream == LogStream::out ? STDOUT_FILENO : STDERR_FILENO, text);
    // The mutex is held and not recursive, so a tap must not register or drop a tap here either.
    for (const Tap& t : taps()) t.see(stream, text);
}

ConsoleTapHandle tap_console(ConsoleTap tap) {
    std::lock_guard lock(console_mutex());
    const std::size_t id = next_tap_id++;
    taps().push_back({id, std::move(tap)});
    return ConsoleTapHandle(id);
}

ConsoleTapHandle& ConsoleTapHandle::operator=(ConsoleTapHandle&& other) noexcept {
    if (this != &other) {
        untap(id_);
        // Zeroing the other id keeps its destructor from removing the tap.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ConsoleTapHandle::~ConsoleTapHandle() { untap(id_); }

void log_line(LogStream stream, std::string_view area, std::string_view message) {
    std::string line;
    line.reserve(area.size() + message.size() + 4);
    line += '[';
    line += area;
    line += "] ";
    line += message;
    line += '\n';
    write_console(stream, line);
}

}  // namespace qorvi::core
