// usb_bundled_firmware and usb_flash_firmware through the dispatcher, with a
// temporary resource directory, a fabricated sysfs tree and the simulated
// boot loader in process, in virtual time.

#include "firmware_flash/factory.hpp"
#include "image_builder.hpp"
#include "sim/usb/boot_loader.hpp"
#include "sim/usb/boot_loader_ports.hpp"
#include "sim/usb/sysfs_tree.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

namespace qorvi::firmware_flash {
namespace {

using images::esp_image;
using sim::usb::BootLoader;
using sim::usb::ChipSetup;
using testing::Backend;
using testing::BackendOptions;
using testing::CallResult;
namespace opcode = sim::usb::opcode;

constexpr std::uint32_t MB = 1 << 20;

void write_file(const std::filesystem::path& path, const core::Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// An image that compresses badly, so that it takes several blocks.
core::Bytes noisy_image(std::size_t length, std::vector<images::Partition> table) {
    // The random bytes start at 0x9100, past the table at 0x8000 to 0x8FFF, so the magic and the
    // entries stay as esp_image made them. The fixed seed gives the same bytes on each run, which
    // the "block 4 of 7" text in a later test depends on.
    auto image = esp_image(length, 0x20, table);
    std::mt19937 gen(7);
    for (std::size_t i = 0x9100; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(gen());
    return image;
}

// The suffix brings its own leading blank, because it follows the word "flash" directly, and it is
// empty when the image names no size. The last argument appears twice, as the size found and as
// the size to look for.
std::string too_large(const char* needs, const char* suffix, const char* has) {
    return fmt::format(
        "This firmware image doesn't fit this device and was not written (the device is unchanged). Its partition "
        "layout needs {} of flash{}, but this device only has {}. Flashing it would brick the device. Use a firmware "
        "image built for a {} flash — this is almost certainly the wrong hardware variant or flash-size build for "
        "this unit.",
        needs, suffix, has, has);
}

std::string not_usb(const std::string& port) {
    return port + " is not a USB serial port — is the device plugged in over USB?";
}

/// The back end with a USB port (ttyACM0, the chip's own USB-Serial/JTAG)
/// whose opener reaches the simulated chip, a Bluetooth serial port, and a
/// resource directory.
struct Rig {
    // The order of the members matters: options() runs while backend is being initialized and uses
    // dir, port and chip, so those come before it. As backend is last, it is also destroyed first,
    // while what its opener refers to still exists.
    testing::VirtualClock clock;
    testing::TempDir dir;
    std::shared_ptr<BootLoader> chip;
    std::string port = (dir / "dev" / "ttyACM0").string();
    std::string bluetooth = (dir / "dev" / "rfcomm0").string();
    std::atomic<int> opened{0};
    Backend backend;

    explicit Rig(ChipSetup setup = {}, bool with_resources = true)
        : chip(std::make_shared<BootLoader>(std::move(setup))), backend(options(with_resources)) {}

    BackendOptions options(bool with_resources) {
        sim::usb::SysfsTree tree(dir / "sys");
        tree.add_usb("ttyACM0", {.vid = 0x303A, .pid = 0x1001, .product = "USB JTAG/serial debug unit"});
        tree.add_usb("ttyACM1", {.vid = 0x10C4, .pid = 0xEA60});  // listed, but no device node
        tree.add_rfcomm("rfcomm0");
        std::filesystem::create_directories(dir / "dev");
        auto to_chip = sim::usb::loader_opener(port, chip);
        // Counts attempts, failed ones included. Names other than the rig's own port go to the
        // real open_port, so a missing node gives the system's own error text. The lambda keeps
        // this, and the atomic member prevents a Rig from being copied or moved.
        serial::Opener open = [this, to_chip](const std::string& name, const serial::Settings& settings) {
            ++opened;
            return name == port ? to_chip(name, settings) : serial::open_port(name, settings);
        };
        BackendOptions o{.serial_ports = serial::PortAccess{{dir / "sys", dir / "dev"}, open}};
        // Left unset, this leads to the "no resource directory" answer, which differs from that
        // for a directory without images.
        if (with_resources) o.resource_dir = dir / "resources";
        return o;
    }

    // May be called after the back end is built, as the images are looked up when a command runs.
    // The variant has to be one that find_bundled knows, since its result is dereferenced here.
    void bundle(std::string_view variant, const core::Bytes& image) {
        write_file(dir / "resources" / find_bundled(variant)->resource, image);
    }
    // Waits for the answer by moving the clock. An empty port argument stands for the rig's port,
    // while an empty variant is sent as it is.
    CallResult flash(std::string_view variant, std::string on = {}) {
        auto answer = backend.call_async("usb_flash_firmware",
                                         {{"port", on.empty() ? port : on}, {"variant", std::string(variant)}});
        return testing::finish(answer, clock);
    }
    // Events of successive flashes on one rig add up, so a test with several calls compares
    // against the count before each.
    std::vector<core::Value> progress() const {
        return const_cast<Backend&>(backend).events().payloads(core::events::kFlashProgress.name);
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : progress()) out.push_back(p["stage"].get<std::string>());
        return out;
    }
    bool wrote_flash() const { return chip->count(opcode::kFlashDeflBegin) + chip->count(opcode::kFlashDeflData) > 0; }
};

const core::Value kConnecting = core::Value::parse(R"({"stage":"connecting","current":0,"total":0,"percent":0.0})");

TEST(UsbFlashFirmware, WritesTheImageWithProgressEvents) {
    Rig rig(ChipSetup{.flash_size = 4 * MB});
    // The last partition ends at 0x10000 + (4 MB - 0x10000) = 4 MB exactly, so a layout that fills
    // the flash to its last byte has to be accepted.
    const auto image = noisy_image(0x9000 + 9000, {{0x9000, 0x6000}, {0x10000, 4 * MB - 0x10000}});
    rig.bundle("vask", image);
    EXPECT_EQ(rig.flash("vask"), CallResult::resolved(nullptr));
    EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);

    const auto events = rig.progress();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), kConnecting);
    const auto& done = events.back();
    EXPECT_EQ(done["stage"], "done");
    EXPECT_EQ(done["percent"].get<double>(), 100.0);
    EXPECT_EQ(done["current"], done["total"]);
    double last = -1;
    // Leaves out the connecting event at the front and the done event at the end. The percentages
    // may stay equal but not fall; last starts below zero so that 0.0 passes.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]["stage"], "writing");
        EXPECT_EQ(events[i]["total"], done["total"]);
        const double percent = events[i]["percent"].get<double>();
        EXPECT_DOUBLE_EQ(percent, events[i]["current"].get<double>() / events[i]["total"].get<double>() * 100);
        EXPECT_GE(percent, last);
        last = percent;
    }
    EXPECT_EQ(events[1]["percent"].get<double>(), 0.0);
}

