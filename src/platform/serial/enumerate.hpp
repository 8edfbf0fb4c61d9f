#pragma once
// The computer's serial ports, read from sysfs: every tty under class/tty
// that has a device behind it, with its kind and, for a USB port, the USB
// device's identifiers and strings. Where sysfs and the device nodes are is
// given, so that a fabricated tree tests the same walk as the real /sys.

#include "core/outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::serial {

struct Places {
    std::filesystem::path sysfs_root = "/sys";
    /// Where the device nodes are; a port is named `<dev_dir>/<tty name>`.
    std::filesystem::path dev_dir = "/dev";
};

enum class PortKind { usb, bluetooth, pci, platform, unknown };

struct UsbDetails {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> product{};

    bool operator==(const UsbDetails&) const = default;
};

struct PortInfo {
    std::string name;  // the device node's path
    PortKind kind = PortKind::unknown;
    std::optional<UsbDetails> usb{};  // present exactly for kind usb

    bool operator==(const PortInfo&) const = default;
};

/// The ports in the order of their tty names; a failure when class/tty
/// cannot be read at all.
core::Outcome<std::vector<PortInfo>> list_ports(const Places& places);

}  // namespace qorvi::serial
