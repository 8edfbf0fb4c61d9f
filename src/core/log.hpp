#pragma once
// Diagnostic lines: "[area] message" on standard output or standard error.
// There is no level and no log file. Each line is written whole, so lines of
// concurrent tasks never interleave mid-line. A secret never reaches a line:
// callers put kRedacted in its place.

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace qorvi::core {

inline constexpr std::string_view kRedacted = "<redacted>";

enum class LogStream { out, err };

/// Writes `text` as it is (no tag, no newline added) in one write.
void write_console(LogStream stream, std::string_view text);
/// Sees every console write, whole, after it has reached the console.
/// Called with the console held: a tap must not write to the console.
using ConsoleTap = std::function<void(LogStream, std::string_view)>;

/// A tap's registration; the tap sees no write once this is gone.
class ConsoleTapHandle {
public:
    ConsoleTapHandle() = default;
    explicit ConsoleTapHandle(std::size_t id) : id_(id) {}
    ConsoleTapHandle(ConsoleTapHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    ConsoleTapHandle& operator=(ConsoleTapHandle&& other) noexcept;
    ConsoleTapHandle(const ConsoleTapHandle&) = delete;
    ConsoleTapHandle& operator=(const ConsoleTapHandle&) = delete;
    ~ConsoleTapHandle();

private:
    std::size_t id_ = 0;
};

/// Adds a tap for as long as the answer lives (tests read the lines the back
/// end writes through it).
[[nodiscard]] ConsoleTapHandle tap_console(ConsoleTap tap);

/// Writes "[area] message\n".
void log_line(LogStream stream, std::string_view area, std::string_view message);

template <class... A>
void log_out(std::string_view area, fmt::format_string<A...> format, A&&... args) {
    log_line(LogStream::out, area, fmt::format(format, std::forward<A>(args)...));
}

template <class... A>
void log_err(std::string_view area, fmt::format_string<A...> format, A&&... args) {
    log_line(LogStream::err, area, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace qorvi::core
