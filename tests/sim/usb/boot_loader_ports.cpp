/*
 * Carries bytes between a serial client and a simulated chip, by direct calls or over a
 * pseudo-terminal. LoaderPort runs the chip inside write_all and keeps the answers until read
 * takes them, so nothing new arrives between writes. PtyBootLoader has a thread that polls the
 * master side, passes what it reads to the chip and writes the answers back. Once the chip reports
 * its link dropped, the port fails with EIO and the thread closes the master.
 */
#include "sim/usb/boot_loader_ports.hpp"

#include "core/clock.hpp"
#include "sim/usb/pty.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qorvi::sim::usb {

namespace {

class LoaderPort final : public serial::Port {
public:
    LoaderPort(std::string name, std::shared_ptr<BootLoader> chip, PortSetup setup,
               std::shared_ptr<std::vector<LineChange>> changes, core::Clock::duration read_timeout)
        : name_(std::move(name)),
          chip_(std::move(chip)),
          setup_(setup),
          changes_(std::move(changes)),
          read_timeout_(read_timeout) {}

    const std::string& name() const override { return name_; }
    serial::Result<void> set_dtr(bool on) override { return line(LineChange::Kind::dtr, on); }
    serial::Result<void> set_rts(bool on) override { return line(LineChange::Kind::rts, on); }
    serial::Result<void> set_baud_rate(std::uint32_t baud) override {
        // Only noted: a speed is accepted even without modem lines, and the chip is not told of it
        // here.
        note({LineChange::Kind::baud, baud});
        return {};
    }
    void set_read_timeout(core::Clock::duration timeout) override { read_timeout_ = timeout; }
    serial::Result<void> discard_input() override {
        pending_.clear();
        return {};
    }
    serial::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        if (chip_->dropped()) return std::unexpected(serial::Error::from_errno(EIO));
        // A write during which the link drops still succeeds and keeps the answers made before the
        // drop; the next write, or a read once those are used up, gives EIO.
        auto answer = chip_->receive(bytes);
        pending_.insert(pending_.end(), answer.begin(), answer.end());
        return {};
    }
    serial::Result<void> flush() override { return {}; }
    serial::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (pending_.empty()) {
            if (chip_->dropped()) return std::unexpected(serial::Error::from_errno(EIO));
            // Nothing more comes until the back end writes again.
            core::block_for(read_timeout_);
            return std::unexpected(serial::Error::timeout());
        }
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

private:
    serial::Result<void> line(LineChange::Kind kind, bool on) {
        if (setup_.no_modem_lines) return std::unexpected(serial::Error::from_errno(ENOTTY));
        note({kind, on ? 1u : 0u});
        return {};
    }
    void note(LineChange change) {
        if (changes_) changes_->push_back(change);
    }

    std::string name_;
    std::shared_ptr<BootLoader> chip_;
    PortSetup setup_;
    std::shared_ptr<std::vector<LineChange>> changes_;
    core::Clock::duration read_timeout_;
    core::Bytes pending_;
};

}  // namespace

serial::Opener loader_opener(std::string name, std::shared_ptr<BootLoader> chip, PortSetup setup,
                             std::shared_ptr<std::vector<LineChange>> changes) {
    return [name = std::move(name), chip = std::move(chip), setup, changes](
               const std::string& wanted,
               const serial::Settings& settings) -> serial::Result<std::unique_ptr<serial::Port>> {
        if (wanted != name) return std::unexpected(serial::Error::from_errno(ENOENT));
        // Each opening starts with no pending answers but shares the chip, so its flash, registers
        // and log last from one opening to the next.
        return std::make_unique<LoaderPort>(wanted, chip, setup, changes, settings.read_timeout);
    };
}

PtyBootLoader::PtyBootLoader(std::shared_ptr<BootLoader> chip) : chip_(std::move(chip)) {
    // The slave stays open here until destruction, which keeps the master from seeing a hang-up
    // when a client closes its own end.
    slave_path_ = open_raw_pty(master_, slave_);
    thread_ = std::thread([this] { serve(); });
}

PtyBootLoader::~PtyBootLoader() {
    stop_ = true;
    // Joined before the closes, so serve never polls a closed descriptor and has finished with
    // master_, which it sets to -1 after a drop.
    thread_.join();
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
}

void PtyBootLoader::link(const std::filesystem::path& link) const {
    std::filesystem::create_symlink(slave_path_, link);
}

void PtyBootLoader::serve() {
    std::uint8_t buffer[4096];
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        auto answer = chip_->receive(std::span(buffer, static_cast<std::size_t>(n)));
        // Answers to commands that came ahead of the dropped block in the same read are discarded
        // with it.
        if (chip_->dropped()) {
            // The cable is pulled: the port sees its terminal hang up.
            ::close(master_);
            master_ = -1;
            return;
        }
        // A write may take only part of the answer, so the next one goes on from `at`. A full
        // terminal is waited for in steps of 20 ms, so that stop_ is still noticed.
        for (std::size_t at = 0; at < answer.size() && !stop_;) {
            const ssize_t w = ::write(master_, answer.data() + at, answer.size() - at);
            if (w > 0) {
                at += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else {
                pollfd o{master_, POLLOUT, 0};
                ::poll(&o, 1, 20);
            }
        }
    }
}

}  // namespace qorvi::sim::usb
