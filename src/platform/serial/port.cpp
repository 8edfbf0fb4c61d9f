#include "platform/serial/port.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

namespace qorvi::serial {

Error Error::from_errno(int error_number) { return Error{Kind::os, error_number, core::os_error(error_number)}; }

Error Error::timeout() { return Error{Kind::timed_out, 0, "Operation timed out"}; }

namespace {

using core::Clock;

std::optional<speed_t> speed_of(std::uint32_t baud) {
    struct Entry {
        std::uint32_t baud;
        speed_t speed;
    };
    static constexpr Entry kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& e : kSpeeds)
        if (e.baud == baud) return e.speed;
    return std::nullopt;
}

Error unsupported_baud(std::uint32_t baud) {
    return Error{Error::Kind::os, EINVAL, fmt::format("unsupported baud rate {}", baud)};
}

/// How long poll() may sleep before the clock is looked at again: what is
/// left until `deadline` in real time, a short slice in virtual time.
int poll_ms_until(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    // A real descriptor cannot be woken by an advance: look again soon.
    if (core::virtual_time::enabled()) return 1;
    const auto ms = ((deadline - now).count() + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/// Waits until `fd` is ready for `events` or `deadline` passes; answers the
/// events seen (0 when the time ran out).
Result<short> wait_ready(int fd, short events, Clock::time_point deadline) {
    // In virtual time the deadline is armed with the clock as the limit of
    // real I/O, so that a driver of the clock sees what the port waits for.
    const core::ArmedDeadline armed(
        deadline, [] {}, core::WaitKind::io_guard);
    for (;;) {
        // Looked at once even when the time is up, so that a zero time-out
        // still takes what is there.
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, poll_ms_until(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (r > 0) return p.revents;
        if (Clock::now() >= deadline) return 0;
    }
}

class TtyPort final : public Port {
public:
    TtyPort(std::string name, int fd, const Settings& settings)
        : name_(std::move(name)),
          fd_(fd),
          read_timeout_(settings.read_timeout),
          write_timeout_(settings.write_timeout) {}

    ~TtyPort() override {
        // The exclusive flag belongs to the tty, not to this descriptor: a
        // tty that someone else still holds open would keep refusing opens.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // also releases the lock
    }

    const std::string& name() const override { return name_; }

    Result<void> set_dtr(bool asserted) override { return modem_line(TIOCM_DTR, asserted); }
    Result<void> set_rts(bool asserted) override { return modem_line(TIOCM_RTS, asserted); }

    Result<void> set_baud_rate(std::uint32_t baud) override {
        const auto speed = speed_of(baud);
        if (!speed) return std::unexpected(unsupported_baud(baud));
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return os_failure();
        ::cfsetispeed(&t, *speed);
        ::cfsetospeed(&t, *speed);
        if (::tcsetattr(fd_, TCSANOW, &t) != 0) return os_failure();
        return {};
    }

    void set_read_timeout(Clock::duration timeout) override { read_timeout_ = timeout; }

    Result<void> discard_input() override {
        if (::tcflush(fd_, TCIFLUSH) != 0) return os_failure();
        return {};
    }

    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        auto deadline = core::deadline_after(write_timeout_);
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                deadline = core::deadline_after(write_timeout_);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return os_failure();
            auto ready = wait_ready(fd_, POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (*ready == 0) return std::unexpected(Error::timeout());
        }
        return {};
    }

    Result<void> flush() override {
        // tcdrain() alone could block for ever on a device that stopped
        // taking bytes; the output queue is watched on the clock instead,
        // and tcdrain() only finishes what the driver still holds.
        auto deadline = core::deadline_after(write_timeout_);
        int last = -1;
        for (;;) {
            int queued = 0;
            if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) break;  // the driver cannot tell: drain blindly
            if (queued == 0) break;
            if (last < 0 || queued < last) deadline = core::deadline_after(write_timeout_);
            last = queued;
            if (Clock::now() >= deadline) return std::unexpected(Error::timeout());
            core::block_for(std::chrono::milliseconds(2));
        }
        if (::tcdrain(fd_) != 0) return os_failure();
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return 0;
        const auto deadline = core::deadline_after(read_timeout_);
        for (;;) {
            auto ready = wait_ready(fd_, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (*ready == 0) return std::unexpected(Error::timeout());
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(Error::from_errno(errno));
            // A tty that was hung up (a device unplugged) reads as end of
            // file for ever and polls ready at once; say so instead of
            // spinning through the time-out.
            if (n == 0 && (*ready & (POLLHUP | POLLERR | POLLNVAL))) {
                return std::unexpected(Error::from_errno(EIO));
            }
        }
    }

private:
    Result<void> modem_line(int line, bool asserted) {
        int bits = line;
        if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) != 0) return os_failure();
        return {};
    }

    static std::unexpected<Error> os_failure() { return std::unexpected(Error::from_errno(errno)); }

    std::string name_;
    int fd_;
    Clock::duration read_timeout_;
    Clock::duration write_timeout_;
};

/// Closes a descriptor unless it was handed on.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<std::unique_ptr<Port>> open_port(const std::string& name, const Settings& settings) {
    const auto speed = speed_of(settings.baud_rate);
    if (!speed) return std::unexpected(unsupported_baud(settings.baud_rate));

    // Non-blocking, so that opening never waits for a carrier; reads and
    // writes wait in poll() instead.
    FdGuard fd{::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
    auto failure = [] { return std::unexpected(Error::from_errno(errno)); };

    // The advisory lock holds against every user of this layer, also one
    // running as root, whom the tty's exclusive flag does not stop.
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        return std::unexpected(Error::from_errno(e == EWOULDBLOCK ? EBUSY : e));
    }

    termios t{};
    if (::tcgetattr(fd.fd, &t) != 0) return failure();
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    if (::tcsetattr(fd.fd, TCSANOW, &t) != 0) return failure();
    if (::ioctl(fd.fd, TIOCEXCL) != 0) return failure();

    return std::make_unique<TtyPort>(name, fd.release(), settings);
}

}  // namespace qorvi::serial
