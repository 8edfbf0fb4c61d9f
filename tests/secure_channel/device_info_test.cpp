// The identity record: CBOR written out by hand from RFC 8949's encoding
// rules, and the pairing-generation gate.

#include "secure_channel/device_info.hpp"

#include "support/hex_bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorvi::secure_channel {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;

// Text-string keys: header byte (major type 3, length) and UTF-8.
const std::string kModel = "65 6d6f64656c ";
// The header is 0x60 plus the length: 66 announces the six bytes of "serial". The trailing space
// only lets a value be appended directly.
const std::string kSerial = "66 73657269616c ";
const std::string kProvId = "67 70726f765f6964 ";
const std::string kCaps = "64 63617073 ";
// Ten letters, hence 6a. The value under this key is the pairing generation, printed as gen below.
const std::string kAuth = "6a 617574685f6d6f64656c ";
const std::string kRegion = "66 726567696f6e ";
// {"model": "x", "serial": "S1", "auth_model": 3}
const std::string kBasic = "a3 " + kModel + "61 78 " + kSerial + "62 5331 " + kAuth + "03 ";

// Gives one line for either outcome, with "ERR " before a failure, so the table needs just one
// column of expected text.
std::string describe(const core::Outcome<DeviceInfo>& r) {
    if (!r) return "ERR " + r.error();
    return fmt::format("model={} hw={} fw={} serial={} prov={} region={} caps={} gen={}", r->model, r->hw_rev,
                       r->fw_ver, r->serial, r->prov_id, r->region, r->caps, r->auth_model);
}

// Builds the line that describe prints, so the two formats must match character for character. The
// hw and fw fields are fixed as blank; a case that sets them has to write out its whole line.
std::string record(std::string_view model, std::string_view serial, std::string_view prov, std::uint64_t caps, int gen,
                   std::string_view region = "") {
    return fmt::format("model={} hw= fw= serial={} prov={} region={} caps={} gen={}", model, serial, prov, region, caps,
                       gen);
}

