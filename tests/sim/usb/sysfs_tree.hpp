#pragma once
// Fabricated sysfs trees of serial ports, shaped like the kernel's: each tty
// under class/tty links to its place under devices/, whose `device` link
// leads to the hardware it belongs to, and each directory names its bus or
// class through a `subsystem` link.
//
//   SysfsTree tree(dir / "sys");
//   tree.add_usb("ttyACM0", {.vid = 0x303a, .pid = 0x1001, .product = "USB JTAG/serial debug unit"});
//   tree.add_rfcomm("rfcomm0");

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qorvi::sim::usb {

struct UsbDevice {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> product{};
    std::optional<std::string> serial{};
    std::optional<std::string> manufacturer{};
    /// A USB-serial adapter (ttyUSB: the port one level below the USB
    /// interface) rather than a CDC port (ttyACM: the interface itself).
    bool adapter = false;
};

class SysfsTree {
public:
    explicit SysfsTree(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    /// A USB serial port on a USB device of its own.
    void add_usb(const std::string& tty, const UsbDevice& device);
    /// A Bluetooth serial link, on a Bluetooth adapter that is itself a USB
    /// dongle (vendor 0x0403, so a walk that only looks for USB finds it).
    void add_rfcomm(const std::string& tty);
    /// A serial port of the main board (ttyS on the platform's 8250 driver).
    void add_platform(const std::string& tty);
    /// A serial port on a PCI card.
    void add_pci(const std::string& tty);
    /// A tty without hardware (tty0, console, ptmx).
    void add_virtual(const std::string& tty);

private:
    std::filesystem::path device_dir(const std::string& path, const std::string& subsystem);
    void add_tty(const std::string& tty, const std::filesystem::path& parent, bool with_device_link);

    std::filesystem::path root_;
    int next_usb_port_ = 1;
};

}  // namespace qorvi::sim::usb
