// The sysfs walk over fabricated trees shaped like the kernel's.

#include "platform/serial/enumerate.hpp"
#include "sim/usb/sysfs_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qorvi::serial {
namespace {

using sim::usb::SysfsTree;
using sim::usb::UsbDevice;

// The tree holds one tty for each way a port can hang on the machine, added in an order that
// differs from the expected one.
TEST(ListPorts, KindsAndUsbDetailsComeFromTheDeviceChain) {
    testing::TempDir dir;
    SysfsTree tree(dir / "sys");
    tree.add_usb("ttyACM0", {.vid = 0x303a,
                             .pid = 0x1001,
                             .product = "USB JTAG/serial debug unit",
                             .serial = "F4:12:FA:00:11:22",
                             .manufacturer = "Espressif"});
    // No product, serial or manufacturer is given, so all three must come back as nullopt and not
    // as empty strings.
    tree.add_usb("ttyUSB0", {.vid = 0x1a86, .pid = 0x7523, .adapter = true});
    tree.add_rfcomm("rfcomm0");
    tree.add_platform("ttyS0");
    tree.add_pci("ttyS4");
    // Neither virtual tty may be listed: seven entries go in, five ports come out.
    tree.add_virtual("tty0");
    tree.add_virtual("ptmx");

    auto ports = list_ports({dir / "sys", "/dev"});
    ASSERT_TRUE(ports) << ports.error();
    // Ports are expected in byte order of their names, so "ttyS4" comes before "ttyUSB0".
    // UsbDetails takes serial, manufacturer, product, an order unlike the one used for the tree
    // above.
    const std::vector<PortInfo> want = {
        {"/dev/rfcomm0", PortKind::bluetooth, std::nullopt},
        {"/dev/ttyACM0", PortKind::usb,
         UsbDetails{0x303a, 0x1001, "F4:12:FA:00:11:22", "Espressif", "USB JTAG/serial debug unit"}},
        {"/dev/ttyS0", PortKind::platform, std::nullopt},
        {"/dev/ttyS4", PortKind::pci, std::nullopt},
        {"/dev/ttyUSB0", PortKind::usb, UsbDetails{0x1a86, 0x7523, std::nullopt, std::nullopt, std::nullopt}},
    };
    // Stops here on a wrong count, since the loop indexes both lists.
    ASSERT_EQ(ports->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ((*ports)[i], want[i]);
    }
}

TEST(ListPorts, FailsWhenTheTreeHasNoTtyClass) {
    testing::TempDir dir;
    EXPECT_FALSE(list_ports({dir / "no-such-sys", "/dev"}));
    // A tree without ports is no failure.
    SysfsTree empty(dir / "sys");
    auto ports = list_ports({dir / "sys", "/dev"});
    ASSERT_TRUE(ports);
    EXPECT_TRUE(ports->empty());
}

}  // namespace
}  // namespace qorvi::serial
