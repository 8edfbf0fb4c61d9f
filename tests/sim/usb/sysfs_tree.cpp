/*
 * Builds directories, attribute files and symbolic links under a root, so that code walking sysfs
 * can run against made-up hardware. The constructor lays out the class and bus directories that
 * later links point to. Each public adder then makes the hardware's directory through device_dir
 * and hands it to add_tty, which hangs the tty below it and links it from class/tty. USB devices
 * and Bluetooth adapters draw their port numbers from one counter, so their directories never
 * collide.
 */
#include "sim/usb/sysfs_tree.hpp"

#include <fmt/format.h>

#include <fstream>

namespace qorvi::sim::usb {

namespace fs = std::filesystem;

namespace {
void write_attribute(const fs::path& file, const std::string& value) { std::ofstream(file) << value << '\n'; }
// The link's text is relative to the directory that holds it, so class/tty/ttyS0 points to
// ../../devices/platform/serial8250/tty/ttyS0. That directory must exist already, and an existing
// link makes the call throw, as when one tty name is added twice.
void relative_link(const fs::path& target, const fs::path& link) {
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}
constexpr const char* kUsbHost = "devices/pci0000:00/0000:00:14.0/usb1";
}  // namespace

SysfsTree::SysfsTree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "class" / "bluetooth");
    for (const char* bus : {"usb", "usb-serial", "pci", "platform"}) fs::create_directories(root_ / "bus" / bus);
}

fs::path SysfsTree::device_dir(const std::string& path, const std::string& subsystem) {
    const fs::path dir = root_ / path;
    fs::create_directories(dir);
    // Two ttys may share one device directory, as on the platform or PCI device; the second finds
    // the link in place and must not make it again.
    if (!fs::is_symlink(dir / "subsystem")) relative_link(root_ / subsystem, dir / "subsystem");
    return dir;
}

void SysfsTree::add_tty(const std::string& tty, const fs::path& parent, bool with_device_link) {
    const fs::path dir = parent / "tty" / tty;
    fs::create_directories(dir);
    relative_link(root_ / "class" / "tty", dir / "subsystem");
    write_attribute(dir / "uevent", fmt::format("MAJOR=166\nMINOR=0\nDEVNAME={}", tty));
    if (with_device_link) relative_link(parent, dir / "device");
    relative_link(dir, root_ / "class" / "tty" / tty);
}

void SysfsTree::add_usb(const std::string& tty, const UsbDevice& device) {
    const std::string port = fmt::format("1-{}", next_usb_port_++);
    const fs::path usb = device_dir(fmt::format("{}/{}", kUsbHost, port), "bus/usb");
    write_attribute(usb / "uevent", "DEVTYPE=usb_device\nDRIVER=usb");
    write_attribute(usb / "idVendor", fmt::format("{:04x}", device.vid));
    write_attribute(usb / "idProduct", fmt::format("{:04x}", device.pid));
    // An absent value leaves no file at all, which a reader can tell from an empty one.
    if (device.product) write_attribute(usb / "product", *device.product);
    if (device.serial) write_attribute(usb / "serial", *device.serial);
    if (device.manufacturer) write_attribute(usb / "manufacturer", *device.manufacturer);

    const fs::path interface = device_dir(fmt::format("{}/{}/{}:1.0", kUsbHost, port, port), "bus/usb");
    write_attribute(interface / "uevent", "DEVTYPE=usb_interface\nINTERFACE=2/2/1");
    write_attribute(interface / "bInterfaceNumber", "00");
    if (!device.adapter) return add_tty(tty, interface, true);

    // An adapter's tty lies one level deeper: its device link leads to <interface>/ttyUSB0, and
    // the USB interface is that directory's parent.
    const fs::path serial_port = interface / tty;
    fs::create_directories(serial_port);
    relative_link(root_ / "bus" / "usb-serial", serial_port / "subsystem");
    add_tty(tty, serial_port, true);
}

void SysfsTree::add_rfcomm(const std::string& tty) {
    const std::string port = fmt::format("1-{}", next_usb_port_++);
    const fs::path usb = device_dir(fmt::format("{}/{}", kUsbHost, port), "bus/usb");
    write_attribute(usb / "uevent", "DEVTYPE=usb_device");
    write_attribute(usb / "idVendor", "0403");
    write_attribute(usb / "idProduct", "0001");
    const fs::path interface = device_dir(fmt::format("{}/{}/{}:1.0", kUsbHost, port, port), "bus/usb");
    write_attribute(interface / "uevent", "DEVTYPE=usb_interface");
    // The tty's device link leads here, so a walk upwards meets the bluetooth subsystem before it
    // reaches the USB directories.
    const fs::path hci = interface / "bluetooth" / "hci0";
    fs::create_directories(hci);
    relative_link(root_ / "class" / "bluetooth", hci / "subsystem");
    add_tty(tty, hci, true);
}

void SysfsTree::add_platform(const std::string& tty) {
    add_tty(tty, device_dir("devices/platform/serial8250", "bus/platform"), true);
}

void SysfsTree::add_pci(const std::string& tty) {
    add_tty(tty, device_dir("devices/pci0000:00/0000:00:16.3", "bus/pci"), true);
}

void SysfsTree::add_virtual(const std::string& tty) {
    const fs::path dir = root_ / "devices" / "virtual";
    fs::create_directories(dir);
    add_tty(tty, dir, false);
}

}  // namespace qorvi::sim::usb
