// The v3 pairing messages, the key agreement and the proof. The channel key,
// the proof and the device's sealed Enroll reply were computed with the
// Python `cryptography` package from the RFC 7748 key pairs (this computer as
// Alice, the device as Bob) and the channel nonce c0..cf.

#include "secure_channel/v3_session.hpp"

#include "support/hex_bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorvi::secure_channel {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;
using test::repeat;

// The constants form a chain: the key pairs and the nonce give kChannelKey, and the proof and the
// sealed reply depend on it or on the same inputs. Changing one means computing the later ones
// again.
constexpr std::string_view kHostSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kHostPublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kDevicePublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kChannelNonce = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
// The sealed-frame tests use this same value as their fixed key.
constexpr std::string_view kChannelKey = "6221e72ed097913a4d4946fe38b63e0f68e7c5be081e5417590cf0f001391c92";
// The device hands this key over inside the sealed Enroll reply, and the proof tests then use it
// as input.
constexpr std::string_view kEnrollmentKey = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr std::string_view kProof = "499fc79dc2697fae5f5f2b31223f33dc2fae2b5c47b458996993b11fa7a8d07d";
// Counter 0, kind 9, device to host: 01 01 00 00 01 00 75 00 20 <enrollment key> 76 00 01 03.
constexpr std::string_view kSealedEnrollReply =
    "00000000da3785f92b0ce151c513717d9b7a376585cc0164d2a892a6b0f960cabb31c6a886a09b76d30f7e5def44569ee4e18ebecb"
    "da82b3aefb540d1ab6a74178";

// A fixed pair instead of a generated one, so that the derived key can be compared with a known
// value. The public half is given, not computed from the secret.
crypto::X25519KeyPair host_pair() {
    return {crypto::Key32(std::span<const std::uint8_t, 32>(test::array_of<32>(kHostSecret))),
            test::array_of<32>(kHostPublic)};
}

// The flag is set to true so that the test of the copied fields can tell it from a reply without a
// flag. The parameter lets a test put another device key in.
ChannelOpenReply device_reply(std::string_view server_pub = kDevicePublic) {
    return {test::array_of<32>(server_pub), test::array_of<16>(kChannelNonce), true};
}

std::string describe(const core::Outcome<ChannelOpenReply>& r) {
    if (!r) return "ERR " + r.error();
    return fmt::format("pub={} nonce={} flag={}", core::hex(r->server_pub), core::hex(r->channel_nonce),
                       r->device_flag);
}

// NotPairable and StoreFull are regular answers held in the variant, not errors. Once both are
// ruled out, std::get can only find Enrolled; a new alternative without a check here would make it
// throw.
std::string describe(const core::Outcome<EnrollReply>& r) {
    if (!r) return "ERR " + r.error();
    if (std::holds_alternative<NotPairable>(*r)) return "NotPairable";
    if (std::holds_alternative<StoreFull>(*r)) return "StoreFull";
    const auto& e = std::get<Enrolled>(*r);
    return fmt::format("Enrolled key={} slot={}", core::hex(e.enrollment_key.span()), e.slot);
}

// With only two values to tell apart, anything other than Authorized prints as NotAuthorized.
std::string describe(const core::Outcome<ProveReply>& r) {
    if (!r) return "ERR " + r.error();
    return *r == ProveReply::Authorized ? "Authorized" : "NotAuthorized";
}

// The literal bytes pin the format: version 01, a message type, then records of a tag, a two-byte
// big-endian length and the value. In 01 01 a0 0020 the tag is a0 and the length 32.
TEST(V3Requests, ExactBytes) {
    const auto pub = test::array_of<32>(kHostPublic);
    EXPECT_EQ(core::hex(encode_channel_open_request(pub)), "0101a00020" + std::string(kHostPublic));
    // The request has no records, so it is just the version and the type.
    EXPECT_EQ(core::hex(encode_enroll_request()), "0101");
    const auto proof = test::array_of<32>(kProof);
    EXPECT_EQ(core::hex(encode_prove_request(proof)), "0102740020" + std::string(kProof));
}

