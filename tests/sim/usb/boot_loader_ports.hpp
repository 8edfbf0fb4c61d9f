#pragma once
// The two ways the simulated boot loader meets the back end.
//
// In process: the opener of `loader_opener` hands the back end a port whose
// writes go straight to the chip and whose reads take its answers; a read
// with nothing to take waits its time-out on the core clock, so that a
// silent chip runs its time-outs in virtual time. The port notes every
// DTR, RTS and speed change, and can refuse the modem lines as a
// pseudo-terminal does.
//
// On a pseudo-terminal: a thread serves the master side, so that the back
// end opens the chip like any serial port (and the harness can reach it).

#include "platform/serial/port.hpp"
#include "sim/usb/boot_loader.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorvi::sim::usb {

/// One change the back end made to the in-process port.
struct LineChange {
    enum class Kind { dtr, rts, baud } kind;
    std::uint32_t value;  // 0 or 1 for a line, the speed for baud
    bool operator==(const LineChange&) const = default;
};

struct PortSetup {
    /// set_dtr and set_rts fail, as on a pseudo-terminal.
    bool no_modem_lines = false;
};

/// Opens an in-process port of `chip` for `name`; any other name fails as a
/// missing device node does. `changes` (when given) collects the line and
/// speed changes of every port it opened.
serial::Opener loader_opener(std::string name, std::shared_ptr<BootLoader> chip, PortSetup setup = {},
                             std::shared_ptr<std::vector<LineChange>> changes = nullptr);

class PtyBootLoader {
public:
    explicit PtyBootLoader(std::shared_ptr<BootLoader> chip);
    ~PtyBootLoader();
    PtyBootLoader(const PtyBootLoader&) = delete;
    PtyBootLoader& operator=(const PtyBootLoader&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    /// Makes `link` a symbolic link to the slave side.
    void link(const std::filesystem::path& link) const;
    BootLoader& chip() { return *chip_; }

private:
    void serve();

    std::shared_ptr<BootLoader> chip_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qorvi::sim::usb
