// The termios port against a pseudo-terminal left in the kernel's default
// (cooked) settings, so that the port's own raw set-up is what is tested.

#include "platform/serial/port.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace qorvi::serial {
namespace {

using namespace std::chrono_literals;

/// A bare pseudo-terminal: the test plays the device on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    void device_writes(std::string_view bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    /// Waits (real time, at most a second) until the port's side holds `n`
    /// unread bytes: the terminal moves what the device writes a moment later.
    void wait_queued(int n) const {
        for (int i = 0; i < 5000; ++i) {
            int queued = 0;
            if (::ioctl(slave, TIOCINQ, &queued) != 0 || queued >= n) return;
            // The terminal's own pacing: no event says how much is queued.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    /// What the port wrote, waiting up to a second of real time for `n` bytes.
    std::string device_reads(std::size_t n) const {
        std::string out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            char buf[256];
            const ssize_t got = ::read(master, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
};

std::unique_ptr<Port> must_open(const std::string& path, const Settings& settings = {}) {
    auto port = open_port(path, settings);
    if (!port) throw std::runtime_error(port.error().description);
    return std::move(*port);
}

/// Reads until `n` bytes came or a read times out.
std::string read_n(Port& port, std::size_t n) {
    std::string out;
    std::uint8_t buf[64];
    while (out.size() < n) {
        auto got = port.read(buf);
        if (!got) break;
        out.append(reinterpret_cast<const char*>(buf), *got);
    }
    return out;
}

TEST(SerialOpen, FailuresCarryTheOperatingSystemsDescription) {
    testing::TempDir dir;
    std::ofstream(dir / "plain-file") << "not a tty";
    const struct {
        std::string path;
        const char* description;
    } cases[] = {
        {(dir / "ttyACM9").string(), "No such file or directory (os error 2)"},
        {(dir / "plain-file").string(), "Inappropriate ioctl for device (os error 25)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto port = open_port(c.path, {});
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().description, c.description);
        EXPECT_FALSE(port.error().timed_out());
    }
    Pty pty;
    auto odd = open_port(pty.path, {.baud_rate = 12345});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().description, "unsupported baud rate 12345");
}

TEST(SerialOpen, APortIsHeldByOneUserAtATimeAndFreeAgainAfterClosing) {
    Pty pty;
    {
        auto first = must_open(pty.path);
        auto second = open_port(pty.path, {});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().description, "Device or resource busy (os error 16)");
    }
    // The terminal stays open on the device's side; the exclusive flag must
    // not outlive the port that set it.
    EXPECT_TRUE(open_port(pty.path, {}));
    EXPECT_TRUE(open_port(pty.path, {}));
}

TEST(SerialPort, RawEightBitsBothWaysAtTheChosenSpeed) {
    Pty pty;
    auto port = must_open(pty.path, {.baud_rate = 115200});
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);

    // No echo, no line editing, no CR/LF translation, no signal characters.
    const std::string bytes("a\r\nb\x03\x7f\x1a\x11\xff\n", 10);
    pty.device_writes(bytes);
    EXPECT_EQ(read_n(*port, bytes.size()), bytes);
    ASSERT_TRUE(port->write_all(bytes));
    ASSERT_TRUE(port->flush());
    EXPECT_EQ(pty.device_reads(bytes.size()), bytes);

    ASSERT_TRUE(port->set_baud_rate(921600));
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B921600);
}

TEST(SerialPort, ModemLinesOnAPseudoTerminalAreRefusedWithTheOsText) {
    Pty pty;
    auto port = must_open(pty.path);
    for (auto result : {port->set_dtr(true), port->set_rts(false)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, "Inappropriate ioctl for device (os error 25)");
    }
}

TEST(SerialPort, DiscardDropsWhatArrivedBeforeIt) {
    Pty pty;
    auto port = must_open(pty.path, {.read_timeout = 50ms});
    pty.device_writes("boot noise\n");
    pty.wait_queued(11);
    ASSERT_TRUE(port->discard_input());
    pty.device_writes("after\n");
    EXPECT_EQ(read_n(*port, 6), "after\n");
}

TEST(SerialPort, AReadThatGetsNothingTimesOutOnTheClock) {
    testing::VirtualClock clock;
    Pty pty;
    auto port = must_open(pty.path, {.read_timeout = 250ms});
    auto start = core::Clock::now();
    auto read = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        return port->read(buf);
    });
    auto result = testing::finish(read, clock, 1ms);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().timed_out());
    const auto waited = core::Clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 500ms);
}

TEST(SerialPort, AReadAfterTheDeviceWentAwayIsAnErrorNotATimeOut) {
    Pty pty;
    auto port = must_open(pty.path, {.read_timeout = 5s});
    ::close(pty.master);
    pty.master = -1;
    std::uint8_t buf[8];
    auto result = port->read(buf);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().timed_out());
    EXPECT_EQ(result.error().description, "Input/output error (os error 5)");
}

}  // namespace
}  // namespace qorvi::serial
