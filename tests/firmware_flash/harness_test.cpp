// The USB console commands through the qorvi-harness program, pointed at a
// fabricated sysfs tree and a directory of links to simulated consoles, on
// the real clock.

#include "sim/usb/console.hpp"
#include "sim/usb/sysfs_tree.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorvi::firmware_flash {
namespace {

// One harness process serves two simulated consoles through links in a fabricated dev directory,
// so the serial read goes to ttyACM0 and the firmware read to ttyACM1.
TEST(UsbConsoleHarness, ListReadSerialAndFirmwareInfo) {
    testing::TempDir dir;
    sim::usb::SysfsTree tree(dir / "sys");
    // The port of the other vendor is added first, so the expected list shows that board ports are
    // moved ahead of it.
    tree.add_usb("ttyACM0", {.vid = 0x1234, .pid = 0x0001, .product = "Other"});
    tree.add_usb("ttyACM1", {.vid = 0x303a, .pid = 0x1001, .product = "USB JTAG/serial debug unit"});
    tree.add_platform("ttyS0");
    std::filesystem::create_directory(dir / "dev");

    // Two controllers: the harness runs its calls side by side, and one port
    // serves one exchange at a time.
    sim::usb::Console first({.answers = {{"GETSERIAL", {.reply = "QORVI SERIAL QV4-00017\r\n"}}}});
    // The line ending is a separate ordinary literal, because inside the raw string the escapes
    // would stay as backslash characters.
    sim::usb::Console second(
        {.answers = {{"GETFWINFO",
                      {.reply = R"(QORVI FWINFO {"version":"1.4.2","variant":"lumkin","serial":"QV4-00018"})"
                                "\r\n"}}}});
    first.link(dir / "dev" / "ttyACM0");
    second.link(dir / "dev" / "ttyACM1");
    const std::string acm0 = (dir / "dev" / "ttyACM0").string(), acm1 = (dir / "dev" / "ttyACM1").string();

    // Answers are looked up by id below, since calls that run side by side may finish in another
    // order. Call 4 leaves out the port and has to fail on its arguments.
    auto run = testing::run_harness(
        {
            R"({"id":1,"cmd":"usb_list_ports","args":{}})",
            fmt::format(R"({{"id":2,"cmd":"usb_read_serial","args":{{"port":"{}"}}}})", acm0),
            fmt::format(R"({{"id":3,"cmd":"usb_read_fw_info","args":{{"port":"{}"}}}})", acm1),
            R"({"id":4,"cmd":"usb_read_serial","args":{}})",
        },
        {"--sysfs-root", (dir / "sys").string(), "--dev-dir", (dir / "dev").string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // The ids appear in decimal: 0x303a is 12346, 0x1001 is 4097 and 0x1234 is 4660. The port
    // names carry the directory given by --dev-dir, and the platform port ttyS0 is absent.
    EXPECT_EQ(core::compact(run.answer(1)),
              fmt::format(R"({{"id":1,"ok":[{{"portName":"{}","product":"USB JTAG/serial debug unit","vid":12346,)"
                          R"("pid":4097,"isEsp":true}},{{"portName":"{}","product":"Other","vid":4660,"pid":1,)"
                          R"("isEsp":false}}]}})",
                          acm1, acm0));
    EXPECT_EQ(core::compact(run.answer(2)), R"({"id":2,"ok":"QV4-00017"})");
    EXPECT_EQ(core::compact(run.answer(3)),
              R"({"id":3,"ok":{"version":"1.4.2","variant":"lumkin","serial":"QV4-00018"}})");
    EXPECT_EQ(
        core::compact(run.answer(4)),
        R"({"id":4,"err":"invalid args `port` for command `usb_read_serial`: command usb_read_serial missing required key port"})");
    // The size is asserted before the element is read. One request means that call 4 sent nothing
    // to this console.
    ASSERT_EQ(first.received().size(), 1u);
    EXPECT_EQ(first.received()[0].text, "QORVI GETSERIAL");
}

}  // namespace
}  // namespace qorvi::firmware_flash
