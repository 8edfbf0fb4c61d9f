/*
 * Collects console text in one string per stream through a tap callback, and separately searches
 * any text it is given for known secrets. One mutex guards both strings, so a reader never sees a
 * half-finished append. The secret search shares no state with the capture and takes no lock.
 */
#include "support/log_capture.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace qorvi::testing {

namespace {
// A line feed ends a line rather than starting another: "a\n\nb" gives "a", "" and "b", while
// "a\n" gives just "a" and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
}  // namespace

// The callback uses `this`, so tap_ must stay the last member declared: the mutex and strings are
// then built before it and destroyed after it.
LogCapture::LogCapture()
    : tap_(core::tap_console([this](core::LogStream stream, std::string_view text) {
          std::lock_guard lock(mutex_);
          (stream == core::LogStream::out ? out_ : err_).append(text);
      })) {}

std::string LogCapture::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string LogCapture::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// out() locks and returns a copy; taking the non-recursive mutex here as well would deadlock.
std::vector<std::string> LogCapture::out_lines() const { return split_lines(out()); }
std::vector<std::string> LogCapture::err_lines() const { return split_lines(err()); }

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
}

std::string LogCapture::take_out() {
    std::lock_guard lock(mutex_);
    std::string taken = std::move(out_);
    // A moved-from string has unspecified content, hence the clear, under the same lock so that no
    // append is lost in between.
    out_.clear();
    return taken;
}

std::string LogCapture::take_err() {
    std::lock_guard lock(mutex_);
    std::string taken = std::move(err_);
    err_.clear();
    return taken;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
}

void SecretWatch::add_text(std::string secret) {
    // An empty text would be found in everything; it also uses up no number.
    if (secret.empty()) return;
    ++count_;
    forms_.push_back({std::move(secret), fmt::format("secret #{}", count_)});
}

void SecretWatch::add_bytes(std::span<const std::uint8_t> secret) {
    if (secret.empty()) return;
    ++count_;
    const std::string lower = core::hex(secret);
    std::string upper = lower;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The forms share one number; for bytes 12 34 both hex forms are "1234", so a match reports
    // both labels.
    forms_.push_back({std::string(secret.begin(), secret.end()), fmt::format("secret #{} as bytes", count_)});
    forms_.push_back({lower, fmt::format("secret #{} as hex", count_)});
    forms_.push_back({upper, fmt::format("secret #{} as upper-case hex", count_)});
    forms_.push_back({core::base64_encode(secret), fmt::format("secret #{} as Base64", count_)});
}

std::vector<std::string> SecretWatch::leaks(std::string_view captured) const {
    std::vector<std::string> found;
    for (const Form& f : forms_) {
        if (captured.find(f.text) != std::string_view::npos) found.push_back(f.label);
    }
    return found;
}

}  // namespace qorvi::testing