TEST(UsbFlashFirmware, RefusesALayoutLargerThanTheFlash) {
    const struct {
        const char* name;
        std::size_t flash;
        // Byte 3 of the image. It decides just the remark in brackets: 0x30 gives 8 MB, 0x40 gives
        // 16 MB and 0x80 none. Whether the image is refused depends on the table, as the 8 MB
        // layout passes on an 8 MB chip with the same 0x30.
        std::uint8_t size_byte;
        std::vector<images::Partition> table;
        std::string want;  // empty: written
    } cases[] = {
        {"8 MB layout on 4 MB, built for 8 MB",
         4 * MB,
         0x30,
         {{0x9000, 0x6000}, {0x10000, 8 * MB - 0x10000}},
         too_large("8 MB", " (it looks built for 8 MB flash)", "4 MB")},
        {"byte 3 at 0x80: no suffix", 4 * MB, 0x80, {{0x10000, 8 * MB - 0x10000}}, too_large("8 MB", "", "4 MB")},
        {"8 MB layout on 8 MB", 8 * MB, 0x30, {{0x10000, 8 * MB - 0x10000}}, ""},
        {"an overflowing entry",
         16 * MB,
         0x40,
         {{0x9000, 0x6000}, {0xFFFF0000, 0x20000}},
         too_large("4096 MB", " (it looks built for 16 MB flash)", "16 MB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(ChipSetup{.flash_size = c.flash});
        const auto image = esp_image(0, c.size_byte, c.table);
        rig.bundle("tessid", image);
        const auto answer = rig.flash("tessid");
        if (c.want.empty()) {
            EXPECT_EQ(answer, CallResult::resolved(nullptr));
            EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);
        } else {
            EXPECT_EQ(answer, CallResult::rejected(c.want));
            // The refusal comes after connecting, since the flash size is read from the chip, but
            // before the first write command and the first writing event.
            EXPECT_FALSE(rig.wrote_flash());
            EXPECT_EQ(rig.stages(), std::vector<std::string>{"connecting"});
        }
    }
}

TEST(UsbFlashFirmware, AnUnreadableFlashIdentitySkipsTheSizeTest) {
    Rig rig(ChipSetup{.flash_size = 4 * MB, .faults = {.unreadable_flash_id = true}});
    // A layout no flash holds; with no size known, it is written all the same.
    const auto image = esp_image(0, 0x20, {{0xFFFF0000, 0x20000}});
    rig.bundle("lumkin", image);
    EXPECT_EQ(rig.flash("lumkin"), CallResult::resolved(nullptr));
    EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);
    EXPECT_EQ(rig.stages().back(), "done");
}

