// usb_list_ports over fabricated sysfs trees.

#include "sim/usb/sysfs_tree.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qorvi::firmware_flash {
namespace {

using sim::usb::SysfsTree;
using testing::Backend;
using testing::BackendOptions;
using testing::CallResult;

// The fabricated root replaces the sysfs tree, while "/dev" is the directory that the expected
// port names start with.
Backend backend_over(const std::filesystem::path& sysfs_root) {
    return Backend(BackendOptions{.serial_ports = serial::PortAccess{.places = {sysfs_root, "/dev"}}});
}

// The tree mixes USB ports with four other kinds. Seven USB ports are expected back, the five
// marked isEsp first, and within both groups the order of enumeration is kept.
TEST(UsbListPorts, UsbPortsOnlyTheBoardVendorsFirstInEnumerationOrder) {
    testing::TempDir dir;
    SysfsTree tree(dir / "sys");
    tree.add_usb("ttyACM0", {.vid = 0x2341, .pid = 0x0043, .product = "Uno"});
    tree.add_usb("ttyACM1", {.vid = 0x10c4, .pid = 0xea60, .product = "CP2102 USB to UART Bridge Controller"});
    tree.add_usb("ttyACM2", {.vid = 0x303a, .pid = 0x1001, .product = "USB JTAG/serial debug unit"});
    // Without a product string the port is still listed, with product null.
    tree.add_usb("ttyACM3", {.vid = 0x303a, .pid = 0x1001});
    tree.add_usb("ttyUSB0", {.vid = 0x0403, .pid = 0x6001, .product = "FT232R USB UART", .adapter = true});
    tree.add_usb("ttyUSB1", {.vid = 0x1a86, .pid = 0x7523, .product = "USB Serial", .adapter = true});
    tree.add_usb("ttyUSB2", {.vid = 0x067b, .pid = 0x2303, .adapter = true});
    // These four ports have no USB device behind them and must add nothing to the answer.
    tree.add_rfcomm("rfcomm0");
    tree.add_platform("ttyS0");
    tree.add_pci("ttyS4");
    tree.add_virtual("tty0");

    auto answer = backend_over(dir / "sys").call("usb_list_ports");
    ASSERT_TRUE(answer.ok) << answer;
    // ttyACM0 comes first in the tree but sixth here, behind ttyUSB1, because 0x2341 (9025) is not
    // taken for a board vendor. The ids are printed in decimal, so 0x10c4 is 4292 and 0xea60 is
    // 60000.
    EXPECT_EQ(
        core::compact(*answer.ok),
        R"([{"portName":"/dev/ttyACM1","product":"CP2102 USB to UART Bridge Controller","vid":4292,"pid":60000,"isEsp":true},)"
        R"({"portName":"/dev/ttyACM2","product":"USB JTAG/serial debug unit","vid":12346,"pid":4097,"isEsp":true},)"
        R"({"portName":"/dev/ttyACM3","product":null,"vid":12346,"pid":4097,"isEsp":true},)"
        R"({"portName":"/dev/ttyUSB0","product":"FT232R USB UART","vid":1027,"pid":24577,"isEsp":true},)"
        R"({"portName":"/dev/ttyUSB1","product":"USB Serial","vid":6790,"pid":29987,"isEsp":true},)"
        R"({"portName":"/dev/ttyACM0","product":"Uno","vid":9025,"pid":67,"isEsp":false},)"
        R"({"portName":"/dev/ttyUSB2","product":null,"vid":1659,"pid":8963,"isEsp":false}])");
}

// A tree without USB ports and a root that was never created give the same successful empty array,
// so a caller need not treat a missing sysfs as an error.
TEST(UsbListPorts, NoPortsOrNoTreeAnswerAnEmptyList) {
    testing::TempDir dir;
    SysfsTree tree(dir / "sys");
    tree.add_platform("ttyS0");
    tree.add_rfcomm("rfcomm0");
    EXPECT_EQ(backend_over(dir / "sys").call("usb_list_ports"), CallResult::resolved(core::Value::array()));
    EXPECT_EQ(backend_over(dir / "missing").call("usb_list_ports"), CallResult::resolved(core::Value::array()));
}

}  // namespace
}  // namespace qorvi::firmware_flash
