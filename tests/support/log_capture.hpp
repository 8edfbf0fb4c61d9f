#pragma once
// What the back end writes to the console while a test looks: every line of
// standard output and standard error, as the console received it. The lines
// still reach the console, so a failing test's log shows them too.

#include "core/log.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::testing {

class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Everything written to standard output (or error) since the capture
    /// began or was last cleared.
    std::string out() const;
    std::string err() const;
    /// The same, split into lines (without their line feeds).
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    /// Whether either stream holds `text`.
    bool contains(std::string_view text) const;
    /// Answers what one stream holds and forgets it.
    std::string take_out();
    std::string take_err();
    void clear();

private:
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    core::ConsoleTapHandle tap_;
};

/// Secrets a test handed the back end (keys, tokens, passwords), and where
/// one of them shows up in what the back end wrote. A byte secret is looked
/// for as it is, in hexadecimal of either case and in Base64; a text secret
/// as it is.
class SecretWatch {
public:
    void add_text(std::string secret);
    void add_bytes(std::span<const std::uint8_t> secret);
    /// One description per secret found in `captured` ("secret #2 as hex").
    std::vector<std::string> leaks(std::string_view captured) const;

private:
    struct Form {
        std::string text;
        std::string label;
    };
    std::vector<Form> forms_;
    int count_ = 0;
};

}  // namespace qorvi::testing
