#include "sim/usb/console.hpp"

#include "sim/usb/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qorvi::sim::usb {

namespace {
/// How long, in real time, a cut write waits at most for the reader.
constexpr auto kReaderPatience = std::chrono::seconds(2);
}  // namespace

Console::Console(Scenario scenario) : scenario_(std::move(scenario)) {
    slave_path_ = open_raw_pty(master_, slave_);
    if (!scenario_.at_start.empty()) write_fully(scenario_.at_start);
    if (!answers_left()) silent_.emplace();
    thread_ = std::thread([this] { serve(); });
}

Console::~Console() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
}

void Console::link(const std::filesystem::path& link) const { std::filesystem::create_symlink(slave_path_, link); }

void Console::print(std::string_view bytes) {
    std::lock_guard lock(write_m_);
    write_fully(bytes);
}

std::vector<ReceivedLine> Console::received() const {
    std::lock_guard lock(m_);
    return received_;
}

void Console::serve() {
    std::string partial;
    char buffer[4096];
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t feed; (feed = partial.find('\n')) != std::string::npos;) {
            std::string line = partial.substr(0, feed);
            partial.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                std::lock_guard lock(m_);
                received_.push_back({line, core::Clock::now()});
            }
            handle(line);
        }
    }
}

void Console::handle(const std::string& line) {
    constexpr std::string_view kBrand = "QORVI ";
    if (!line.starts_with(kBrand)) return;
    const std::string word = line.substr(kBrand.size());
    auto it = scenario_.answers.find(word);
    if (it == scenario_.answers.end()) return;
    const Answer& answer = it->second;
    const int seen = ++requests_seen_[word];
    if (seen <= answer.ignore_first) return;
    if (answer.max_answers > 0 && seen > answer.ignore_first + answer.max_answers) return;
    std::lock_guard lock(write_m_);
    write_out(answer.before + answer.reply.value_or(""), answer.write_sizes);
    // Said only after the answer is written: the port already holds it.
    if (!silent_ && !answers_left()) silent_.emplace();
}

bool Console::answers_left() const {
    for (const auto& [word, answer] : scenario_.answers) {
        if (answer.before.empty() && !answer.reply) continue;  // prints nothing when it answers
        if (answer.max_answers == 0) return true;
        const auto seen = requests_seen_.find(word);
        if ((seen == requests_seen_.end() ? 0 : seen->second) < answer.ignore_first + answer.max_answers) return true;
    }
    return false;
}

void Console::write_out(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    std::size_t at = 0;
    bool first = true;
    auto piece = [&](std::size_t size) {
        if (!first) wait_until_read();
        first = false;
        write_fully(bytes.substr(at, size));
        at += std::min(size, bytes.size() - at);
    };
    for (std::size_t size : sizes) {
        if (at >= bytes.size()) return;
        piece(size);
    }
    if (at < bytes.size()) piece(bytes.size() - at);
}

void Console::write_fully(std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
}

void Console::wait_until_read() {
    // poll() on the slave first moves what the terminal still holds in
    // flight to the port's queue, so that POLLIN then says exactly whether
    // the port has read everything written so far.
    const auto give_up = std::chrono::steady_clock::now() + kReaderPatience;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
        pollfd p{slave_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        // The port's reader takes the bytes at its own pace; no event tells
        // the device side that the queue has emptied.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace qorvi::sim::usb
