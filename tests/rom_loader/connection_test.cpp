// The boot-loader client against the simulated ESP32-S3 loader in process,
// in virtual time: the reset it chooses from the port's USB identity, what
// it sends and in which order, and the write verified by the flash's MD5.

#include "platform/rom_loader/connection.hpp"
#include "sim/usb/boot_loader.hpp"
#include "sim/usb/boot_loader_ports.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace qorvi::rom_loader {
namespace {

using sim::usb::BootLoader;
using sim::usb::ChipSetup;
using sim::usb::LineChange;
namespace opcode = sim::usb::opcode;

// The fixed seed makes the same image on every run. Within each 2048 bytes, offsets 0 to 1023 are
// random and 1024 to 2047 are 0xC0, the SLIP delimiter.
core::Bytes random_image(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    core::Bytes image(size);
    // Half random, half runs: compressible, with C0 and DB bytes in both.
    for (std::size_t i = 0; i < size; ++i) image[i] = i % 2048 < 1024 ? static_cast<std::uint8_t>(gen()) : 0xC0;
    return image;
}

// Turns each progress call into text, so that order and numbers can be checked together.
struct Recorded final : Progress {
    std::vector<std::string> calls;
    void begin(std::uint32_t address, std::uint64_t total) override {
        calls.push_back("begin " + std::to_string(address) + " " + std::to_string(total));
    }
    void step(std::uint64_t current) override { calls.push_back("step " + std::to_string(current)); }
    void end() override { calls.push_back("end"); }
};

// The two fields are independent: info stays empty when only the identity could not be read, while
// error tells of opening, connecting or writing.
struct Outcome {
    std::string error;  // empty on success
    std::optional<DeviceInfo> info;
};

/// Connects, reads the device information and writes `image` at 0 through
/// an in-process port of `chip`, in virtual time.
struct Rig {
    testing::VirtualClock clock;
    std::shared_ptr<BootLoader> chip;
    // Shared with the opener, so the line changes can still be read here after the run is over.
    std::shared_ptr<std::vector<LineChange>> changes = std::make_shared<std::vector<LineChange>>();
    Recorded progress;

    explicit Rig(ChipSetup setup) : chip(std::make_shared<BootLoader>(std::move(setup))) {}

