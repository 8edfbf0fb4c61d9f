// The show container against vectors that python3-cryptography computed
// (make_vectors.py): sealing gives their exact bytes, a file sealed there
// opens here, and every kind of damage gives its own text, checked in order.

#include "show_container/container.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qorvi::show_container {
namespace {

const std::string kVectorsDir = QORVI_SHOW_VECTORS_DIR;

// An unreadable file is recorded as a failure with its error, and the caller goes on with an empty
// object. Text that does not parse gives an empty object as well.
core::Value vectors() {
    auto text = core::read_file(kVectorsDir + "/vectors.json");
    EXPECT_TRUE(text) << text.error();
    return core::parse_json(text.value_or("{}")).value_or(core::Value::object());
}

// Text that is not hexadecimal gives no bytes, which array_of then reports as a wrong length.
core::Bytes unhex(const core::Value& v) { return core::from_hex(v.get<std::string>()).value_or(core::Bytes{}); }

core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// Turns bytes of run-time length into a fixed-size array. A wrong length is recorded as a failure,
// while the copy stays within the shorter of the two and leaves the rest zero. It has to be
// EXPECT, since ASSERT cannot be used in a function that returns a value.
template <class A>
A array_of(const core::Bytes& bytes) {
    A out{};
    EXPECT_EQ(bytes.size(), out.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

TEST(ShowContainer, SealingGivesTheIndependentlyComputedBytes) {
    const auto v = vectors();
    // Checked first: the vectors are of use only if they were computed with the same label.
    ASSERT_EQ(v["label"], std::string(kKeyLabel));
    // Later tests pick these vectors by index: the first seals the empty text, the second a short
    // one.
    ASSERT_EQ(v["seal"].size(), 2u);
    for (const auto& c : v["seal"]) {
        const std::string text = c["plaintext"].get<std::string>();
        SCOPED_TRACE(text);
        // Salt and nonce are passed in rather than drawn, which is what makes the sealed bytes
        // repeatable.
        auto sealed = seal_show_container(bytes_of(text), array_of<Salt>(unhex(c["salt"])),
                                          array_of<crypto::GcmNonce>(unhex(c["nonce"])));
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(core::hex(*sealed), c["file"].get<std::string>());
        EXPECT_EQ(sealed->size(), 53 + text.size());
        EXPECT_EQ(open_show_container(*sealed), text);
    }
}

TEST(ShowContainer, AFileSealedElsewhereOpens) {
    // Also catches a changed key material or label: files already saved would
    // no longer open.
    auto file = core::read_file(kVectorsDir + "/sealed_show.qrv");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(open_show_container(bytes_of(*file)), vectors()["fixtureText"].get<std::string>());
}

TEST(ShowContainer, EveryLengthComesBackWhole) {
    // Lengths around a string's own buffer (15 bytes) and its first growth,
    // where a library may hand over more room than was asked for.
    const Salt salt{3};
    const crypto::GcmNonce nonce{5};
    for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 20u, 29u, 30u, 31u, 1000u}) {
        SCOPED_TRACE(length);
        std::string text;
        // The letters run through the alphabet and start over after 26, so a lost, doubled or
        // moved byte shows up as well as a wrong length.
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        auto sealed = seal_show_container(bytes_of(text), salt, nonce);
        ASSERT_TRUE(sealed) << sealed.error();
        auto opened = open_show_container(*sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, text);
    }
}

TEST(ShowContainer, EveryChangeFromTheSaltOnIsDamage) {
    const auto file = unhex(vectors()["seal"][1]["file"]);
    // Starts after the magic (bytes 0 to 7) and the version (byte 8), whose changes lead to other
    // answers. From there on come salt, nonce, ciphertext and tag, to the last byte.
    for (std::size_t at = 9; at < file.size(); ++at) {
        SCOPED_TRACE(at);
        auto changed = file;
        // One flipped bit is enough anywhere: a changed salt gives another key, and a changed
        // nonce, ciphertext or tag no longer passes the GCM check. All of them give the same text,
        // which does not tell which part was hit.
        changed[at] ^= 0x01;
        auto opened = open_show_container(changed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), kDamaged);
    }
}

