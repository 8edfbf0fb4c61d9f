// The sealed channel frame. The frames here were made with the Python
// `cryptography` package (AESGCM) from the layout alone: nonce = direction,
// seven zero bytes, counter big-endian; additional data = the kind byte.

#include "secure_channel/channel.hpp"

#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

namespace qorvi::secure_channel {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;

// Each frame constant in these tests was sealed under this key, so changing one digit invalidates
// them all. The key-agreement tests derive the same value as their channel key.
constexpr std::string_view kKey = "6221e72ed097913a4d4946fe38b63e0f68e7c5be081e5417590cf0f001391c92";

// Sets nothing but the key. The tests rely on both counters starting at 0 and assign them by hand
// where a case needs another start.
V3Channel channel() {
    V3Channel c;
    const auto key = test::array_of<32>(kKey);
    c.key = crypto::Key32(std::span<const std::uint8_t, 32>(key));
    return c;
}

// Device-to-host frames of kind 4 (Command): counter, ciphertext, tag.
constexpr std::string_view kDeviceFrame5 = "00000005 68234816fc73 4f13ef5c18f495876802abac33779f65";  // 018900000100
// The second plaintext byte is 8a here and 89 in frame 5, so an expected value also shows which of
// the two frames was opened.
constexpr std::string_view kDeviceFrame9 = "00000009 2db3eb774831 b6304bee79376f9ccade532a2855cb20";  // 018a00000100
// 0xffffffff is the largest counter that the four-byte field can carry.
constexpr std::string_view kDeviceFrameLast = "ffffffff 216feb4fa895 8399076e94eca7d728378136a3d9f0c2";  // 018900000100

// Folds both outcomes into one string, so a single comparison covers either: the plaintext in
// hexadecimal, or the error's debug form and its message joined by " | ".
std::string describe(const std::expected<Bytes, ChannelFrameError>& r) {
    return r ? core::hex(*r) : r.error().debug() + " | " + r.error().message();
}

// Sealing is deterministic once key, kind, counter and plaintext are fixed, which is why whole
// frames can be compared.
TEST(ChannelSeal, FramesOfEveryKindMatchIndependentVectors) {
    // The spaces only set counter, ciphertext and tag apart and are dropped before comparing. The
    // counter 0x01020304 pins the byte order, since its frame must begin 01 02 03 04. The kEvent
    // row has an empty plaintext, so its tag follows the counter directly.
    const struct {
        std::uint8_t kind;
        std::uint64_t counter;
        const char* plaintext;
        const char* frame;
    } cases[] = {
        {frame_kind::kSession, 0, "0101", "00000000 128914eb 802103f73a0cdc545518eeefe012"},
        {frame_kind::kCommand, 1, "01378000027b7d", "00000001 70d8603fd34021 41d6302027220fd02f01b56a5c59f217"},
        {frame_kind::kEvent, 7, "", "00000007 3fe681b3e6bf3acd91212767a13a4fc2"},
        {frame_kind::kDeviceMgmt, 0x01020304, "0106100005 5245534554",
         "01020304 c0fce605651f171e90f2 8efe1e62b7ed9671a85773e511a2b5a2"},
        {frame_kind::kDiagnostics, 0xfffffffe, "64696167", "fffffffe b41d9266 c601979265ce61c567ca293e4d9fa33d"},
        {frame_kind::kAuth, 0xffffffff, "0102740020 0000000000000000000000000000000000000000000000000000000000000000",
         "ffffffff a9626401d5953c0b3fe79fe73bc7aa6ac49f6a377895c7a14681213a20af3f14f047cb6700 "
         "c6f918964d677d99833718674c2348f6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        V3Channel ch = channel();
        ch.send_counter = c.counter;
        EXPECT_EQ(describe(ch.seal(c.kind, bytes(c.plaintext))), test::compact_hex(c.frame));
        // The kAuth row seals with 0xffffffff and must leave 0x100000000 here, so the field has to
        // be wider than the four bytes sent.
        EXPECT_EQ(ch.send_counter, c.counter + 1);
        EXPECT_EQ(ch.recv_counter, 0u) << "sealing leaves the receive side alone";
    }
}

// Both empty frames come from one channel, so the second shows the counter moving on by one.
TEST(ChannelSeal, CountersRiseFromZeroAndSizesHoldTheLimit) {
    V3Channel ch = channel();
    auto first = ch.seal(frame_kind::kCommand, {});
    auto second = ch.seal(frame_kind::kCommand, {});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 20u) << "an empty plaintext is counter and tag";
    EXPECT_EQ(core::hex(std::span(*first).first(4)), "00000000");
    EXPECT_EQ(core::hex(std::span(*second).first(4)), "00000001");

    // 224 bytes is the largest plaintext accepted. With 4 bytes of counter and 16 of tag the frame
    // comes to 244.
    auto full = ch.seal(frame_kind::kCommand, Bytes(224, 0x5a));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 244u);

    // One byte over the limit. The reported length is that of the plaintext, not of the frame it
    // would have become.
    EXPECT_EQ(describe(ch.seal(frame_kind::kCommand, Bytes(225, 0x5a))),
              "FrameTooLarge { len: 225 } | frame is 225 B, over the 224 B sealed limit");
    // Two empty frames and the full one make three.
    EXPECT_EQ(ch.send_counter, 3u) << "a refused plaintext uses no counter";
}

