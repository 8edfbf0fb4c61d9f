// One console exchange against the simulated controller on a pseudo-terminal,
// through the commands and under the virtual clock, so that the 6 s budget
// and the 800 ms repeats pass in moments.

#include "sim/usb/console.hpp"
#include "firmware_flash/usb_console.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qorvi::firmware_flash {
namespace {

using namespace std::chrono_literals;
using sim::usb::Answer;
using sim::usb::Console;
using sim::usb::Scenario;
using testing::Backend;
using testing::BackendOptions;
using testing::CallResult;

// Expected text when bytes arrived but the reply did not. The count takes in every byte received,
// blanks and line ends included, while the quoted line is trimmed: "QORVI SERIAL \r\n" counts 15
// bytes and is quoted as "QORVI SERIAL".
std::string too_old(std::size_t bytes, std::string_view word, std::string_view last_line) {
    return fmt::format(
        "Got {} bytes but no 'QORVI {}' reply (last line: {}). The firmware may be too old to "
        "support this command.",
        bytes, word, last_line);
}

const std::string kSilent =
    "No data from the device over USB (port stayed silent). The firmware console may be on a different USB "
    "interface.";

/// Opens the real port and notes the clock times at which the exchange
/// opened it, wrote to it and closed it: when the back end acted, free of
/// the delay with which the console hears it.
class PortTimes {
public:
    // The returned function and the ports it opens refer to this object, so it has to outlive the
    // back end; the tests declare it before the Rig. A failed open is passed on without a time, so
    // opened() holds successful opens only.
    serial::Opener opener() {
        return [this](const std::string& name,
                      const serial::Settings& settings) -> serial::Result<std::unique_ptr<serial::Port>> {
            auto port = serial::open_port(name, settings);
            if (!port) return port;
            note(opened_);
            return std::make_unique<Noting>(std::move(*port), *this);
        };
    }
    using Times = std::vector<core::Clock::time_point>;
    Times opened() const { return copy(opened_); }
    Times writes() const { return copy(writes_); }
    Times closed() const { return copy(closed_); }

private:
    class Noting final : public serial::Port {
    public:
        Noting(std::unique_ptr<serial::Port> inner, PortTimes& times) : inner_(std::move(inner)), times_(times) {}
        // The body runs before inner_ is destroyed, so the time is taken just ahead of the real
        // close.
        ~Noting() override { times_.note(times_.closed_); }
        const std::string& name() const override { return inner_->name(); }
        serial::Result<void> set_dtr(bool on) override { return inner_->set_dtr(on); }
        serial::Result<void> set_rts(bool on) override { return inner_->set_rts(on); }
        serial::Result<void> set_baud_rate(std::uint32_t baud) override { return inner_->set_baud_rate(baud); }
        void set_read_timeout(core::Clock::duration t) override { inner_->set_read_timeout(t); }
        serial::Result<void> discard_input() override { return inner_->discard_input(); }
        serial::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
            // Noted ahead of the write, so the time marks the start of a request. One write_all
            // makes one entry, and the repeat test relies on each request being sent in a single
            // call.
            times_.note(times_.writes_);
            return inner_->write_all(bytes);
        }
        serial::Result<void> flush() override { return inner_->flush(); }
        serial::Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }

    private:
        std::unique_ptr<serial::Port> inner_;
        PortTimes& times_;
    };

    void note(Times& times) {
        std::lock_guard lock(m_);
        times.push_back(core::Clock::now());
    }
    // Hands out a snapshot: the return value is copied while the guard still holds the mutex, so
    // the caller can index it while the exchange goes on recording.
    Times copy(const Times& times) const {
        std::lock_guard lock(m_);
        return times;
    }

    mutable std::mutex m_;
    Times opened_, writes_, closed_;
};

