#pragma once
// The controller's firmware console as it looks from the device's side of
// the USB cable, on a pseudo-terminal: the console holds the master side and
// keeps the slave open (so that the terminal outlives every client), and a
// test links `<dev dir>/ttyACM0` to the slave for the back end to open.
//
// It reads the request lines that arrive ("QORVI GETSERIAL\n"), notes each
// with the clock's time, and answers them from a scenario.
//
//   sim::usb::Console console({.answers = {{"GETSERIAL", {.reply = "QORVI SERIAL S-1\r\n"}}}});
//   console.link(dev_dir / "ttyACM0");

#include "core/clock.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorvi::sim::usb {

/// How the console answers one request word.
struct Answer {
    /// Printed before the reply (boot chatter, log lines), on every request
    /// that is answered.
    std::string before{};
    /// The reply's bytes, line end included (or left out); none: only
    /// `before` is printed.
    std::optional<std::string> reply{};
    /// Requests of this word that go unanswered before the console answers
    /// (2: only the third request gets an answer).
    int ignore_first = 0;
    /// How many requests get an answer after those; 0: every one.
    int max_answers = 0;
    /// The sizes of the writes that `before` and the reply are cut into, in
    /// order; what is left goes in one last write. Each write after the
    /// first waits until the port has read what came before, so that every
    /// write reaches the port in a read of its own.
    std::vector<std::size_t> write_sizes{};
};

struct Scenario {
    /// Printed as soon as the console starts, before any request.
    std::string at_start{};
    /// By request word ("GETSERIAL"); a word not here gets no answer.
    std::map<std::string, Answer, std::less<>> answers{};
};

/// One line the console received, without its line feed, and when.
struct ReceivedLine {
    std::string text;
    core::Clock::time_point at;
};

class Console {
public:
    explicit Console(Scenario scenario);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    /// The slave side's device path (/dev/pts/N).
    const std::string& slave_path() const { return slave_path_; }
    /// Makes `link` a symbolic link to the slave side.
    void link(const std::filesystem::path& link) const;

    /// Prints bytes on the console's own account.
    void print(std::string_view bytes);

    std::vector<ReceivedLine> received() const;

private:
    void serve();
    void handle(const std::string& line);
    void write_out(std::string_view bytes, const std::vector<std::size_t>& sizes);
    void write_fully(std::string_view bytes);
    void wait_until_read();
    /// Whether some request may still get an answer.
    bool answers_left() const;

    Scenario scenario_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::map<std::string, int, std::less<>> requests_seen_;

    mutable std::mutex m_;
    std::vector<ReceivedLine> received_;
    std::mutex write_m_;
    std::atomic<bool> stop_{false};
    /// Held once no request can get an answer any more, so that the
    /// client's read limits pass in virtual time.
    std::optional<core::virtual_time::NoAnswerComing> silent_;
    std::thread thread_;
};

}  // namespace qorvi::sim::usb