TEST(ChannelSeal, RefusesOnceTheLastCounterIsUsedRatherThanRepeatANonce) {
    V3Channel ch = channel();
    // The last usable value: this seal succeeds and moves the counter to kCounterLimit, which is
    // 4294967296.
    ch.send_counter = 0xffffffff;
    ASSERT_TRUE(ch.seal(frame_kind::kAuth, bytes("0101")));
    // Asked twice, because a refusal that still advanced or reset the counter would only show on
    // the next call.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(describe(ch.seal(frame_kind::kAuth, bytes("0101"))),
                  "CounterExhausted | send counter exhausted: the channel must be opened again");
    }
    EXPECT_EQ(ch.send_counter, kCounterLimit);
}

// Key and counter must pass to one owner. Two live copies would seal different plaintexts under
// the same nonce, which breaks AES-GCM.
TEST(ChannelSeal, AMovedFromChannelIsSpent) {
    V3Channel from = channel();
    // Uses up counter 0, so the new owner has to go on with 1 and not start again.
    ASSERT_TRUE(from.seal(frame_kind::kCommand, {}));
    V3Channel to = std::move(from);
    EXPECT_FALSE(from.seal(frame_kind::kCommand, {})) << "it would repeat the counter the new owner uses next";
    EXPECT_FALSE(from.open(frame_kind::kCommand, bytes(kDeviceFrame5)));
    auto next = to.seal(frame_kind::kCommand, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(core::hex(std::span(*next).first(4)), "00000001");
    EXPECT_EQ(describe(to.open(frame_kind::kCommand, bytes(kDeviceFrame5))), "018900000100");
}

// recv_counter is the lowest counter still accepted. Opening frame 5 sets it to 6, and frame 9
// then sets it to 10, which gives up 6 to 8 for good.
TEST(ChannelOpen, CountersMustRiseButMaySkip) {
    V3Channel ch = channel();
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, bytes(kDeviceFrame5))), "018900000100");
    EXPECT_EQ(ch.recv_counter, 6u);
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, bytes(kDeviceFrame5))),
              "Replayed { counter: 5, expected: 6 } | replayed or stale frame: counter 5 < 6");
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, bytes(kDeviceFrame9))), "018a00000100");
    EXPECT_EQ(ch.recv_counter, 10u);
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, bytes(kDeviceFrame5))),
              "Replayed { counter: 5, expected: 10 } | replayed or stale frame: counter 5 < 10");
    EXPECT_EQ(ch.send_counter, 0u) << "opening leaves the send side alone";
}

TEST(ChannelOpen, TheLastCounterClosesTheReceiveSideInsteadOfWrapping) {
    V3Channel ch = channel();
    ASSERT_TRUE(ch.open(frame_kind::kCommand, bytes(kDeviceFrameLast)));
    // One past 0xffffffff is more than a four-byte counter can express, so from here on each frame
    // counts as stale.
    EXPECT_EQ(ch.recv_counter, kCounterLimit);
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, bytes(kDeviceFrameLast))),
              "Replayed { counter: 4294967295, expected: 4294967296 } | "
              "replayed or stale frame: counter 4294967295 < 4294967296");
    EXPECT_FALSE(ch.open(frame_kind::kCommand, bytes(kDeviceFrame5))) << "an old frame stays refused";
}

TEST(ChannelOpen, WhatDoesNotAuthenticateChangesNothing) {
    const Bytes good = bytes(kDeviceFrame5);
    struct Case {
        const char* name;
        Bytes frame;
        std::uint8_t kind;
    };
    // In this frame byte 3 is the low byte of the counter, byte 4 the first of the ciphertext, and
    // the last byte belongs to the tag.
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    const Case cases[] = {
        {"wrong kind", good, frame_kind::kSession},
        {"counter changed", flipped(3), frame_kind::kCommand},
        {"ciphertext changed", flipped(4), frame_kind::kCommand},
        {"tag changed", flipped(good.size() - 1), frame_kind::kCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V3Channel ch = channel();
        // The start must lie below the counters used. Flipping byte 3 turns counter 5 into 4, and
        // 4 is not below 2, so the frame gets past the replay check and fails on its tag. A start
        // of 5 would give Replayed instead.
        ch.recv_counter = 2;
        EXPECT_EQ(describe(ch.open(c.kind, c.frame)), "AuthFailed | frame failed authentication");
        EXPECT_EQ(ch.recv_counter, 2u);
    }
}

TEST(ChannelOpen, SizeAndDirection) {
    V3Channel ch = channel();
    // One byte short of an empty frame, which is 4 bytes of counter plus 16 of tag.
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, Bytes(19, 0))),
              "FrameTooShort { len: 19 } | sealed frame is 19 B, under the 20 B minimum");

    // A frame this side sealed uses the other direction's nonces.
    auto own = ch.seal(frame_kind::kCommand, bytes("0101"));
    ASSERT_TRUE(own);
    // The frame carries counter 0 and recv_counter is 0, so it is not stale. Kind and key match
    // too, which leaves the direction byte of the nonce as the cause.
    EXPECT_EQ(describe(ch.open(frame_kind::kCommand, *own)), "AuthFailed | frame failed authentication");
    EXPECT_EQ(ch.recv_counter, 0u);
}

}  // namespace
}  // namespace qorvi::secure_channel