TEST(UsbFlashFirmware, FailuresOnTheWay) {
    const std::string connect_advice =
        ". Make sure it's plugged in over USB; if it won't connect, hold the BOOT button while plugging in.";
    const auto image = noisy_image(0x9000 + 6000, {{0x10000, 0x10000}});
    const struct {
        const char* name;
        sim::usb::LoaderFaults faults;
        // A format pattern for the port name, hence fmt::runtime below; patterns without {} ignore
        // the argument. Only the start of the message is compared with it.
        std::string want_prefix;
        // Empty means not compared. For the failing block the four writing events are the one at 0
        // percent and one after each of blocks 0, 1 and 2; block 3, counted from 0, is the "block
        // 4" of the text.
        std::vector<std::string> stages_before_end;
    } cases[] = {
        {"a silent device",
         {.silent = true},
         "Couldn't connect to the device on {}: the boot loader did not answer",
         {"connecting"}},
        {"an error at block 3",
         {.fail_block = 3},
         "Firmware flash failed: block 4 of 7: FLASH_DEFL_DATA failed: Flash write error (0x08)",
         {"connecting", "writing", "writing", "writing", "writing"}},
        {"a wrong MD5", {.wrong_md5 = true}, "Firmware flash failed: verification failed:", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(ChipSetup{.faults = c.faults});
        rig.bundle("brivo", image);
        const auto answer = rig.flash("brivo");
        ASSERT_TRUE(answer.err) << answer;
        EXPECT_TRUE(answer.err->starts_with(fmt::format(fmt::runtime(c.want_prefix), rig.port))) << *answer.err;
        if (c.faults.silent) {
            EXPECT_TRUE(answer.err->ends_with(connect_advice)) << *answer.err;
        }
        const auto stages = rig.stages();
        if (!c.stages_before_end.empty()) {
            EXPECT_EQ(stages, c.stages_before_end);
        }
        EXPECT_TRUE(stages.empty() || stages.back() != "done");
    }
}

TEST(UsbFlashFirmware, PortChecksComeAfterConnectingAndBeforeTheChip) {
    Rig rig;
    // A valid image, because the magic is checked before the port and would otherwise end the call
    // without an event.
    rig.bundle("vask", esp_image(0x9000, 0x20, {}));
    const std::string no_node = (rig.dir / "dev" / "ttyACM1").string();
    const std::string unlisted = (rig.dir / "dev" / "ttyACM9").string();
    const struct {
        std::string port;
        // ttyACM1 is listed as USB and so passes the check, then fails on opening for want of a
        // node. A bare "ttyACM0" is refused because the port is matched by its full path.
        std::string want;
    } cases[] = {
        {rig.bluetooth, not_usb(rig.bluetooth)},
        {unlisted, not_usb(unlisted)},
        {"ttyACM0", not_usb("ttyACM0")},  // the name as listed, exactly
        {no_node, fmt::format("Couldn't open {}: No such file or directory (os error 2)", no_node)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const std::size_t before = rig.progress().size();
        EXPECT_EQ(rig.flash("vask", c.port), CallResult::rejected(c.want));
        const auto events = rig.progress();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(), kConnecting);
    }
    EXPECT_TRUE(rig.chip->log().empty());
}

TEST(UsbFlashFirmware, AFailedEnumerationIsReported) {
    // Built without Rig, whose options() creates the sys tree; here the path given for it does not
    // exist. The image is written under the vask resource path, so that the call gets past the
    // image checks and fails at the listing.
    testing::VirtualClock clock;
    testing::TempDir dir;
    write_file(dir / "firmware" / "qorvi-vask-esp32s3.factory.bin", esp_image(0x100, 0x20, {}));
    Backend backend(BackendOptions{.serial_ports = serial::PortAccess{.places = {dir / "no-sys", dir.path()}},
                                   .resource_dir = dir.path()});
    auto answer = backend.call_async("usb_flash_firmware", {{"port", "/dev/ttyACM0"}, {"variant", "vask"}});
    EXPECT_EQ(testing::finish(answer, clock),
              CallResult::rejected(fmt::format("list serial ports: could not read {}: No such file or directory (os "
                                               "error 2)",
                                               (dir / "no-sys" / "class" / "tty").string())));
}

TEST(UsbFlashFirmware, AnImageWithoutTheEspMagicTouchesNothing) {
    const struct {
        const char* name;
        // Three ways to lack the magic: no first byte, a wrong one, and a wrong one in front of an
        // intact partition table. The check comes before connecting is announced and before the
        // opener is called.
        core::Bytes image;
    } cases[] = {
        {"empty", {}},
        {"one other byte", {0xEA}},
        {"a table but no magic",
         [] {
             auto i = esp_image(0, 0x20, {{0x10000, 0x1000}});
             i[0] = 0x00;
             return i;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.bundle("vask", c.image);
        EXPECT_EQ(rig.flash("vask"),
                  CallResult::rejected("Bundled firmware image is not a valid ESP image (missing 0xE9 magic)."));
        EXPECT_TRUE(rig.progress().empty());
        EXPECT_EQ(rig.opened.load(), 0);
    }
}

TEST(UsbBundledFirmware, ListsWhatIsPresentAndFlashesOnlyWhatReads) {
    Rig rig;
    EXPECT_EQ(rig.backend.call("usb_bundled_firmware"), CallResult::resolved(core::Value::array()));
    rig.bundle("brivo", esp_image(0x9000, 0x20, {}));
    rig.bundle("vask", esp_image(0x9000, 0x20, {}));
    // brivo was written first, yet vask comes first: the list has an order of its own, not that in
    // which the files arrived.
    EXPECT_EQ(rig.backend.call("usb_bundled_firmware"),
              CallResult::resolved(core::Value::parse(R"(["vask","brivo"])")));

    // A directory in the place of the image: it exists, so the variant is listed, but it cannot be
    // read as a file, so flashing tessid gives the same answer as lumkin, which has nothing there.
    std::filesystem::create_directories(rig.dir / "resources" / find_bundled("tessid")->resource);
    EXPECT_EQ(rig.backend.call("usb_bundled_firmware"),
              CallResult::resolved(core::Value::parse(R"(["vask","tessid","brivo"])")));

    const struct {
        const char* variant;
        // Variant names are matched with their case, and an empty one is an unknown variant;
        // leaving the argument out altogether is a different error, tested below.
        const char* want;
    } cases[] = {
        {"tessid", "No tessid firmware is bundled in this app build yet."},
        {"lumkin", "No lumkin firmware is bundled in this app build yet."},
        {"VASK", "Unknown firmware variant: VASK"},
        {"", "Unknown firmware variant: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(rig.flash(c.variant), CallResult::rejected(c.want));
    }
    EXPECT_TRUE(rig.progress().empty());
    EXPECT_EQ(rig.backend.call("usb_flash_firmware", {{"port", rig.port}}),
              CallResult::rejected("invalid args `variant` for command `usb_flash_firmware`: command "
                                   "usb_flash_firmware missing required key variant"));
}

TEST(UsbBundledFirmware, WithoutAResourceDirectory) {
    Rig rig(ChipSetup{}, /*with_resources=*/false);
    EXPECT_EQ(rig.backend.call("usb_bundled_firmware"), CallResult::resolved(core::Value::array()));
    // Listing treats the absent directory as no images, while flashing reports it.
    EXPECT_EQ(rig.flash("vask"),
              CallResult::rejected("resolve bundled firmware: the application has no resource directory"));
}

}  // namespace
}  // namespace qorvi::firmware_flash
