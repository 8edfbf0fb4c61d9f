#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qorvi::core {

namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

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
}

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
