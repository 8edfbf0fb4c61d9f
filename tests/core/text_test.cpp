/*
 * Checks the text helpers: hex and Base64, UUIDs, debug rendering, decimal floats, UTF-8 handling
 * and operating system error texts. Most tests walk a table of inputs and exact expected strings,
 * with a trace that names the failing row. The UTF-8 scan is also compared with the lossy decoder
 * over generated byte sequences, so that each checks the other. The tests share no state and can
 * run in any order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace qorvi::core {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Encoding gives lower case, while decoding takes both cases. Decoding refuses an odd number of
// digits, as in "0", and characters that are no hex digits; blanks are not skipped.
TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
    EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa1, 0xff}), "000fa1ff");
    EXPECT_EQ(hex(Bytes{}), "");
    EXPECT_EQ(from_hex("000FA1ff"), (Bytes{0x00, 0x0f, 0xa1, 0xff}));
    for (const char* bad : {"0", "0g", "zz", "00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(from_hex(bad));
    }
    EXPECT_EQ(hex_byte(0x02), "0x02");
    EXPECT_EQ(hex_byte(0xa1), "0xa1");
}

// Vectors of RFC 4648, section 10.
TEST(Base64, EncodesTheStandardVectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), bytes_of(c.plain));
    }
    // These bytes reach the last two symbols of the alphabet: 0xfb 0xff splits into 62, 63 and 60,
    // which are +, / and 8. The URL-safe alphabet would give - and _ instead.
    EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

// Messages name the symbol by its decimal byte value and its offset from 0, so 61 is "=". A length
// of 4n + 1 is refused as such, because one symbol holds 6 bits and cannot fill a byte. The last
// symbol's unused bits must be zero: in "Zh==" the h is 33, binary 100001, whose low four bits are
// left over and not zero; in "Zm9=" the 9 is 61, with 01 in its two spare bits.
TEST(Base64, DecodingIsStrictWithTheDecodersMessages) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zm9", "Invalid padding"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Base64, ThirtyTwoByteKeysRoundTrip) {
    Bytes key(32);
    ASSERT_TRUE(os_random(key));
    const auto text = base64_encode(key);
    // 32 bytes are ten groups of three and one of two: eleven groups of four symbols make 44, and
    // the short group ends in a single "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(base64_decode(text), key);
}

TEST(Uuid, IsAFreshVersion4UuidEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto u = uuid_v4();
        ASSERT_TRUE(is_uuid(u)) << u;
        // Place 14 is the first digit of the third group, which holds the version. Place 19 starts
        // the fourth group, where the variant bits 10xx allow just 8, 9, a and b.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        // Lower-casing a copy must change nothing, so generated UUIDs are in lower case already,
        // although is_uuid accepts upper case as well.
        EXPECT_EQ(u, [&] {
            std::string l = u;
            for (auto& ch : l) ch = static_cast<char>(std::tolower(ch));
            return l;
        }());
        seen.insert(u);
    }
    // The set drops repeats, so its size is 100 only if no two UUIDs were equal.
    EXPECT_EQ(seen.size(), 100u);
    // The first text is one digit short in its last group; the next has an x where the fourth dash
    // belongs.
    EXPECT_FALSE(is_uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0"));
    EXPECT_FALSE(is_uuid("6e4f1a2c-9b3d-4e8a-b7c1x2f5d8e9a0b00"));
    EXPECT_TRUE(is_uuid("6E4F1A2C-9B3D-4E8A-B7C1-2F5D8E9A0B00"));
}

TEST(DebugRendering, TextsOptionalsAndRecords) {
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        {debug_str("plain"), R"("plain")"},
        {debug_str("q\"b\\s\n\t\r"), R"("q\"b\\s\n\t\r")"},
        {debug_str(std::string("nul\0x", 5)), R"("nul\0x")"},
        {debug_str("\x1b[0m"), R"("\u{1b}[0m")"},
        {debug_str("caf\xc3\xa9 \xe2\x80\xa6"), "\"caf\xc3\xa9 \xe2\x80\xa6\""},
        {debug_str("it's"), R"("it's")"},
        {debug_opt_str(std::string("Lab")), R"(Some("Lab"))"},
        {debug_opt_str(std::nullopt), "None"},
        {debug_opt_int(-60), "Some(-60)"},
        {debug_opt_int(std::nullopt), "None"},
        {debug_some("-42"), "Some(-42)"},
        {DebugStruct("BadTlvLength").field("tag", "0").field("expected", "1").field("got", "2").finish(),
         "BadTlvLength { tag: 0, expected: 1, got: 2 }"},
        {DebugStruct("TooShort").finish(), "TooShort"},
        {debug_tuple("BadVersion", {"2"}), "BadVersion(2)"},
        {debug_tuple("Pair", {"1", "\"x\""}), R"(Pair(1, "x"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The digits are the shortest that identify the double, padded with zeros and never in exponent
// form: 1.8446744073709552e19 ends in 552000, not in the 551616 of its exact value. The sign of
// -0.0 is kept.
TEST(DecimalFloat, ShortestDigitsInPositionalForm) {
    const struct {
        double v;
        const char* plain;
        const char* with_point;
    } cases[] = {
        {1.5, "1.5", "1.5"},
        {1.0, "1", "1.0"},
        {0.1, "0.1", "0.1"},
        {-2.25, "-2.25", "-2.25"},
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {1e20, "100000000000000000000", "100000000000000000000.0"},
        {1.8446744073709552e19, "18446744073709552000", "18446744073709552000.0"},
        {1e-7, "0.0000001", "0.0000001"},
        {123456.789, "123456.789", "123456.789"},
        {5e-324, "0.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // A null with_point marks the smallest subnormal, whose positional form runs to 324
        // decimals. Its two ends are checked instead of the whole text.
        if (!c.with_point) {
            EXPECT_TRUE(decimal_float(c.v).starts_with(c.plain));
            EXPECT_TRUE(decimal_float(c.v).ends_with("5"));
            continue;
        }
        EXPECT_EQ(decimal_float(c.v), c.plain);
        EXPECT_EQ(decimal_float_with_point(c.v), c.with_point);
    }
}

TEST(Utf8, TrimPrefixAndLossyDecoding) {
    // The trimmed characters include two outside ASCII: U+00A0 before the key and U+3000 after it.
    EXPECT_EQ(trim_unicode_whitespace(" \t\xc2\xa0key\xe3\x80\x80\n"), "key");
    EXPECT_EQ(trim_unicode_whitespace("  "), "");
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
    // The ellipsis takes bytes 2 to 4, so a limit of 3 falls inside it and the cut moves back to
    // 2. With a limit of 5 it fits whole.
    EXPECT_EQ(utf8_prefix("ab\xe2\x80\xa6", 3), "ab");
    EXPECT_EQ(utf8_prefix("ab\xe2\x80\xa6", 5), "ab\xe2\x80\xa6");
    // The cut-off pair 0xe2 0x80 becomes two replacement characters, one for each byte. The
    // expected literal is split before the b, which would otherwise be read as another digit of
    // the hex escape.
    EXPECT_EQ(utf8_lossy(Bytes{'a', 0xff, 'b', 0xe2, 0x80}),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy(Bytes{0xed, 0xa0, 0x80}), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

TEST(Utf8, ValidityByScanAgreesWithTheDecoder) {
    const struct {
        const char* name;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"empty", {}, true},
        {"largest scalar", {0xf4, 0x8f, 0xbf, 0xbf}, true},
        {"above U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, false},
        {"overlong two bytes", {0xc1, 0xbf}, false},
        {"overlong three bytes", {0xe0, 0x9f, 0xbf}, false},
        {"overlong four bytes", {0xf0, 0x8f, 0xbf, 0xbf}, false},
        {"first surrogate", {0xed, 0xa0, 0x80}, false},
        {"last before the surrogates", {0xed, 0x9f, 0xbf}, true},
        {"cut off at the end", {'a', 0xe2, 0x80}, false},
        {"a continuation alone", {0x80}, false},
        {"U+FFFD itself", {0xef, 0xbf, 0xbd}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
    // Every sequence of one or two bytes, and three- and four-byte ones over
    // each lead byte with the edge values of the bytes after it, at places in
    // and across a block of the scan and before ASCII: valid exactly when
    // decoding changes nothing.
    const std::uint8_t edges[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    std::vector<Bytes> sequences;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) sequences.push_back({std::uint8_t(a), std::uint8_t(b)});
    }
    // The range runs past 0xf4, the highest lead byte UTF-8 allows, so that 0xf5 to 0xf7 are tried
    // as well.
    for (int lead = 0xe0; lead <= 0xf7; ++lead) {
        for (auto b : edges) {
            for (auto c : edges) {
                sequences.push_back({std::uint8_t(lead), b, c});
                sequences.push_back({std::uint8_t(lead), b, c, 0x80});
                sequences.push_back({std::uint8_t(lead), b, 0x80, c});
            }
        }
    }
    int disagreements = 0;
    // The places include both sides of a 16- and a 32-byte block boundary.
    for (std::size_t offset : {0, 1, 7, 15, 29, 30, 31, 32, 33}) {
        for (const auto& seq : sequences) {
            Bytes bytes(offset, 'a');
            bytes.insert(bytes.end(), seq.begin(), seq.end());
            // The tail is 0, 1 or 2 letters long depending on the offset, so a sequence cut short
            // is tried both at the very end of the input and with ASCII after it.
            bytes.insert(bytes.end(), offset % 3, 'z');
            const auto lossy = utf8_lossy(bytes);
            // Comparing the whole text, rather than searching it for U+FFFD, keeps an input that
            // really contains U+FFFD valid.
            const bool unchanged = lossy == std::string(bytes.begin(), bytes.end());
            // The counter moves only on a disagreement, and the first five are printed. The rest
            // are still counted for the check below, without flooding the log.
            if (is_valid_utf8(bytes) != unchanged && ++disagreements <= 5) ADD_FAILURE() << hex(bytes);
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(OsError, NamesTheMessageAndTheNumber) {
    EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
    // 98 is the Linux number for an address in use; other systems number this error differently.
    EXPECT_EQ(os_error(98), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace qorvi::core