// The rows run from accepted records through values that are ignored or reset a field to inputs
// that fail. Only a top-level item that is not a map, or broken CBOR, is an error. An unsuitable
// value under a known key is not.
TEST(ParseDeviceInfo, Table) {
    // An integer auth_model outside one byte sets the field to 0 even after a good one: 19 012c is
    // 300, and cutting it to a byte would give 44. A value of another type leaves the earlier 3 in
    // place. Offsets in errors count from 0. For truncated input they are the input's length: one
    // map byte, six for the model key and the two bytes 62 78 make 9. For a misplaced or malformed
    // item they point at its first byte, such as the chunk 41 at byte 8.
    const struct {
        const char* name;
        std::string cbor;
        std::string want;
    } cases[] = {
        {"model, serial and generation", kBasic, record("x", "S1", "", 0, 3)},
        {"all eight keys",
         "a8 " + kModel + "61 78 " + "66 68775f726576 62 4231 " + "66 66775f766572 63 312e32 " + kSerial + "62 5331 " +
             kProvId + "42 0aff " + kRegion + "62 4555 " + kCaps + "18 2a " + kAuth + "03",
         "model=x hw=B1 fw=1.2 serial=S1 prov=0aff region=EU caps=42 gen=3"},
        {"empty map", "a0", record("", "", "", 0, 0)},
        {"prov_id bytes to hex", "a1 " + kProvId + "43 000aff", record("", "", "000aff", 0, 0)},
        {"prov_id empty bytes", "a1 " + kProvId + "40", record("", "", "", 0, 0)},
        {"prov_id as text stays empty", "a1 " + kProvId + "63 616263", record("", "", "", 0, 0)},
        {"auth_model 256", "a1 " + kAuth + "19 0100", record("", "", "", 0, 0)},
        {"auth_model -1", "a1 " + kAuth + "20", record("", "", "", 0, 0)},
        {"auth_model 3 then 300", "a2 " + kAuth + "03 " + kAuth + "19 012c", record("", "", "", 0, 0)},
        {"auth_model 3 then text 3", "a2 " + kAuth + "03 " + kAuth + "61 33", record("", "", "", 0, 3)},
        {"caps at the top of u64", "a1 " + kCaps + "1b ffffffffffffffff",
         record("", "", "", 18446744073709551615ull, 0)},
        {"caps -1", "a1 " + kCaps + "20", record("", "", "", 0, 0)},
        {"caps as float is skipped", "a2 " + kCaps + "07 " + kCaps + "fb 3ff8000000000000", record("", "", "", 7, 0)},
        {"integer key skipped", "a2 01 61 79 " + kModel + "61 78", record("x", "", "", 0, 0)},
        {"key differing in case skipped", "a1 65 4d6f64656c 61 78", record("", "", "", 0, 0)},
        {"null, number and tagged text leave fields", "a3 " + kModel + "f6 " + kSerial + "05 " + kRegion + "c0 62 4555",
         record("", "", "", 0, 0)},
        {"later text value replaces", "a2 " + kModel + "61 61 " + kModel + "61 62", record("b", "", "", 0, 0)},
        {"nested values are decoded and skipped", "a2 63 787878 a1 61 61 82 01 9f 02 ff " + kSerial + "62 5331",
         record("", "S1", "", 0, 0)},
        {"indefinite map", "bf " + kModel + "61 78 " + kAuth + "03 ff", record("x", "", "", 0, 3)},
        {"indefinite text in chunks", "a1 " + kModel + "7f 61 61 62 6263 ff", record("abc", "", "", 0, 0)},
        {"indefinite key", "a1 7f 63 6d6f64 62 656c ff 61 78", record("x", "", "", 0, 0)},
        {"stray bytes after the map", kBasic + "ff 00 13", record("x", "S1", "", 0, 3)},
        {"tagged map", "c1 a1 " + kModel + "61 78", "ERR DeviceInfo: expected CBOR map"},
        {"array", "82 01 02", "ERR DeviceInfo: expected CBOR map"},
        {"text", "61 78", "ERR DeviceInfo: expected CBOR map"},
        {"number", "03", "ERR DeviceInfo: expected CBOR map"},
        {"empty", "", "ERR DeviceInfo CBOR decode: unexpected end of input at byte 0"},
        {"truncated text", "a1 " + kModel + "62 78", "ERR DeviceInfo CBOR decode: unexpected end of input at byte 9"},
        {"map key without value", "a1 " + kModel, "ERR DeviceInfo CBOR decode: unexpected end of input at byte 7"},
        {"indefinite map without break", "bf " + kModel + "61 78",
         "ERR DeviceInfo CBOR decode: unexpected end of input at byte 9"},
        {"break where a value belongs", "bf " + kModel + "ff",
         "ERR DeviceInfo CBOR decode: map key without a value at byte 7"},
        {"break at the top", "ff", "ERR DeviceInfo CBOR decode: unexpected break at byte 0"},
        {"reserved additional information", "1c",
         "ERR DeviceInfo CBOR decode: reserved additional information 28 at byte 0"},
        {"indefinite integer", "1f", "ERR DeviceInfo CBOR decode: indefinite length on an integer at byte 0"},
        {"chunk of another kind", "a1 " + kModel + "7f 41 61 ff",
         "ERR DeviceInfo CBOR decode: indefinite-length string holds a chunk of another kind at byte 8"},
        {"text that is not UTF-8", "a1 " + kModel + "62 c328",
         "ERR DeviceInfo CBOR decode: text string is not valid UTF-8 at byte 7"},
        {"a huge declared count with nothing behind it", "bb ffffffffffffffff",
         "ERR DeviceInfo CBOR decode: unexpected end of input at byte 9"},
        {"simple value in the long form", "f8 10",
         "ERR DeviceInfo CBOR decode: simple value in a needlessly long form at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the record and the error text are compared whole, so rewording a decoder message or
        // changing an offset breaks rows here.
        EXPECT_EQ(describe(parse_device_info(bytes(c.cbor))), c.want);
    }
}

// The limit also holds for values under keys the record does not know, since those are decoded
// before they are skipped.
TEST(ParseDeviceInfo, NestingIsBounded) {
    // Sixty-four levels (the map and 63 arrays inside it) decode; one more
    // is refused rather than recursing without end.
    auto nested = [](std::size_t depth) { return "a1 61 61 " + test::repeat("81", depth) + "00"; };
    // The key is the text "a", which the record does not know, so the nested arrays are dropped
    // and the fields stay at their defaults.
    EXPECT_EQ(describe(parse_device_info(bytes(nested(63)))), record("", "", "", 0, 0));
    // The prefix a1 61 61 takes bytes 0 to 2, so the 64 array headers sit at bytes 3 to 66. With
    // the map as level 1, the header at byte 66 opens level 65.
    EXPECT_EQ(describe(parse_device_info(bytes(nested(64)))),
              "ERR DeviceInfo CBOR decode: nesting deeper than 64 levels at byte 66");
    // Here the outermost item is an array, yet the nesting error wins over "expected CBOR map":
    // decoding comes before the check of the top-level type. A decoder that recursed without a
    // bound could run out of stack on this input.
    EXPECT_TRUE(describe(parse_device_info(bytes(test::repeat("81", 100000) + "00")))
                    .starts_with("ERR DeviceInfo CBOR decode: nesting deeper"));
}

// Generation 3 is the one value that passes. Lower ones ask for a firmware update and higher ones
// for an app update, so the side that is behind is the one told to act.
TEST(PairingGeneration, OnlyThreePasses) {
    // The same text serves 0, 1 and 2, as it does not name the generation.
    const std::string firmware =
        "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no longer "
        "pair with. Update the device firmware, then try again.";
    // This text does name the device's generation, so the expected value is built for each row.
    auto app = [](int gen) {
        return fmt::format(
            "APP_UPDATE_REQUIRED: This device needs a newer version of Qorvi Duzuzoz Urarud (it speaks "
            "pairing generation {}; this app supports up to 3). Update the app, then try again.",
            gen);
    };
    // 2, 3 and 4 pin both edges of the accepted value, while 0 and 255 are the ends of the byte.
    const struct {
        std::uint8_t generation;
        std::string want;
    } cases[] = {
        {0, firmware}, {1, firmware}, {2, firmware}, {3, "OK"}, {4, app(4)}, {255, app(255)},
    };
    for (const auto& c : cases) {
        // Widened to int because a std::uint8_t would be streamed as a character.
        SCOPED_TRACE(int{c.generation});
        auto r = check_pairing_generation(c.generation);
        EXPECT_EQ(r ? "OK" : r.error(), c.want);
    }
    // A record without the key, or with a value out of range, is generation 0.
    auto info = parse_device_info(bytes("a1 " + kAuth + "19 0100"));
    // 19 0100 encodes 256, one more than a byte holds. The record still parses, so the refusal has
    // to come from the gate.
    ASSERT_TRUE(info);
    auto gate = check_pairing_generation(info->auth_model);
    ASSERT_FALSE(gate);
    // An out-of-range generation therefore ends in the advice to update the firmware, even though
    // 256 is above 3.
    EXPECT_TRUE(gate.error().starts_with("FIRMWARE_UPDATE_REQUIRED: This device"));
}

}  // namespace
}  // namespace qorvi::secure_channel