TEST(V3Replies, ChannelOpen) {
    // Version, type and then the result record: tag 00, length 1, value 00 for success. The rows
    // append their records to this.
    const std::string ok = "01 01 00 0001 00 ";
    const std::string pub = "a1 0020 " + repeat("11", 32) + " ";
    const std::string nonce = "a2 0010 " + repeat("22", 16) + " ";
    const std::string decoded = "pub=" + repeat("11", 32) + " nonce=" + repeat("22", 16);
    // The result is judged before the keys, so Busy is an error even with both present. Of
    // repeated records the first counts, and unknown tags are skipped. In the truncated row the
    // record announces 32 bytes but only two follow.
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } cases[] = {
        {"no flag", ok + pub + nonce, decoded + " flag=false"},
        {"flag 1", ok + pub + nonce + "77 0001 01", decoded + " flag=true"},
        {"empty flag", ok + pub + nonce + "77 0000", decoded + " flag=false"},
        {"flag 0 0 1: its first byte counts", ok + pub + nonce + "77 0003 000001", decoded + " flag=false"},
        {"reply type 0x81", "01 81 00 0001 00 " + pub + nonce, decoded + " flag=false"},
        {"unknown tags ignored", ok + "ff 0002 abcd " + pub + "33 0000 " + nonce, decoded + " flag=false"},
        {"first server_pub counts", ok + pub + "a1 0020 " + repeat("44", 32) + nonce, decoded + " flag=false"},
        {"Busy, even with keys", "01 01 00 0001 11 " + pub + nonce, "ERR ChannelOpen rejected: Busy"},
        {"no server_pub", ok + nonce, "ERR reply missing server_pub (TLV 0xa1)"},
        {"short server_pub", ok + "a1 0010 " + repeat("11", 16) + nonce, "ERR server_pub is 16 bytes, expected 32"},
        {"no channel_nonce", ok + pub, "ERR reply missing channel_nonce (TLV 0xa2)"},
        {"long channel_nonce", ok + pub + "a2 0011 " + repeat("22", 17), "ERR channel_nonce is 17 bytes, expected 16"},
        {"empty", "", "ERR ChannelOpen decode: frame too short"},
        {"truncated", ok + "a1 0020 1111", "ERR ChannelOpen decode: truncated TLV record"},
        {"no result", "01 01 " + pub + nonce, "ERR ChannelOpen result: response missing result tag 0x00"},
        {"two-byte result", "01 01 00 0002 0000 " + pub + nonce,
         "ERR ChannelOpen result: TLV tag=0x00: expected 1 bytes, got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefixes of the errors tell the stages apart: "decode" for the framing, "result" for
        // an unusable result record, "rejected" for a refusal the device named.
        EXPECT_EQ(describe(decode_channel_open_reply(bytes(c.input))), c.want);
    }
}

TEST(V3Replies, Enroll) {
    const std::string ok = "01 01 00 0001 00 ";
    const std::string key = "75 0020 " + repeat("33", 32) + " ";
    const std::string enrolled = "Enrolled key=" + repeat("33", 32);
    // Codes 13 and 14 become answers the caller can act on, and 13 wins even though a key follows.
    // Code 12 is also known but comes back as an error, and 15, which is 21 in decimal, as an
    // unknown code. A missing or empty slot reads as 0, while a missing or short key fails.
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } cases[] = {
        {"no slot", ok + key, enrolled + " slot=0"},
        {"slot 3", ok + key + "76 0001 03", enrolled + " slot=3"},
        {"empty slot", ok + key + "76 0000", enrolled + " slot=0"},
        {"first key counts", ok + key + "75 0020 " + repeat("44", 32), enrolled + " slot=0"},
        {"NotInPairingMode", "01 01 00 0001 13 " + key, "NotPairable"},
        {"EnrollStoreFull", "01 01 00 0001 14", "StoreFull"},
        {"ChannelRequired", "01 01 00 0001 12", "ERR Enroll rejected: ChannelRequired"},
        {"byte 21", "01 01 00 0001 15", "ERR Enroll result: unknown result code 0x15"},
        {"no key", ok + "76 0001 03", "ERR reply missing enrollment_key (TLV 0x75)"},
        {"short key", ok + "75 001f " + repeat("33", 31), "ERR enrollment_key is 31 bytes, expected 32"},
        {"bad version", "02 01 00 0001 00", "ERR Enroll decode: unexpected protocol version 0x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(decode_enroll_reply(bytes(c.input))), c.want);
    }
}

