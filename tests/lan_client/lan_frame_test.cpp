// The LAN key's text form and the sealed LAN frame. The expected frames were
// computed apart from this code, with Python's cryptography package
// (AESGCM(key).encrypt(nonce, payload, header)).

#include "lan_client/lan_frame.hpp"
#include "lan_client/lan_key.hpp"
#include "lan_support.hpp"

#include <gtest/gtest.h>

namespace qorvi::lan_client {
namespace {

using core::Bytes;
using test::kKeyB64;

// Pins down the text form of the LAN key, the byte layout of a sealed frame and the counter each
// frame carries. Base64 text becomes a key, and that key seals and opens frames made of a version
// byte, a direction byte, an eight-byte counter, the ciphertext and a 16-byte tag. Sealing with a
// fixed counter makes the output repeatable, so it can be compared with stored hex. The last two
// tests cover the counter itself, first fed with explicit times and then through LanFrame::seal
// under a virtual clock.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes unhex(std::string_view s) { return core::from_hex(s).value(); }
LanKey test_key() { return decode_lan_key(kKeyB64).value(); }

// Eight different bytes, so a wrong byte order would show: in the sealed frames they appear lowest
// first, as efcdab8967452301 from offset 2.
constexpr std::uint64_t kCounter = 0x0123456789abcdef;

TEST(LanKey, DecodesStrictBase64OfExactly32BytesAfterTrimming) {
    const LanKey want = test_key();
    // Trimming covers Unicode spaces as well as ASCII ones: the third text has an ideographic
    // space in front and a no-break space behind.
    for (std::string text :
         {std::string(" ") + kKeyB64, std::string(kKeyB64) + "\r\n", std::string("\u3000") + kKeyB64 + "\u00a0"}) {
        SCOPED_TRACE(text);
        auto key = decode_lan_key(text);
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(*key == want);
    }
    // The loop compares the decoder with itself, so this line ties its result to known bytes.
    EXPECT_EQ(core::hex(want.span()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(LanKey, RefusalsOfBothReaders) {
    const std::string key(kKeyB64);
    // Each text goes through both readers, which word the same refusal differently. The empty text
    // is valid base64 of zero bytes, so it fails on length and not on encoding. In the last-symbol
    // case '9' stands for 61, binary 111101, whose low two bits are not zero, while the real key
    // has '8', 60, there.
    const struct {
        std::string text;
        const char* decode_error;
        const char* resolve_error;
    } cases[] = {
        {key.substr(0, 43), "bad LAN key base64: Invalid padding", "Invalid LAN key: not valid base64."},
        {"AAAAAAAAAAAAAAAAAAAAAA==", "LAN key must be exactly 32 bytes",
         "Invalid LAN key: decoded to 16 bytes, expected exactly 32."},
        {"", "LAN key must be exactly 32 bytes", "Invalid LAN key: decoded to 0 bytes, expected exactly 32."},
        // URL-safe symbols are not the standard alphabet.
        {"-" + key.substr(1), "bad LAN key base64: Invalid symbol 45, offset 0.", "Invalid LAN key: not valid base64."},
        {key.substr(0, 40) + "Hh8_", "bad LAN key base64: Invalid symbol 95, offset 43.",
         "Invalid LAN key: not valid base64."},
        // The unused low bits of the last symbol must be zero.
        {key.substr(0, 42) + "9=", "bad LAN key base64: Invalid last symbol 57, offset 42.",
         "Invalid LAN key: not valid base64."},
        {std::string(48, 'A'), "LAN key must be exactly 32 bytes",
         "Invalid LAN key: decoded to 36 bytes, expected exactly 32."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_lan_key(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.decode_error);
        auto resolved = resolve_lan_key(c.text);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), c.resolve_error);
    }
}

TEST(LanKey, ResolveAnswersTheCanonicalTextOrAFreshKey) {
    EXPECT_EQ(resolve_lan_key(std::string(" ") + kKeyB64 + "\n"), std::string(kKeyB64));
    auto first = resolve_lan_key(std::nullopt);
    auto second = resolve_lan_key(std::nullopt);
    ASSERT_TRUE(first && second);
    // 32 bytes take eleven groups of three, the last one padded, and so 11 * 4 = 44 characters.
    EXPECT_EQ(first->size(), 44u);
    EXPECT_TRUE(decode_lan_key(*first));
    EXPECT_NE(*first, *second);
}

TEST(LanFrame, SealsToTheIndependentlyComputedBytes) {
    const struct {
        const char* payload;
        const char* frame_hex;
    } cases[] = {
        {"", "0101efcdab8967452301b6e4286017fddb1c4faef2ed58ebb59d"},
        {R"({"o":"output3","s":1})",
         "0101efcdab8967452301f3f5dae27bc49a1bf344546ee86f0c791272869e60ffebb268b5d90650bccc9e0fb4a1dcaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto frame = LanFrame::seal_with_counter(test_key(), bytes(c.payload), kCounter);
        ASSERT_TRUE(frame);
        EXPECT_EQ(core::hex(*frame), c.frame_hex);
        // The fixed cost is 2 + 8 + 16 = 26 bytes: version and direction, counter, tag.
        EXPECT_EQ(frame->size(), std::string_view(c.payload).size() + 26);
    }
}

TEST(LanFrame, OpensDeviceFrames) {
    // An empty payload opens to empty bytes, which is a success and must stay distinct from an
    // error. Device frames carry 0x02 as their second byte where the host's carry 0x01.
    EXPECT_EQ(LanFrame::open(test_key(), unhex("0102070000000000000094fef526a4ec10896afc180fef5e706a")), Bytes{});
    EXPECT_EQ(
        LanFrame::open(test_key(),
                       unhex("01020700000000000000bf74b5b2fe7107c676319ee8f55dc76d15d7c9110d1f04452cb4831c2ea810")),
        bytes(R"({"status":"ok"})"));
    // The ten header bytes are enough to read the counter, with no ciphertext, tag or key.
    EXPECT_EQ(LanFrame::counter_of(unhex("01020700000000000000")), 7u);
}

TEST(LanFrame, InboundChecksInTheirOrder) {
    const Bytes good = unhex("01020700000000000000bf74b5b2fe7107c676319ee8f55dc76d15d7c9110d1f04452cb4831c2ea810");
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Toggles the lowest bit of one byte. Offset 5 lies in the counter (2 to 9), offset 12 in the
    // ciphertext and the final byte in the tag, so each region is shown to be covered by
    // authentication.
    auto flipped = [&](std::size_t at) { return with(at, static_cast<std::uint8_t>(good[at] ^ 0x01)); };
    const std::string auth_failed = "AES-GCM auth failed — frame dropped";
    // The cases follow the order of the checks: size, version, direction, authentication. The
    // 25-byte frame is one byte under the minimum and also has the host's direction byte, so its
    // text shows that size comes first.
    const struct {
        const char* name;
        Bytes frame;
        std::string error;
    } cases[] = {
        {"25 bytes", Bytes(25, 0x01), "frame too short"},
        {"version 2", with(0, 0x02), "unexpected protocol version 0x02"},
        // The version is checked before the direction.
        {"version 0 and host direction",
         [&] {
             Bytes b = with(1, 0x01);
             b[0] = 0x00;
             return b;
         }(),
         "unexpected protocol version 0x00"},
        {"host direction", LanFrame::seal_with_counter(test_key(), bytes("x"), 1).value(),
         "unexpected direction byte on inbound frame"},
        {"counter bit", flipped(5), auth_failed},
        {"ciphertext bit", flipped(12), auth_failed},
        {"tag bit", flipped(good.size() - 1), auth_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = LanFrame::open(test_key(), c.frame);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
    // The frame is intact here and just the key differs, yet the error text is the same as for an
    // altered frame.
    EXPECT_EQ(LanFrame::open(decode_lan_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").value(), good).error(),
              auth_failed);
}

TEST(FrameCounter, StartsFromTheWallClockAndOnlyRises) {
    const std::int64_t ms = 1'767'225'600'000;
    FrameCounter counter;
    EXPECT_EQ(counter.next(ms), static_cast<std::uint64_t>(ms) << 20);
    EXPECT_EQ(counter.next(ms), (static_cast<std::uint64_t>(ms) << 20) + 1);
    // A clock set back by a minute must not lower the counter, so the next value is the last one
    // plus one.
    EXPECT_EQ(counter.next(ms - 60'000), (static_cast<std::uint64_t>(ms) << 20) + 2);  // clock set back
    // A later millisecond wins again, since its shifted value is above the last counter. The 20
    // low bits leave room for 1,048,576 frames per millisecond before the two could meet.
    EXPECT_EQ(counter.next(ms + 1), static_cast<std::uint64_t>(ms + 1) << 20);

    FrameCounter before_1970;
    // A negative time must not be shifted as an unsigned number, which would land near the top of
    // the range. It counts as nothing, and the counter climbs from 1.
    EXPECT_EQ(before_1970.next(-5), 1u);
    EXPECT_EQ(before_1970.next(-5), 2u);
}

TEST(FrameCounter, FramesOfTheProcessCarryConsecutiveCountersWithinOneMillisecond) {
    testing::VirtualClock clock(1'767'225'600'000);
    auto counter = [](const Bytes& frame) { return LanFrame::counter_of(frame).value(); };
    const auto a = LanFrame::seal(test_key(), bytes("a")).value();
    const auto b = LanFrame::seal(test_key(), bytes("b")).value();
    EXPECT_EQ(counter(b), counter(a) + 1);
    // At least, not equal: an earlier seal in the same process may already have raised the shared
    // counter past this start.
    EXPECT_GE(counter(a), std::uint64_t{1'767'225'600'000} << 20);
    clock.set_wall_ms(1'700'000'000'000);
    const auto c = LanFrame::seal(test_key(), bytes("c")).value();
    EXPECT_EQ(counter(c), counter(b) + 1);
}

}  // namespace
}  // namespace qorvi::lan_client
