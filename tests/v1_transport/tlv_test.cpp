// The TLV envelope: decoding with its errors in order, encoding, the result
// record rule, and round trips on random envelopes.

#include "v1_transport/tlv.hpp"

#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qorvi::v1_transport {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;
using test::compact_hex;

/// "09 [80:7b7d 00:]" for a frame, "TruncatedTlv | truncated TLV record" for an error.
std::string describe(const std::expected<TlvFrame, TlvFrameError>& decoded) {
    // An error is rendered as its debug text and its message together, so each failing row checks
    // both forms.
    if (!decoded) return decoded.error().debug() + " | " + decoded.error().message();
    std::string out = core::hex(std::span(&decoded->msg_type, 1)) + " [";
    for (std::size_t i = 0; i < decoded->records.size(); ++i) {
        const auto& r = decoded->records[i];
        if (i) out += ' ';
        out += core::hex(std::span(&r.tag, 1)) + ":" + core::hex(r.value);
    }
    return out + "]";
}

// The rows fix the order of the decoder's checks: at least two bytes, then version 1, then the
// records. So 07 alone is TooShort, and 02 09 00 is BadVersion although its record is cut off too.
// A record needs three bytes before its value; 80 00 03 aa bb promises three value bytes and has
// two, which fails the whole frame.
TEST(TlvDecode, EnvelopesAndErrorsInDecodeOrder) {
    const struct {
        const char* name;
        const char* input;
        const char* want;
    } cases[] = {
        {"empty buffer", "", "TooShort | frame too short"},
        {"one byte, right version", "01", "TooShort | frame too short"},
        {"one byte, wrong version", "07", "TooShort | frame too short"},
        {"version 0", "00 09", "BadVersion(0) | unexpected protocol version 0x00"},
        {"version 2 before truncation", "02 09 00", "BadVersion(2) | unexpected protocol version 0x02"},
        {"version 0xa1", "a1 09", "BadVersion(161) | unexpected protocol version 0xa1"},
        {"header only", "01 09", "09 []"},
        {"three bytes", "01 09 00", "TruncatedTlv | truncated TLV record"},
        {"four bytes", "01 09 00 00", "TruncatedTlv | truncated TLV record"},
        {"result record", "01 89 00 00 01 00", "89 [00:00]"},
        {"empty record last", "01 09 80 00 02 7b 7d 41 00 00", "09 [80:7b7d 41:]"},
        {"empty record only", "01 09 40 00 00", "09 [40:]"},
        {"same tag twice, wire order", "01 09 00 00 01 05 00 00 01 06", "09 [00:05 00:06]"},
        {"length one past the end", "01 09 80 00 03 aa bb", "TruncatedTlv | truncated TLV record"},
        {"length far past the end", "01 09 80 ff ff aa", "TruncatedTlv | truncated TLV record"},
        {"one stray byte", "01 09 80 00 01 aa 00", "TruncatedTlv | truncated TLV record"},
        {"two stray bytes", "01 09 80 00 01 aa 00 00", "TruncatedTlv | truncated TLV record"},
        {"stray bytes after empty record", "01 09 80 00 00 00 00", "TruncatedTlv | truncated TLV record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(decode_frame(bytes(c.input))), c.want);
    }
}

TEST(TlvDecode, LongestRecordValue) {
    core::Bytes frame = bytes("01 09 42 ff ff");
    frame.resize(frame.size() + 0xFFFF, 0x5a);
    auto decoded = decode_frame(frame);
    // gtest evaluates the streamed text when the check fails and not otherwise. That matters here,
    // as error() must not be called on an expected that holds a value.
    ASSERT_TRUE(decoded) << decoded.error().debug();
    ASSERT_EQ(decoded->records.size(), 1u);
    EXPECT_EQ(decoded->records[0].value, core::Bytes(0xFFFF, 0x5a));
}

// The encoder does not sort, merge or drop records: tags 80, 00, 80 come out in that order, and an
// empty value is written with length 0000.
TEST(TlvEncode, WritesRecordsAsGiven) {
    const struct {
        const char* name;
        std::uint8_t type;
        std::vector<TlvRecord> records;
        const char* want;
    } cases[] = {
        {"no records", 0x01, {}, "01 01"},
        {"order and duplicates kept",
         0x89,
         {{0x80, text_bytes("{}")}, {0x00, {}}, {0x80, {0x01}}},
         "01 89 80 00 02 7b 7d 00 00 00 80 00 01 01"},
        {"32-byte key",
         0x01,
         {{0xA0, core::Bytes(32, 0xee)}},
         "01 01 a0 00 20 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = encode_frame(c.type, c.records);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_EQ(core::hex(*encoded), compact_hex(c.want));
    }
}

TEST(TlvEncode, RefusesAValueItsLengthCannotHold) {
    auto fits = encode_frame(0x42, {{0x42, core::Bytes(0xFFFF, 1)}});
    ASSERT_TRUE(fits) << fits.error();
    // Message type and tag are both 0x42 here, so the five bytes are version, type, tag and the
    // length ffff, the largest that fits.
    EXPECT_EQ(core::hex(std::span(*fits).first(5)), "014242ffff");

    // 65,536 bytes would be written with length 00 00 and the value after it:
    // a frame the device would read as an empty record followed by garbage.
    auto too_long = encode_frame(0x42, {{0x80, {0x01}}, {0x42, core::Bytes(0x10000, 1)}});
    ASSERT_FALSE(too_long);
    // The first record is fine, so the error has to name the tag of the second one, 0x42.
    EXPECT_EQ(too_long.error(), "TLV tag=0x42: value of 65536 bytes is longer than the 65535 bytes a record can hold");
}

// The first record with tag 0x00 decides, wherever it stands. Later ones are not looked at, which
// is why 0e followed by the unknown 15 still reads as TimeoutInProgress. Its value must be exactly
// one byte from 0x00 to 0x14, and a malformed first record is an error even if a good one follows.
TEST(TlvResultRecord, CommonRule) {
    const struct {
        const char* name;
        const char* frame;
        const char* want;
    } cases[] = {
        {"ok", "01 89 00 00 01 00", "Ok"},
        {"busy", "01 89 00 00 01 11", "Busy"},
        {"highest code", "01 89 00 00 01 14", "EnrollStoreFull"},
        {"after other records", "01 89 80 00 01 ff 00 00 01 0d", "ChunkSequenceError"},
        {"first of two", "01 89 00 00 01 0e 00 00 01 15", "TimeoutInProgress"},
        {"missing", "01 89 80 00 00", "MissingResultTag | response missing result tag 0x00"},
        {"empty value", "01 89 00 00 00",
         "BadTlvLength { tag: 0, expected: 1, got: 0 } | TLV tag=0x00: expected 1 bytes, got 0"},
        {"two bytes", "01 89 00 00 02 00 00",
         "BadTlvLength { tag: 0, expected: 1, got: 2 } | TLV tag=0x00: expected 1 bytes, got 2"},
        {"first code unknown", "01 89 00 00 01 15", "UnknownResultCode(21) | unknown result code 0x15"},
        {"byte 255", "01 89 00 00 01 ff", "UnknownResultCode(255) | unknown result code 0xff"},
        {"malformed first wins over good second", "01 89 00 00 02 00 00 00 00 01 00",
         "BadTlvLength { tag: 0, expected: 1, got: 2 } | TLV tag=0x00: expected 1 bytes, got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = decode_frame(bytes(c.frame));
        ASSERT_TRUE(frame);
        auto code = read_result(*frame);
        // A known code other than Ok, such as Busy, is still a successful read: read_result fails
        // on a missing or bad record, not on a code that reports a failure. Callers have to look
        // at the code itself.
        EXPECT_EQ(code ? std::string(result_code_name(*code)) : code.error().debug() + " | " + code.error().message(),
                  c.want);
    }
}

TEST(TlvFrameErrorText, LengthErrorOfAnyTag) {
    // The arguments are tag, expected length and received length. The message prints the tag in
    // hex, a1, and the debug text in decimal, 161.
    const auto e = TlvFrameError::bad_tlv_length(0xA1, 32, 31);
    EXPECT_EQ(e.message(), "TLV tag=0xa1: expected 32 bytes, got 31");
    EXPECT_EQ(e.debug(), "BadTlvLength { tag: 161, expected: 32, got: 31 }");
}

TEST(ResultCodes, NamesAndRange) {
    std::string names;
    // The 21 codes run from 0 to 20 without a gap. Joining the names in numeric order ties each
    // one to its value, so two swapped names fail the comparison.
    for (int b = 0; b <= 20; ++b) {
        auto code = result_code_from_byte(static_cast<std::uint8_t>(b));
        ASSERT_TRUE(code) << b;
        EXPECT_EQ(static_cast<int>(*code), b);
        names += std::string(b ? " " : "") + std::string(result_code_name(*code));
    }
    EXPECT_EQ(names,
              "Ok NotInAdoptionMode BondsFull PinRateLimited PinLockout NotAuthorized StaleProof WeakPin "
              "InvalidSequence UnknownPeer InternalError InvalidArgs ChunkOverflow ChunkSequenceError "
              "TimeoutInProgress PairingFailed BondStoreFull Busy ChannelRequired NotInPairingMode EnrollStoreFull");
    // The counter is an int because an unsigned byte wraps from 255 to 0 and the loop would not
    // end.
    for (int b = 21; b <= 255; ++b) EXPECT_FALSE(result_code_from_byte(static_cast<std::uint8_t>(b))) << b;
}

// ---- randomised ----

TlvFrame random_frame(std::mt19937& rng) {
    // The distributions are over int, since the standard does not allow uniform_int_distribution
    // on byte types; the casts narrow values already within 0 to 255.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> count(0, 6);
    std::uniform_int_distribution<int> length(0, 40);
    TlvFrame frame{static_cast<std::uint8_t>(byte(rng)), {}};
    for (int n = count(rng); n > 0; --n) {
        TlvRecord r{static_cast<std::uint8_t>(byte(rng)), {}};
        // Now and then a long value, so that both length bytes vary.
        const int len = (byte(rng) < 8) ? 256 + byte(rng) * 4 : length(rng);
        // In 8 of 256 cases the length is 256 to 1276, so its high byte is 1 to 4; otherwise it is
        // 0 to 40. Neither comes near 65535, so the frame cannot fail to encode because of its
        // length.
        for (int i = 0; i < len; ++i) r.value.push_back(static_cast<std::uint8_t>(byte(rng)));
        frame.records.push_back(std::move(r));
    }
    return frame;
}

TEST(TlvRoundTrip, DecodeOfEncodeIsTheIdentity) {
    std::mt19937 rng(20240501);
    for (int i = 0; i < 2000; ++i) {
        const TlvFrame frame = random_frame(rng);
        auto encoded = encode_frame(frame.msg_type, frame.records);
        ASSERT_TRUE(encoded);
        auto decoded = decode_frame(*encoded);
        ASSERT_TRUE(decoded) << core::hex(*encoded);
        ASSERT_EQ(*decoded, frame) << core::hex(*encoded);
    }
}

TEST(TlvRoundTrip, RandomBytesDecodeOrFailCleanly) {
    // Mostly well-formed starts, so that the record walk is exercised and not
    // just the version check.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(0, 24);
    int decoded_ok = 0;
    for (int i = 0; i < 20000; ++i) {
        core::Bytes input;
        for (int n = size(rng); n > 0; --n) input.push_back(static_cast<std::uint8_t>(byte(rng)));
        // Three inputs in four get version 1; the rest keep a random first byte, so the version
        // check is met too.
        if (input.size() >= 1 && i % 4 != 0) input[0] = 0x01;
        // Byte 3 is the high half of the first record's length. Left random, it would mostly
        // promise far more than the 24 bytes an input can have, and the walk would end at the
        // first record.
        if (input.size() >= 4 && i % 2 == 0) input[3] = 0x00;  // short first length
        auto decoded = decode_frame(input);
        if (!decoded) continue;
        ++decoded_ok;
        // Whatever decodes is a valid envelope and encodes back to the same bytes.
        auto again = encode_frame(decoded->msg_type, decoded->records);
        ASSERT_TRUE(again);
        ASSERT_EQ(core::hex(*again), core::hex(input));
    }
    // Keeps the test from passing without decoding anything. Two-byte inputs with version 1 alone
    // should number about 600: 20000 inputs over 25 sizes, times 3/4.
    EXPECT_GT(decoded_ok, 100);
}

}  // namespace
}  // namespace qorvi::v1_transport