TEST(V3Replies, Prove) {
    // Code 05 is a regular answer, so a device that refuses the proof can be told from a failed
    // exchange. 06 and 11 are known codes but come back as errors. An unknown code such as ff is
    // never taken for either answer.
    const struct {
        const char* input;
        const char* want;
    } cases[] = {
        {"01 82 00 0001 00", "Authorized"},
        {"01 82 00 0001 05", "NotAuthorized"},
        {"01 82 00 0001 06", "ERR Prove rejected: StaleProof"},
        {"01 82 00 0001 11", "ERR Prove rejected: Busy"},
        {"01 82 00 0001 ff", "ERR Prove result: unknown result code 0xff"},
        {"", "ERR Prove decode: frame too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(describe(decode_prove_reply(bytes(c.input))), c.want);
    }
}

TEST(KeyAgreement, DerivesTheIndependentChannelKeyAndCopiesTheReply) {
    // Both sides are fixed, so the derived key must equal the value computed independently.
    auto ch = derive_channel(host_pair(), device_reply());
    ASSERT_TRUE(ch) << ch.error();
    EXPECT_EQ(core::hex(ch->key.span()), kChannelKey);
    EXPECT_EQ(core::hex(ch->host_pub), kHostPublic);
    EXPECT_EQ(core::hex(ch->server_pub), kDevicePublic);
    EXPECT_EQ(core::hex(ch->channel_nonce), kChannelNonce);
    EXPECT_TRUE(ch->device_flag);
    // A new channel starts at 0 in both directions. The sealed reply opened below carries counter
    // 0 and relies on it.
    EXPECT_EQ(ch->send_counter, 0u);
    EXPECT_EQ(ch->recv_counter, 0u);

    // The device's first sealed reply on that channel opens and decodes.
    auto plain = ch->open(frame_kind::kAuth, bytes(kSealedEnrollReply));
    // Ties the steps together: the frame opens only if key, direction, counter and the kind kAuth
    // all agree with what the device used.
    ASSERT_TRUE(plain);
    EXPECT_EQ(describe(decode_enroll_reply(*plain)), "Enrolled key=" + std::string(kEnrollmentKey) + " slot=3");
}

TEST(KeyAgreement, LowOrderDeviceKeysAreRefused) {
    // The coordinates 0 and 1, little-endian. Both are points of low order, for which X25519 gives
    // the same result whatever the host's secret is, so the channel key would not depend on that
    // secret.
    for (auto point : {repeat("00", 32), "01" + repeat("00", 31)}) {
        SCOPED_TRACE(point);
        auto ch = derive_channel(host_pair(), device_reply(point));
        ASSERT_FALSE(ch);
        EXPECT_EQ(ch.error(), "device returned a degenerate handshake key — refusing to continue");
    }
}

// The device's reply, nonce included, is the same both times. Only the host pair differs, so the
// difference in the keys comes from the new pair alone.
TEST(KeyAgreement, EachOpeningHasItsOwnKey) {
    auto a = crypto::x25519_generate();
    auto b = crypto::x25519_generate();
    ASSERT_TRUE(a && b);
    auto first = derive_channel(*a, device_reply());
    auto second = derive_channel(*b, device_reply());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->key == second->key);
}

// First the known value, then one input changed at a time. An input left out of the computation
// would show up as an unchanged proof.
TEST(Proof, MatchesTheIndependentValueAndBindsEveryInput) {
    auto ch = derive_channel(host_pair(), device_reply());
    ASSERT_TRUE(ch);
    const auto key = test::array_of<32>(kEnrollmentKey);
    auto proof = compute_proof(*ch, key);
    ASSERT_TRUE(proof);
    EXPECT_EQ(core::hex(proof->span()), kProof);

    // The proof has to come out the same whenever it is computed on a channel, so frames sent or
    // received before it must not matter.
    ch->send_counter = 7;
    ch->recv_counter = 9;
    auto later = compute_proof(*ch, key);
    ASSERT_TRUE(later);
    EXPECT_EQ(core::hex(later->span()), kProof) << "the counters are not part of it";

    // Pointers into the channel itself, so the loop can alter a field in place and undo it with
    // the same XOR. Without the undo, later rows would differ because of earlier ones. The flipped
    // bit in byte 31 of the device key is one that X25519 ignores, so the proof must cover the
    // bytes as received.
    const struct {
        const char* name;
        std::uint8_t* byte;
    } inputs[] = {
        {"channel nonce", &ch->channel_nonce[15]},
        {"host key", &ch->host_pub[0]},
        {"device key", &ch->server_pub[31]},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        *in.byte ^= 0x80;
        // The channel key is not derived again after the change, so the new proof comes from the
        // altered field alone.
        auto changed = compute_proof(*ch, key);
        ASSERT_TRUE(changed);
        EXPECT_NE(core::hex(changed->span()), kProof);
        *in.byte ^= 0x80;
    }
    // A copy with a single bit flipped; the channel is back in its first state by now, so only the
    // enrollment key differs.
    auto other_key = key;
    other_key[0] ^= 0x01;
    auto changed = compute_proof(*ch, other_key);
    ASSERT_TRUE(changed);
    EXPECT_NE(core::hex(changed->span()), kProof);
}

}  // namespace
}  // namespace qorvi::secure_channel