// The cast cuts off fractions: 799.9 ms becomes 799 ms and fails a lower limit of 800 ms, and
// 999.9 ms becomes 999 ms and passes an upper limit of 1000 ms.
std::chrono::milliseconds ms_between(core::Clock::time_point from, core::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

/// The back end with the simulated console linked as <dev dir>/ttyACM0.
struct Rig {
    // Members are built in this order and destroyed in reverse, so the clock and the directory are
    // there before the console and the back end and go away after them.
    testing::VirtualClock clock;
    testing::TempDir dev;
    Console console;
    Backend backend;
    std::string port = (dev / "ttyACM0").string();

    explicit Rig(Scenario scenario, BackendOptions options = {})
        : console(std::move(scenario)), backend(std::move(options)) {
        console.link(port);
    }
    // Returns with the call still running; the caller has to move the clock for it to finish. An
    // empty second argument means the rig's own port, so an empty port name cannot be sent this
    // way.
    std::future<CallResult> start(std::string_view command, std::string_view on = {}) {
        return backend.call_async(command, {{"port", on.empty() ? port : std::string(on)}});
    }
    /// Runs the call to its end in virtual time, deadline to deadline: the
    /// port's reads are limits on real I/O, reached once as much real time
    /// has passed or at once when the console will answer nothing more. The
    /// 10 ms cap bounds a move made while a busy back end had no wait armed,
    /// so that it shifts what the tests time (the 400 ms pause, the 800 ms
    /// repeats, the 6 s budget) by 10 ms, well inside their margins.
    CallResult call(std::string_view command, std::chrono::milliseconds step = 10ms) {
        auto answer = start(command);
        // When advance_until gives up, a default result goes back to the test's comparison, where
        // get() would block on a call that has not ended.
        if (!clock.advance_until([&] { return testing::ready(answer); }, step, 20'000)) return {};
        return answer.get();
    }
};

Scenario serial_answer(Answer answer) { return Scenario{.answers = {{"GETSERIAL", std::move(answer)}}}; }

TEST(UsbReadSerial, ExchangeOutcomes) {
    // 30 one-byte and 50 two-byte characters: 80 characters in 130 bytes, long enough for the
    // message to cut the line.
    const std::string long_line = std::string(30, 'x') + [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "é";
        return s;
    }();
    // What the message keeps of long_line: 30 + 30 = 60 characters, which are 90 bytes. The cut
    // thus counts characters; at 60 bytes just 15 of the two-byte ones would be left.
    const std::string first_60 = std::string(30, 'x') + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "é";
        return s;
    }();
    // Rows that quote a byte count let the console answer once, because the request is repeated
    // every 800 ms and further answers would raise the count. In the long-line row the sum is 17
    // bytes of boot text, 30 + 100 of long_line and its line feed, 148 in all.
    const struct {
        const char* name;
        // A write size of 15 ends the first write inside the character: "QORVI SERIAL A" takes 14
        // bytes, so C3 goes out last and A9 starts the next write. Each half becomes its own
        // U+FFFD, hence two in the expected value.
        Answer answer;
        // Two rows mark the border of the error word: "QORVI ERR" with nothing after it is a
        // device error, while "QORVI ER" is an ordinary line and ends as a missing reply.
        CallResult want;
    } cases[] = {
        {"value with CR LF", {.reply = "QORVI SERIAL QV4-00017\r\n"}, CallResult::resolved("QV4-00017")},
        {"blanks around the line and the value", {.reply = " \tQORVI SERIAL   S 1  \r\n"}, CallResult::resolved("S 1")},
        {"boot chatter before the reply",
         {.before = "ESP-ROM:esp32s3-20210327\r\nrst:0x1 (POWERON),boot:0x8\r\nQORVI HELLO 2\r\n",
          .reply = "QORVI SERIAL S-2\n"},
         CallResult::resolved("S-2")},
        {"reply cut into small writes",
         {.reply = "QORVI SERIAL S-77\n", .write_sizes = {3, 4, 5}},
         CallResult::resolved("S-77")},
        {"a character split across two reads",
         {.reply = "QORVI SERIAL A\xC3\xA9Z\n", .write_sizes = {15}},
         CallResult::resolved("A\xEF\xBF\xBD\xEF\xBF\xBDZ")},
        {"error reply with a word",
         {.reply = "QORVI ERR unknown command\r\n"},
         CallResult::rejected("Device error: ERR unknown command")},
        {"bare error reply of 9 bytes", {.reply = "QORVI ERR\n"}, CallResult::rejected("Device error: ERR")},
        {"reply word without a value",
         {.reply = "QORVI SERIAL \r\n", .max_answers = 1},
         CallResult::rejected(too_old(15, "SERIAL", "QORVI SERIAL"))},
        {"two letters of the error word",
         {.reply = "QORVI ER\n", .max_answers = 1},
         CallResult::rejected(too_old(9, "SERIAL", "QORVI ER"))},
        {"lines but never the reply, the last one long",
         {.before = "I (312) boot: ok\n" + long_line + "\n", .max_answers = 1},
         CallResult::rejected(too_old(17 + 30 + 100 + 1, "SERIAL", first_60))},
        {"bytes without a line feed",
         {.before = "abc", .max_answers = 1},
         CallResult::rejected(too_old(3, "SERIAL", ""))},
        {"silence", {}, CallResult::rejected(kSilent)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(serial_answer(c.answer));
        EXPECT_EQ(rig.call("usb_read_serial"), c.want);
    }
}

TEST(UsbReadSerial, RepeatsTheRequestEvery800msUntilTheConsoleAnswers) {
    PortTimes times;
    // The first two requests go unanswered, so the third, due about 1600 ms after the first,
    // brings the reply and ends the repeats.
    Rig rig(serial_answer({.reply = "QORVI SERIAL S-3\n", .ignore_first = 2}),
            BackendOptions{.serial_ports = serial::PortAccess{.open = times.opener()}});
    EXPECT_EQ(rig.call("usb_read_serial"), CallResult::resolved("S-3"));
    const auto lines = rig.console.received();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.text, "QORVI GETSERIAL");
    const auto at = times.writes();
    ASSERT_EQ(at.size(), 3u);
    for (std::size_t i = 1; i < at.size(); ++i) {
        SCOPED_TRACE(i);
        // On time: not early, and not held back to the end of a 250 ms read
        // (which would make it 1000 ms).
        EXPECT_GE(ms_between(at[i - 1], at[i]), 800ms);
        EXPECT_LT(ms_between(at[i - 1], at[i]), 1000ms);
    }
}

TEST(UsbReadSerial, GivesUpSixSecondsAfterTheFirstRequestAndDropsEarlierOutput) {
    // Boot output printed before the request is discarded: the port counts
    // as silent.
    PortTimes times;
    // No answers are set, so the boot text is all the console sends. If it were not discarded, its
    // bytes would turn the silent text into the too_old one.
    Rig rig(Scenario{.at_start = "rst:0x1 (POWERON)\r\nboot: ok\r\n"},
            BackendOptions{.serial_ports = serial::PortAccess{.open = times.opener()}});
    EXPECT_EQ(rig.call("usb_read_serial"), CallResult::rejected(kSilent));
    const auto opened = times.opened(), writes = times.writes(), closed = times.closed();
    ASSERT_EQ(opened.size(), 1u);
    // The port must be gone by the time the answer is out: a close that came later might be
    // missing from this snapshot.
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_FALSE(writes.empty());
    // The 400 ms pause before the first request.
    EXPECT_GE(ms_between(opened[0], writes[0]), 400ms);
    EXPECT_LT(ms_between(opened[0], writes[0]), 600ms);
    // The budget from the first request; the last read ends with it.
    EXPECT_GE(ms_between(writes[0], closed[0]), 6000ms);
    EXPECT_LT(ms_between(writes[0], closed[0]), 6250ms);
    // With repeats 800 ms apart the eighth request falls at 5600 ms; a ninth at 6400 ms would lie
    // beyond the budget and must not be sent.
    for (auto t : writes) EXPECT_LT(ms_between(writes[0], t), 6000ms);
}

TEST(UsbReadFwInfo, TheReplyIsOneJsonObjectOfTexts) {
    const struct {
        const char* name;
        const char* value;
        // A missing key or a value that is not a text becomes an empty text, and other keys such
        // as "extra" are dropped. Valid JSON that is no object gives three empty texts; invalid
        // JSON is rejected with the parser's message and the raw value. In the last row the object
        // fills columns 1 to 15 and the blank column 16, so the error is at column 17.
        CallResult want;
    } cases[] = {
        {"all three, blanks trimmed", R"({"version":" 1.4.2 ","variant":"lumkin","serial":"QV4-00017","extra":1})",
         CallResult::resolved(core::Value::parse(R"({"version":"1.4.2","variant":"lumkin","serial":"QV4-00017"})"))},
        {"empty object", "{}", CallResult::resolved(core::Value::parse(R"({"version":"","variant":"","serial":""})"))},
        {"a number is no text", R"({"version":142,"variant":"vask"})",
         CallResult::resolved(core::Value::parse(R"({"version":"","variant":"vask","serial":""})"))},
        {"not an object", R"(["1.4.2","lumkin"])",
         CallResult::resolved(core::Value::parse(R"({"version":"","variant":"","serial":""})"))},
        {"not JSON", "version=1.4.2",
         CallResult::rejected("Bad FWINFO JSON: parse error at line 1, column 1: syntax error while parsing value - "
                              "invalid literal; last read: 'v' (version=1.4.2)")},
        {"something after the object", R"({"version":"1"} x)",
         CallResult::rejected(
             "Bad FWINFO JSON: parse error at line 1, column 17: syntax error while parsing value "
             "- invalid literal; last read: '\"1\"} x'; expected end of input ({\"version\":\"1\"} x)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Scenario{.answers = {{"GETFWINFO", {.reply = fmt::format("QORVI FWINFO {}\r\n", c.value)}}}});
        EXPECT_EQ(rig.call("usb_read_fw_info"), c.want);
        ASSERT_FALSE(rig.console.received().empty());
        EXPECT_EQ(rig.console.received().front().text, "QORVI GETFWINFO");
    }
}

TEST(UsbConsoleOpen, PathsThatAreNoPortFailWithTheOsText) {
    Rig rig(Scenario{});
    // A regular file opens, but it is no terminal: the ioctl fails with ENOTTY, error 25 on Linux.
    // The temporary stream is closed at the end of the statement.
    std::ofstream(rig.dev / "notes.txt") << "not a tty";
    const struct {
        std::string port;
        std::string want;
    } cases[] = {
        {(rig.dev / "ttyACM7").string(),
         fmt::format("Couldn't open {}: No such file or directory (os error 2)", (rig.dev / "ttyACM7").string())},
        {(rig.dev / "notes.txt").string(), fmt::format("Couldn't open {}: Inappropriate ioctl for device (os error 25)",
                                                       (rig.dev / "notes.txt").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // At once, without the clock moving.
        EXPECT_EQ(rig.backend.call("usb_read_serial", {{"port", c.port}}), CallResult::rejected(c.want));
        EXPECT_EQ(rig.backend.call("usb_read_fw_info", {{"port", c.port}}), CallResult::rejected(c.want));
    }
}

TEST(UsbConsoleOpen, APortInUseByARunningExchangeIsBusy) {
    Rig rig(Scenario{});
    auto first = rig.start("usb_read_serial");
    // Once the console has heard the first request, the exchange holds the port.
    ASSERT_TRUE(rig.clock.advance_until([&] { return !rig.console.received().empty(); }, 10ms));
    // Nothing moves the clock during this call, so the first exchange cannot use up its 6 s and
    // release the port. The refused call must not disturb it either: it still runs to its silent
    // end below.
    EXPECT_EQ(rig.backend.call("usb_read_fw_info", {{"port", rig.port}}), CallResult::rejected(std::string(kPortBusy)));
    EXPECT_EQ(testing::finish(first, rig.clock), CallResult::rejected(kSilent));
    // And free again afterwards.
    auto again = rig.start("usb_read_serial");
    EXPECT_EQ(testing::finish(again, rig.clock), CallResult::rejected(kSilent));
}

TEST(UsbConsoleOpen, RefusalsThatSayBusyOrDeniedAreThePortBusyText) {
    const struct {
        const char* description;
        // The match ignores case and looks inside the text; a refusal with none of the known
        // phrases keeps its own text after the port name.
        std::string want;
    } cases[] = {
        {"Access is denied.", std::string(kPortBusy)},
        {"ACCESS IS DENIED.", std::string(kPortBusy)},
        {"Device or resource busy (os error 16)", std::string(kPortBusy)},
        {"Permission denied (os error 13)", std::string(kPortBusy)},
        {"port In Use", std::string(kPortBusy)},
        {"No such device (os error 19)", "Couldn't open COM7: No such device (os error 19)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        serial::Opener refuse = [&](const std::string&,
                                    const serial::Settings&) -> serial::Result<std::unique_ptr<serial::Port>> {
            // Kind and code are the same in each row, so the description alone decides between the
            // two outcomes.
            return std::unexpected(serial::Error{serial::Error::Kind::os, 0, c.description});
        };
        EXPECT_EQ(console_request(refuse, "COM7", "GETSERIAL", "SERIAL"), core::fail(c.want));
    }
}

/// A port whose every read fails with an I/O error; the rest works.
class FailingPort final : public serial::Port {
public:
    const std::string& name() const override { return name_; }
    // The calls up to the first read succeed, so the exchange gets as far as read() and fails
    // there.
    serial::Result<void> set_dtr(bool) override { return {}; }
    serial::Result<void> set_rts(bool) override { return {}; }
    serial::Result<void> set_baud_rate(std::uint32_t) override { return {}; }
    void set_read_timeout(core::Clock::duration) override {}
    serial::Result<void> discard_input() override { return {}; }
    serial::Result<void> write_all(std::span<const std::uint8_t>) override { return {}; }
    serial::Result<void> flush() override { return {}; }
    serial::Result<std::size_t> read(std::span<std::uint8_t>) override {
        return std::unexpected(serial::Error::from_errno(EIO));
    }

private:
    std::string name_ = "COM7";
};

TEST(UsbConsoleFailures, AReadErrorEndsTheExchange) {
    testing::VirtualClock clock;
    serial::Opener open = [](const std::string&,
                             const serial::Settings&) -> serial::Result<std::unique_ptr<serial::Port>> {
        return std::make_unique<FailingPort>();
    };
    // Runs on a thread of its own, because console_request waits on the virtual clock and finish()
    // has to move that clock from here. The lambda refers to open, which is declared earlier and
    // so outlives the future, whose destructor waits for the thread.
    auto answer = std::async(std::launch::async, [&] { return console_request(open, "COM7", "GETSERIAL", "SERIAL"); });
    EXPECT_EQ(testing::finish(answer, clock),
              core::fail(std::string("Read from COM7 failed: Input/output error (os error 5)")));
}

TEST(UsbConsoleFailures, WorkThatEndsAbnormallyIsTheTaskFailureText) {
    serial::PortAccess ports;
    ports.open = [](const std::string&, const serial::Settings&) -> serial::Result<std::unique_ptr<serial::Port>> {
        // Thrown, not returned as an error: the back end has to turn the exception into a rejected
        // call. Each command puts its own task name before the what() text.
        throw std::runtime_error("the port list changed");
    };
    Backend backend(BackendOptions{.serial_ports = ports});
    EXPECT_EQ(backend.call("usb_read_serial", {{"port", "/dev/ttyACM0"}}),
              CallResult::rejected("serial read task failed: the port list changed"));
    EXPECT_EQ(backend.call("usb_read_fw_info", {{"port", "/dev/ttyACM0"}}),
              CallResult::rejected("fw-info read task failed: the port list changed"));
}

}  // namespace
}  // namespace qorvi::firmware_flash
