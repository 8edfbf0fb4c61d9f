#pragma once
// A serial port opened by name: termios in raw mode, 8 data bits, no parity,
// one stop bit, no flow control. The port is held exclusively while open
// (an advisory lock that every user of this layer takes, and the tty's own
// exclusive flag), so that two users never read each other's bytes.
//
// Every wait of a read, a write or a drain goes through the core clock in
// short slices, so that tests run long time-outs in virtual time.

#include "core/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::serial {

/// What went wrong on a port. A time-out is told apart from every other
/// error, because callers often read on after one.
struct Error {
    enum class Kind { timed_out, os };
    Kind kind = Kind::os;
    /// The errno value of an operating-system error; 0 for a time-out.
    int os_code = 0;
    /// "No such file or directory (os error 2)", "Operation timed out".
    std::string description;

    static Error from_errno(int error_number);
    static Error timeout();
    bool timed_out() const { return kind == Kind::timed_out; }
    const std::string& message() const { return description; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Settings {
    std::uint32_t baud_rate = 115200;
    /// The longest a read waits for its first byte.
    core::Clock::duration read_timeout = std::chrono::milliseconds(250);
    /// The longest a write or a drain waits without the port taking a byte.
    core::Clock::duration write_timeout = std::chrono::seconds(1);
};

/// An open port. Closing happens when the object goes.
class Port {
public:
    virtual ~Port() = default;

    virtual const std::string& name() const = 0;

    /// Asserts (true) or clears (false) a modem line.
    virtual Result<void> set_dtr(bool asserted) = 0;
    virtual Result<void> set_rts(bool asserted) = 0;
    virtual Result<void> set_baud_rate(std::uint32_t baud) = 0;
    virtual void set_read_timeout(core::Clock::duration timeout) = 0;

    /// Drops every byte received and not read yet.
    virtual Result<void> discard_input() = 0;
    /// Writes the whole buffer.
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    Result<void> write_all(std::string_view text) {
        return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    /// Waits until everything written has left the computer.
    virtual Result<void> flush() = 0;
    /// Reads what has arrived, up to `buffer.size()` bytes, waiting at most
    /// the read time-out for the first byte; nothing within it is a time-out.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

/// Opens the port at `name` (a device path, followed through links) with
/// `settings`. A port held by another user of this layer fails with
/// "Device or resource busy (os error 16)".
Result<std::unique_ptr<Port>> open_port(const std::string& name, const Settings& settings);

/// How a caller opens ports; open_port unless a test puts a stand-in there.
using Opener = std::function<Result<std::unique_ptr<Port>>(const std::string& name, const Settings& settings)>;

}  // namespace qorvi::serial