TEST(ShowContainer, ChecksComeInOrderWithTheirOwnTexts) {
    const auto empty_sealed = unhex(vectors()["seal"][0]["file"]);
    const auto short_sealed = unhex(vectors()["seal"][1]["file"]);
    // Both helpers take the file by value, so the sealed vectors stay unchanged for the other
    // cases. Byte 8 is the version.
    auto with_version = [](core::Bytes file, std::uint8_t version) {
        file[8] = version;
        return file;
    };
    // Byte 7 is the last of the magic, so a comparison that stops early would miss this change.
    auto with_magic_byte = [](core::Bytes file, char c) {
        file[7] = static_cast<std::uint8_t>(c);
        return file;
    };
    // Differs from the magic only in its lower-case "w". At 63 bytes it is long enough for a
    // container, so the magic alone decides that it is plain text.
    const std::string plain_like_magic = "QORVISHw and then a text long enough to pass fifty-three bytes.";
    // The cases fix the order of the checks: magic, length, version, decryption, UTF-8. For
    // example, 52 bytes with version 2 must be called truncated, because the length is looked at
    // before the version, and 53 bytes with version 2 or more get the version text although the
    // rest is intact.
    const struct {
        const char* name;
        core::Bytes file;
        // A value means the file opens with this text; nullopt means it is refused with the error
        // below. An empty string is therefore a success.
        std::optional<std::string> text;
        std::string error;
    } cases[] = {
        {"empty file", {}, "", ""},
        {"7 bytes of the magic", bytes_of("QORVISH"), "QORVISH", ""},
        {"7 bytes, not UTF-8", {0x51, 0x4f, 0x52, 0x56, 0x49, 0x53, 0xff}, std::nullopt, std::string(kNeither)},
        {"the magic alone", bytes_of("QORVISHW"), std::nullopt, std::string(kTruncated)},
        {"52 bytes", core::Bytes(empty_sealed.begin(), empty_sealed.end() - 1), std::nullopt, std::string(kTruncated)},
        {"52 bytes with version 2", with_version({empty_sealed.begin(), empty_sealed.end() - 1}, 2), std::nullopt,
         std::string(kTruncated)},
        {"53 bytes sealed", empty_sealed, "", ""},
        {"version 2", with_version(short_sealed, 2), std::nullopt,
         "This show file uses container version 2, which this version of Duzuzoz Urarud cannot read. Update the "
         "app."},
        {"version 0", with_version(short_sealed, 0), std::nullopt,
         "This show file uses container version 0, which this version of Duzuzoz Urarud cannot read. Update the "
         "app."},
        {"version 255", with_version(short_sealed, 255), std::nullopt,
         "This show file uses container version 255, which this version of Duzuzoz Urarud cannot read. Update the "
         "app."},
        {"a magic byte changed, rest not UTF-8", with_magic_byte(short_sealed, 'w'), std::nullopt,
         std::string(kNeither)},
        {"a magic byte changed, all UTF-8", bytes_of(plain_like_magic), plain_like_magic, ""},
        {"plain text, not JSON", bytes_of("just words"), "just words", ""},
        {"plain bytes, not UTF-8", {0x7b, 0x22, 0xc3, 0x28, 0x7d}, std::nullopt, std::string(kNeither)},
        {"sealed bytes that are not UTF-8", unhex(vectors()["invalidUtf8File"]), std::nullopt, std::string(kBadUtf8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_show_container(c.file);
        if (c.text) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(*opened, *c.text);
        } else {
            ASSERT_FALSE(opened) << *opened;
            EXPECT_EQ(opened.error(), c.error);
        }
    }
}

TEST(ShowContainer, ALargeTextIsCheckedToItsVeryLastByte) {
    // A megabyte of show text whose end alone decides; sealed it is refused as
    // bad UTF-8, as a plain file as neither kind of file.
    const struct {
        const char* name;
        // The added 3 and 5 start the tail off any 8-byte boundary counted from the beginning,
        // where a check working in blocks has to handle a remainder.
        std::size_t ascii;  // bytes before the tail
        std::string tail;
        bool valid;
    } cases[] = {
        {"a byte that is never UTF-8", 1 << 20, "\xff", false},
        {"a two-byte lead with nothing after it", (1 << 20) + 5, "\xc3", false},
        {"a four-byte sequence one short", (1 << 20) + 3, "\xf0\x9f\x98", false},
        {"a whole four-byte sequence", (1 << 20) + 3, "\xf0\x9f\x98\x80", true},
    };
    const Salt salt{7};
    const crypto::GcmNonce nonce{9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with "{", the unsealed text cannot be mistaken for the magic.
        std::string text(c.ascii, '{');
        text += c.tail;
        const auto plain = bytes_of(text);
        auto sealed = seal_show_container(plain, salt, nonce);
        ASSERT_TRUE(sealed) << sealed.error();
        auto opened = open_show_container(*sealed);
        auto as_plain = open_show_container(plain);
        if (c.valid) {
            // A refusal turns into an empty string here and so fails the comparison with the long
            // text.
            EXPECT_EQ(opened.value_or(""), text);
            EXPECT_EQ(as_plain.value_or(""), text);
        } else {
            ASSERT_FALSE(opened);
            // Written out rather than taken from the constants, so a changed wording fails here.
            EXPECT_EQ(opened.error(), "The show file decoded to invalid UTF-8.");
            ASSERT_FALSE(as_plain);
            EXPECT_EQ(as_plain.error(), "This file is neither a Qorvi show file nor readable JSON.");
        }
    }
}

TEST(ShowContainer, TheKeyDependsOnTheSalt) {
    Salt a{}, b{};
    // The salts differ in one bit of their last byte, so a derivation that left out the end of the
    // salt would give equal keys.
    b[15] = 1;
    // The first salt is used twice: a key that did not repeat could never open a saved file.
    auto ka = derive_show_key(a), kb = derive_show_key(b), ka2 = derive_show_key(a);
    ASSERT_TRUE(ka && kb && ka2);
    EXPECT_TRUE(*ka == *ka2);
    EXPECT_FALSE(*ka == *kb);
}

}  // namespace
}  // namespace qorvi::show_container
