// The boot loader's framing and packets against frames worked out by hand
// from the published layout: SLIP escapes, the 0xEF-seeded XOR checksum,
// and the response fields.

#include "platform/rom_loader/packet.hpp"
#include "platform/rom_loader/slip.hpp"
#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

namespace qorvi::rom_loader {
namespace {

using testing::hex::bytes;

TEST(Slip, EncodesDelimitersAndEscapes) {
    const struct {
        const char* packet;
        const char* want;
    } cases[] = {
        {"01 02 03", "c0 010203 c0"},
        {"01 c0 02 db 03", "c0 01 dbdc 02 dbdd 03 c0"},
        {"c0 c0", "c0 dbdc dbdc c0"},
        {"dc dd", "c0 dcdd c0"},  // the escape's second bytes alone are plain data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(core::hex(slip_encode(bytes(c.packet))), core::hex(bytes(c.want)));
    }
}

TEST(Slip, DecoderSkipsNoiseEmptyFramesAndBrokenEscapes) {
    // Boot text before the first frame, an empty frame, an escaped frame,
    // a frame with a meaningless escape, text between frames (read as a
    // frame that no parser takes), and one frame right after another.
    const core::Bytes stream = bytes(
        "45535020726f6d"  // "ESP rom"
        "c0c0"
        "c0 01 dbdc 02 dbdd c0"
        "c0 05 db01 06 c0"
        "c0 aa c0 c0 bb c0");
    SlipDecoder decoder;
    std::vector<std::string> frames;
    for (auto b : stream)
        if (auto frame = decoder.push(b)) frames.push_back(core::hex(*frame));
    EXPECT_EQ(frames, (std::vector<std::string>{"01c002db", "aa", "bb"}));
}

TEST(Packet, ChecksumIsSeededXor) {
    const struct {
        const char* payload;
        std::uint32_t want;
    } cases[] = {
        {"", 0xEF}, {"ff", 0x10}, {"12 34", 0xC9}, {"01 02 03", 0xEF}, {"c0 db", 0xF4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(checksum(bytes(c.payload)), c.want);
    }
}

TEST(Packet, CommandFrames) {
    core::Bytes sync = bytes("07071220");
    sync.resize(36, 0x55);
    EXPECT_EQ(core::hex(slip_encode(encode_command(op::kSync, sync))),
              core::hex(bytes("c0 00 08 2400 00000000 07071220" + std::string(64, '5') + " c0")));

    // A compressed block: length, sequence, two zero words, then the data,
    // whose checksum goes in the header; the C0 and DB of the data (and of
    // nothing else) are escaped.
    const core::Bytes block = bytes("c0 db");
    core::Bytes data = bytes("02000000 07000000 00000000 00000000");
    data.insert(data.end(), block.begin(), block.end());
    EXPECT_EQ(core::hex(slip_encode(encode_command(op::kFlashDeflData, data, checksum(block)))),
              core::hex(bytes("c0 00 11 1200 f4000000 02000000 07000000 00000000 00000000 dbdc dbdd c0")));
}

TEST(Packet, Responses) {
    auto sync = parse_response(bytes("01 08 0400 07071220 00000000"));
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->opcode, op::kSync);
    EXPECT_EQ(sync->value, 0x20120707u);
    EXPECT_TRUE(sync->ok());
    EXPECT_TRUE(sync->data.empty());

    auto md5 = parse_response(bytes("01 13 0600 00000000 abcd 01070000"));
    ASSERT_TRUE(md5);
    EXPECT_FALSE(md5->ok());
    EXPECT_EQ(md5->error, 0x07);
    EXPECT_EQ(core::hex(md5->data), "abcd");
    EXPECT_EQ(error_text(md5->error), "Invalid CRC in message (0x07)");
    EXPECT_EQ(error_text(0x42), "error 0x42");

    const char* not_responses[] = {
        "00 08 0400 00000000 00000000",  // a command, not a response
        "01 08 0500 00000000 00000000",  // size says one byte more than there is
        "01 08 0300 00000000 000000",  // too short for the status
        "01 08 04",  // cut in the header
        "",
    };
    for (const char* text : not_responses) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_response(bytes(text)));
    }
}

}  // namespace
}  // namespace qorvi::rom_loader
