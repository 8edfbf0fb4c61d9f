// A factory flash through the qorvi-harness program, on the real clock: the
// simulated boot loader on a pseudo-terminal that a fabricated sysfs tree
// lists as the chip's USB-Serial/JTAG port, the image in a resource
// directory given on the command line.

#include "firmware_flash/factory.hpp"
#include "image_builder.hpp"
#include "sim/usb/boot_loader.hpp"
#include "sim/usb/boot_loader_ports.hpp"
#include "sim/usb/sysfs_tree.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qorvi::firmware_flash {
namespace {

TEST(UsbFlashHarness, FlashesThroughAPseudoTerminal) {
    testing::TempDir dir;
    sim::usb::SysfsTree tree(dir / "sys");
    // The listing comes from this tree and the device node from dir / "dev", so both have to use
    // the name ttyACM0 for the port to be found and opened.
    tree.add_usb("ttyACM0", {.vid = 0x303A, .pid = 0x1001, .product = "USB JTAG/serial debug unit"});
    std::filesystem::create_directories(dir / "dev");
    sim::usb::PtyBootLoader chip(std::make_shared<sim::usb::BootLoader>(sim::usb::ChipSetup{.flash_size = 4 << 20}));
    chip.link(dir / "dev" / "ttyACM0");

    // The layout ends at 0x10000 + 0x100000 = 0x110000, well inside the chip's 4 MB, so the size
    // check lets it through.
    const auto image = images::esp_image(100'000, 0x20, {{0x9000, 0x6000}, {0x10000, 0x100000}});
    const auto path = dir / "resources" / find_bundled("vask")->resource;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the harness
    // process starts and reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    const std::string port = (dir / "dev" / "ttyACM0").string();
    // The second request goes through fmt::format, so its literal braces are doubled; the first is
    // sent as written.
    auto run = testing::run_harness(
        {
            R"({"id":1,"cmd":"usb_bundled_firmware","args":{}})",
            fmt::format(R"({{"id":2,"cmd":"usb_flash_firmware","args":{{"port":"{}","variant":"vask"}}}})", port),
        },
        {"--resource-dir", (dir / "resources").string(), "--sysfs-root", (dir / "sys").string(), "--dev-dir",
         (dir / "dev").string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(core::compact(run.answer(1)), R"({"id":1,"ok":["vask"]})");
    EXPECT_EQ(core::compact(run.answer(2)), R"({"id":2,"ok":null})");

    const auto events = run.events("firmware-flash-progress");
    // One event each for connecting, writing and done is the least; it also makes events[1] valid
    // to read below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(
        core::compact(events.front()),
        R"({"event":"firmware-flash-progress","payload":{"stage":"connecting","current":0,"total":0,"percent":0.0}})");
    EXPECT_EQ(events[1]["payload"]["stage"], "writing");
    const auto& done = events.back()["payload"];
    EXPECT_EQ(done["stage"], "done");
    EXPECT_EQ(done["percent"].get<double>(), 100.0);
    EXPECT_EQ(done["current"], done["total"]);
    // The chip lives in this process, so the bytes compared here have gone from the harness
    // through the pseudo-terminal into its flash.
    EXPECT_EQ(chip.chip().flash_bytes(0, image.size()), image);
}

}  // namespace
}  // namespace qorvi::firmware_flash