    Outcome flash(const core::Bytes& image, serial::UsbDetails usb = {.vid = 0x10C4, .pid = 0xEA60},
                  sim::usb::PortSetup port_setup = {}) {
        auto open = sim::usb::loader_opener("/dev/ttyUSB0", chip, port_setup, changes);
        // The client blocks while it waits, so it runs on a thread of its own and leaves this one
        // free to drive the clock. The captures by reference hold because the future from
        // std::async waits for that thread before it is destroyed, and it is destroyed before the
        // opener it uses.
        auto run = std::async(std::launch::async, [&]() -> Outcome {
            auto port = open("/dev/ttyUSB0", serial::Settings{.read_timeout = {}});
            if (!port) return {"open: " + port.error().description, {}};
            auto connection = Connection::connect(**port, usb);
            if (!connection) return {connection.error(), {}};
            Outcome out;
            // A failure here is not returned: info stays empty and the write goes ahead.
            if (auto info = connection->device_info()) out.info = *info;
            if (auto written = connection->write(0, image, progress); !written) out.error = written.error();
            return out;
        });
        // Moves virtual time on until the client is done, then hands back its outcome.
        return testing::finish(run, clock);
    }
};

TEST(RomLoaderWrite, WritesVerifiesAndResets) {
    Rig rig(ChipSetup{.flash_size = 4 << 20});
    // Larger than one block: 70000 bytes would fill 69 blocks of 1024 if sent as they are, but the
    // runs compress, so the test takes the block count from the chip.
    const auto image = random_image(70'000, 1);
    auto out = rig.flash(image);
    ASSERT_EQ(out.error, "");
    ASSERT_TRUE(out.info);
    EXPECT_EQ(out.info->chip, "ESP32-S3");
    EXPECT_EQ(out.info->flash_id, 0x1640C8u);
    EXPECT_EQ(out.info->flash_size_code, 4);  // 4 MB
    EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);
    // The byte just past the image must not have been written.
    EXPECT_EQ(rig.chip->flash_bytes(image.size(), 1), core::Bytes{0xFF});  // the erased rest
    EXPECT_EQ(rig.chip->baud_rate(), 921600u);

    // The order of the commands that matter, one SYNC enough.
    std::vector<std::uint8_t> order;
    // Drops register traffic and folds neighbouring repeats into one entry, so many data blocks in
    // a row count as a single kFlashDeflData and the expected list does not depend on their
    // number.
    for (const auto& c : rig.chip->log())
        if (c.opcode != opcode::kReadReg && c.opcode != opcode::kWriteReg &&
            (order.empty() || order.back() != c.opcode))
            order.push_back(c.opcode);
    EXPECT_EQ(order, (std::vector<std::uint8_t>{opcode::kSync, opcode::kGetSecurityInfo, opcode::kChangeBaudrate,
                                                opcode::kSpiAttach, opcode::kSpiSetParams, opcode::kFlashDeflBegin,
                                                opcode::kFlashDeflData, opcode::kSpiFlashMd5}));
    // Both searches below return iterators into this one copy, so it has to outlive them.
    const auto log = rig.chip->log();
    auto begin = std::find_if(log.begin(), log.end(), [](auto& c) { return c.opcode == opcode::kFlashDeflBegin; });
    ASSERT_NE(begin, log.end());
    // Uncompressed size, blocks, block size, address, not encrypted.
    const std::size_t blocks = rig.chip->count(opcode::kFlashDeflData);
    // The first word is the uncompressed size, while the second counts the compressed blocks the
    // chip received.
    EXPECT_EQ(begin->words, (std::vector<std::uint32_t>{70'000, static_cast<std::uint32_t>(blocks), 0x400, 0, 0}));
    auto params = std::find_if(log.begin(), log.end(), [](auto& c) { return c.opcode == opcode::kSpiSetParams; });
    // The size sent follows the chip's own flash, 4 << 20 or 4194304 bytes, as set up above.
    EXPECT_EQ(params->words.at(1), 4u << 20);

    // begin, one step per block rising to the total, end.
    ASSERT_EQ(rig.progress.calls.size(), blocks + 2);
    // The prefix is 8 characters long, so substr(8) leaves just the total.
    EXPECT_TRUE(rig.progress.calls.front().starts_with("begin 0 "));
    const std::string total = rig.progress.calls.front().substr(8);
    // Index 0 is the begin and indices 1 to blocks are the steps, so calls[blocks] is the last
    // step; with 3 blocks there are 5 calls and the last step is at index 3.
    EXPECT_EQ(rig.progress.calls[blocks], "step " + total);
    EXPECT_EQ(rig.progress.calls.back(), "end");

    // After the write: RTS pulses the chip's reset.
    ASSERT_GE(rig.changes->size(), 2u);
    // Read from the end of the list, because the changes made while connecting come first: RTS
    // goes to 1, then back to 0 as the very last change.
    EXPECT_EQ(rig.changes->back(), (LineChange{LineChange::Kind::rts, 0}));
    EXPECT_EQ((*rig.changes)[rig.changes->size() - 2], (LineChange{LineChange::Kind::rts, 1}));
}

// Both devices get the same chip and image; only the vendor and product ids differ, so the choice
// of sequence must come from them.
TEST(RomLoaderConnect, ResetSequenceFollowsTheUsbIdentity) {
    using K = LineChange::Kind;
    const struct {
        const char* name;
        serial::UsbDetails usb;
        std::vector<LineChange> want;
    } cases[] = {
        {"USB-UART bridge",
         {.vid = 0x1A86, .pid = 0x55D4},
         {{K::dtr, 0}, {K::rts, 1}, {K::dtr, 1}, {K::rts, 0}, {K::dtr, 0}}},
        {"the chip's USB-Serial/JTAG",
         {.vid = 0x303A, .pid = 0x1001},
         {{K::dtr, 0}, {K::rts, 0}, {K::dtr, 1}, {K::rts, 0}, {K::dtr, 0}, {K::rts, 1}, {K::dtr, 0}, {K::rts, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(ChipSetup{});
        // Three bytes are enough, since only the reset before the write matters here.
        ASSERT_EQ(rig.flash(core::Bytes{0xE9, 1, 2}, c.usb).error, "");
        std::vector<LineChange> lines;
        // Compares just the opening changes: baud changes are skipped, and collecting stops at the
        // wanted length because the reset after the write adds more.
        for (auto change : *rig.changes)
            if (change.kind != K::baud && lines.size() < c.want.size()) lines.push_back(change);
        EXPECT_EQ(lines, c.want);
    }
}

// Each case disturbs or removes one thing, and the whole flash must still succeed with the right
// bytes on the chip.
TEST(RomLoaderConnect, ToleratesWhatAChipMaySendOrLack) {
    const struct {
        const char* name;
        // The noise made of two frames passes its length, 5 + 14 = 19 bytes, because it holds zero
        // bytes at which a plain C string would end. Its second frame is well formed, with opcode
        // 05 and status 01 05, so the client has to match responses to the command it sent.
        sim::usb::LoaderFaults faults;
        sim::usb::PortSetup port;
    } cases[] = {
        {"boot noise before every response", {.noise_before_responses = "rst:0x1 \xC0\xDB\x01 (POWERON)\r\n"}, {}},
        {"a short packet and a failed response to another command before every response",
         {.noise_before_responses = std::string("\xC0\x01\x0A\x04\xC0"
                                                "\xC0\x01\x05\x04\x00\x00\x00\x00\x00\x01\x05\x00\x00\xC0",
                                                19)},
         {}},
        {"the SYNCs of a whole reset and two more unanswered", {.ignore_syncs = 7}, {}},
        {"no GET_SECURITY_INFO: the chip told by its magic register", {.no_security_info = true}, {}},
        {"a port without modem lines", {}, {.no_modem_lines = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(ChipSetup{.faults = c.faults});
        const auto image = random_image(5000, 2);
        auto out = rig.flash(image, {.vid = 0x10C4, .pid = 0xEA60}, c.port);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);
    }
}

// The block faults count from 0 and the messages from 1, so block 1 is reported as "block 2 of 2".
TEST(RomLoaderWrite, FailuresNameTheirCause) {
    const struct {
        const char* name;
        sim::usb::LoaderFaults faults;
        const char* want;
    } cases[] = {
        {"silent", {.silent = true}, "the boot loader did not answer after 3 resets (no response to SYNC)"},
        {"a block refused", {.fail_block = 1}, "block 2 of 2: FLASH_DEFL_DATA failed: Flash write error (0x08)"},
        {"link dropped mid-write",
         {.drop_at_block = 1},
         "block 2 of 2: reading the response to FLASH_DEFL_DATA failed: Input/output error (os error 5)"},
        {"wrong MD5", {.wrong_md5 = true}, "verification failed: the flash holds MD5 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(ChipSetup{.faults = c.faults});
        // Sized to give two compressed blocks: of 3000 bytes, 1024 + 952 = 1976 are random and
        // hardly shrink, which is more than one block of 1024 and less than two.
        auto out = rig.flash(random_image(3000, 3));
        // Only the start is compared, as the MD5 message goes on with digests; the full text is
        // printed on a mismatch.
        EXPECT_TRUE(out.error.starts_with(c.want)) << out.error;
        // The list is empty when the client never connected. Once a write has begun, a failure
        // must not report the end.
        EXPECT_TRUE(rig.progress.calls.empty() || rig.progress.calls.back() != "end");
    }
}

// The identity only informs: device_info fails, yet the write neither needs it nor reports an
// error.
TEST(RomLoaderDeviceInfo, AnUnreadableFlashIdentityIsAnError) {
    Rig rig(ChipSetup{.faults = {.unreadable_flash_id = true}});
    const auto image = random_image(2000, 4);
    auto out = rig.flash(image);
    EXPECT_FALSE(out.info);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(rig.chip->flash_bytes(0, image.size()), image);
}

}  // namespace
}  // namespace qorvi::rom_loader
