#pragma once
// Diagnostic lines: "[area] message" on standard output or standard error.
// There is no level and no log file. Each line is written whole, so lines of
// concurrent tasks never interleave mid-line. A secret never reaches a line:
// callers put kRedacted in its place.

#include <fmt/format.h>

#include <string_view>

namespace qorvi::core {

inline constexpr std::string_view kRedacted = "<redacted>";

enum class LogStream { out, err };

/// Writes `text` as it is (no tag, no newline added) in one write.
void write_console(LogStream stream, std::string_view text);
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
