// The v1 opcode table and the request builders. Expected frames are written
// out from the wire layout: [01][op] then {tag, length u16 BE, value}.

#include "v1_transport/requests.hpp"

#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qorvi::v1_transport {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;
using test::compact_hex;

// The span borrows the text and owns nothing, so the text must live until the builder call
// returns. The length comes from the view, so no terminating zero is included.
std::span<const std::uint8_t> as_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checks the table both ways: each expected name must give its opcode, and then the table's size
// and entries are compared with the opcodes collected on the way.
TEST(OpcodeTable, NamesRunInOpcodeOrder) {
    // The table as runs of consecutive opcodes; the gaps 37-41, 82-85, 116
    // and 118 belong to no name.
    const struct {
        // Opcode of the first name; the name at index i has opcode first + i. REBOOT is at index 6
        // of the run from 9, so it is 15 (0x0F). A name inserted in mid-run shifts the expected
        // opcode of those after it.
        int first;
        std::vector<const char*> names;
    } runs[] = {
        {9, {"GET_SYSTEM",        "GET_CONTROLLER", "GET_DIAGNOSTICS", "GET_TIME",       "SET_TIME",
             "SET_NAME",          "REBOOT",         "CLOUD_STATUS",    "GET_IOT_STATUS", "CHANGE_PIN",
             "CLEAR_CREDENTIALS", "GET_MD5S",       "GET_SHOW",        "GET_TRIGGER",    "SET_TRIGGER",
             "RUN_TRIGGER",       "SET_SHOW_BEGIN", "SET_SHOW_CHUNK",  "SET_SHOW_END",   "SET_SHOW_CANCEL",
             "LIST_FILES",        "READ_FILE",      "WRITE_FILE",      "SELECT_FILE",    "SAVE_FILE_BEGIN",
             "SAVE_FILE_CHUNK",   "SAVE_FILE_END",  "SAVE_FILE_CANCEL"}},
        {42,
         {"GET_WIFI",
          "GET_WIFI_STATUS",
          "SET_WIFI",
          "SCAN_WIFI",
          "PLAY_AUDIO",
          "STOP_AUDIO",
          "GET_AUDIO_STATE",
          "GET_VOLUME",
          "SET_VOLUME",
          "SET_BASS",
          "SET_TREBLE",
          "AMP_MODE",
          "DMX_COLOR",
          "DMX_DIM",
          "DMX_FADE",
          "DMX_STROBE",
          "DMX_FX_OFF",
          "OUTPUT_ON",
          "OUTPUT_OFF",
          "OUTPUT_PULSE",
          "GET_OUTPUT_AMPERAGE",
          "GET_OUTPUT_SETTINGS",
          "GET_LORA",
          "GET_LORA_STATUS",
          "LORA_GET_CONTROLLER",
          "LORA_GET_SYSTEM",
          "LORA_GET_IP",
          "PROG_LIST",
          "PROG_DELETE",
          "PROG_TOGGLE",
          "PROG_STATUS",
          "PROG_UPLOAD_BEGIN",
          "PROG_UPLOAD_CHUNK",
          "PROG_UPLOAD_END",
          "PROG_UPLOAD_CANCEL",
          "OTA_BEGIN",
          "OTA_CHUNK",
          "OTA_END",
          "OTA_CANCEL",
          "OTA_FROM_SD"}},
        {86,
         {"GET_BUILD_INFO",
          "GET_STORAGE",
          "STOP_ALL",
          "TEST_ALERT",
          "OUTPUT_PWM",
          "LED_SET_STATE",
          "LED_SET_PATTERN",
          "LED_SPEED",
          "GET_LED_STATE",
          "LED_SET_PIXEL",
          "GET_NVS",
          "SET_OUTPUT_SETTINGS",
          "MOTOR_SET_ENABLE",
          "MOTOR_SET_SPEED",
          "MOTOR_SET_DIRECTION",
          "MOTOR_GET_STATUS",
          "MOTOR_SET_POT_MODE",
          "GET_WARNINGS",
          "SET_LORA",
          "LORA_PING",
          "LED_SET_COUNT",
          "MOTOR_SET_AMP_LIMIT",
          "GET_MESH_CONFIG",
          "SET_MESH_CONFIG",
          "MESH_QUERY_SLAVE",
          "MESH_SEND_CMD",
          "OTA_BEGIN_URL",
          "START_IOT_PROVISIONING",
          "LED_ON",
          "SET_LAN_KEY"}},
        {117, {"SET_HARDWARE_TOKEN"}},
        {119, {"DELETE_FILE", "DELETE_MEDIA", "ACK_FAULTS", "RESET_FAULT_COUNTS"}},
    };
    std::set<int> assigned;
    for (const auto& run : runs) {
        int op = run.first;
        for (const char* name : run.names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(opcode_for_command(name), std::optional<std::uint8_t>(static_cast<std::uint8_t>(op)));
            assigned.insert(op++);
        }
    }
    // The runs hold 28, 40, 30, 1 and 4 names, 103 in all. A set drops duplicates, so overlapping
    // runs would leave fewer opcodes here.
    EXPECT_EQ(assigned.size(), 103u);
    // No table entry beyond those: same size, and every entry's opcode is one of the runs'.
    EXPECT_EQ(kV1Opcodes.size(), 103u);
    for (const auto& entry : kV1Opcodes) EXPECT_TRUE(assigned.contains(entry.opcode)) << entry.name;
}

// The lookup compares the full name, byte for byte: another case, a blank at either end or a
// trailing colon gives nullopt. SET_SHOW must not match SET_SHOW_BEGIN either, so a prefix search
// would fail here.
TEST(OpcodeTable, ExactNamesOnly) {
    const struct {
        const char* name;
        std::optional<std::uint8_t> want;
    } cases[] = {
        {"REBOOT", 0x0F},
        {"DMX_COLOR", 0x36},
        {"OTA_BEGIN_URL", 0x70},
        {"SET_LAN_KEY", 0x73},
        {"SET_HARDWARE_TOKEN", 0x75},
        {"reboot", std::nullopt},
        {"REBOOT ", std::nullopt},
        {" REBOOT", std::nullopt},
        {"REBOOT:", std::nullopt},  // callers pass the name without the colon
        {"SET_IOT_CREDS_BEGIN", std::nullopt},
        {"SET_SHOW", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(opcode_for_command(c.name), c.want);
    }
}

// The payload is optional and goes into one record with tag 0x80. Without it the frame is just
// version and opcode. A payload of length zero still gets its record, 80 0000, so leaving it out
// and passing an empty one give different frames.
TEST(RequestBuilder, PlainRequest) {
    EXPECT_EQ(core::hex(build_request(0x0F).value()), "010f");
    EXPECT_EQ(core::hex(build_request(0x0F, as_span("{}")).value()), compact_hex("01 0f 80 00 02 7b 7d"));
    EXPECT_EQ(core::hex(build_request(0x0F, as_span("")).value()), compact_hex("01 0f 80 00 00"));

    // 0x10000 is 65536, one more than a 16-bit length can express. The builder has to return an
    // error naming the tag and both sizes, not a frame with a wrapped length.
    const core::Bytes huge(0x10000, '7');
    auto refused = build_request(0x1F, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TLV tag=0x80: value of 65536 bytes is longer than the 65535 bytes a record can hold");
}

// For DMX_FADE:513:1000, field 1 is 513 = 0x0201 and goes into record 90, and field 2 is 1000 =
// 0x03e8 and goes into record 93, both high byte first. Integers are decimal digits with at most
// one leading plus. Leading zeros are fine, while blanks, a minus sign, hex or a value above the
// field's range give no request. Surplus fields are ignored.
TEST(RequestBuilder, DmxTextToFrame) {
    const struct {
        const char* name;
        const char* text;
        const char* want;  // "" for no request
    } cases[] = {
        // DMX_DIM: 0x90 channel, 0x92 level
        {"DMX_DIM", "DMX_DIM:1:128", "01 37 90 0002 0001 92 0001 80"},
        {"DMX_DIM", "DMX_DIM:+1:007", "01 37 90 0002 0001 92 0001 07"},
        {"DMX_DIM", "DMX_DIM:65535:255:extra", "01 37 90 0002 ffff 92 0001 ff"},
        {"DMX_DIM", "DMX_DIM:1", ""},
        {"DMX_DIM", "DMX_DIM:1:256", ""},
        {"DMX_DIM", "DMX_DIM:65536:1", ""},
        {"DMX_DIM", "DMX_DIM:99999999999999999999:1", ""},
        {"DMX_DIM", "DMX_DIM:-1:7", ""},
        {"DMX_DIM", "DMX_DIM:++1:7", ""},
        {"DMX_DIM", "DMX_DIM:+:7", ""},
        {"DMX_DIM", "DMX_DIM: 1:7", ""},
        {"DMX_DIM", "DMX_DIM:1:7 ", ""},
        {"DMX_DIM", "DMX_DIM::7", ""},
        {"DMX_DIM", "DMX_DIM:0x1:7", ""},
        // field 0 is not looked at: the name decides
        {"DMX_DIM", "DMX_COLOR:1:2", "01 37 90 0002 0001 92 0001 02"},
        // DMX_COLOR: 0x90 channel, 0x91 r g b; the white value is ignored
        {"DMX_COLOR", "DMX_COLOR:1:255:0:10:99", "01 36 90 0002 0001 91 0003 ff000a"},
        {"DMX_COLOR", "DMX_COLOR:1:255:0:10", "01 36 90 0002 0001 91 0003 ff000a"},
        {"DMX_COLOR", "DMX_COLOR:1:255:0", ""},
        {"DMX_COLOR", "DMX_COLOR:1:255:0:256", ""},
        // DMX_FADE: 0x90 channel, 0x93 value u16
        {"DMX_FADE", "DMX_FADE:513:1000", "01 38 90 0002 0201 93 0002 03e8"},
        {"DMX_FADE", "DMX_FADE:513:65536", ""},
        // DMX_STROBE: 0x90 channel, 0x94 rate byte; field 2 is not read
        {"DMX_STROBE", "DMX_STROBE:OFF", "01 3a"},
        {"DMX_STROBE", "DMX_STROBE:OFF:1:2", "01 3a"},
        {"DMX_STROBE", "DMX_STROBE:off", ""},
        {"DMX_STROBE", "DMX_STROBE", ""},
        {"DMX_STROBE", "DMX_STROBE:1:0", ""},
        {"DMX_STROBE", "DMX_STROBE:1:0:12.5", "01 39 90 0002 0001 94 0001 0c"},
        {"DMX_STROBE", "DMX_STROBE:1:x:20:255:0:0:0", "01 39 90 0002 0001 94 0001 14"},
        {"DMX_STROBE", "DMX_STROBE:1:0:abc", ""},
        {"DMX_STROBE", "DMX_STROBE:x:0:12", ""},
        // DMX_FX_OFF: no records, fields not looked at
        {"DMX_FX_OFF", "DMX_FX_OFF", "01 3a"},
        {"DMX_FX_OFF", "DMX_FX_OFF:1:junk:", "01 3a"},
        // not a DMX name
        {"GET_SYSTEM", "DMX_DIM:1:128", ""},
        {"dmx_dim", "DMX_DIM:1:128", ""},
        {"SET_NAME", "SET_NAME:{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The name selects the opcode and the fields to read. DMX_STROBE with OFF in field 1 is
        // special: it yields 0x3a, the opcode of DMX_FX_OFF, and not its own 0x39.
        auto got = text_to_request(c.name, c.text);
        // A refused text becomes an empty string, the same as an empty expectation. It cannot be
        // confused with a built frame, which has at least its version and opcode.
        EXPECT_EQ(got ? core::hex(*got) : std::string(), compact_hex(c.want));
    }
}

// The fraction of the rate is cut off, 12.9 giving 12, and the result is held to 0 to 255, so -3
// gives 0 and 300 gives 255. NaN of either sign gives 255, not 0. Stray characters or an exponent
// without digits give no request. Just below 255 a 32-bit float steps by about 0.000015, which is
// why 254.99999999 becomes 255.
TEST(RequestBuilder, StrobeRateReadsAsFloatAndIsClamped) {
    const struct {
        const char* rate;
        int want;  // -1 for no request
    } cases[] = {
        {"12.9", 12},
        {"12", 12},
        {"+12", 12},
        {"-3", 0},
        {"300", 255},
        {"255", 255},
        {"inf", 255},
        {"Infinity", 255},
        {"-inf", 0},
        {"nan", 255},
        {"NaN", 255},
        {"-nan", 255},
        {"1e2", 100},
        {"2.55E2", 255},
        {".5", 0},
        {"7.", 7},
        {"0.0", 0},
        {"-0", 0},
        {"1e40", 255},
        {"-1e40", 0},
        {"1e-50", 0},
        {"1E+1", 10},
        // read as a 32-bit float: this rounds up to 255.0, where a double would stay below
        {"254.99999999", 255},
        {"", -1},
        {"1e", -1},
        {"e5", -1},
        {".", -1},
        {"1.2.3", -1},
        {"0x10", -1},
        {" 5", -1},
        {"5 ", -1},
        {"nan(1)", -1},
        {"infinit", -1},
        {"+-1", -1},
        {"1e+", -1},
        {"١", -1},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto got = text_to_request("DMX_STROBE", std::string("DMX_STROBE:1:0:") + c.rate);
        if (c.want < 0) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            // Two header bytes, five for the channel record and four for the rate record make 11.
            // The check comes before back(), which must not be called on an empty vector.
            ASSERT_EQ(got->size(), 11u);
            EXPECT_EQ(got->back(), c.want);
        }
    }
}

// A begin request carries payload, total length and, if given, a digest, as records 80, 40 and 43
// in that order. The first call passes no digest and expects no record 43.
TEST(RequestBuilder, StagedUploadBegin) {
    // Empty payload still writes 80 00 00; total length big-endian.
    EXPECT_EQ(core::hex(build_begin_request(0x19, {}, 1000).value()), compact_hex("01 19 80 0000 40 0004 000003e8"));

    const std::string filename = R"({"filename":"show.json"})";  // 24 bytes
    UploadDigest digest;
    // Giving each byte its own index as value makes a swapped, lost or reversed byte visible in
    // the expected hex.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(core::hex(build_begin_request(0x21, as_span(filename), 0xDEADBEEF, digest).value()),
              compact_hex("01 21 80 0018 7b2266696c656e616d65223a2273686f772e6a736f6e227d"
                          " 40 0004 deadbeef"
                          " 43 0020 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
}

TEST(RequestBuilder, StagedUploadChunk) {
    const core::Bytes data(200, 0xA5);
    auto frame = build_chunk_request(0x1A, 0, data).value();
    // Version and opcode take 2 bytes, record 41 with its four-byte number 7, and the tag and
    // length of record 42 another 3, which makes 12 before the data.
    ASSERT_EQ(frame.size(), 12u + 200u);
    EXPECT_EQ(core::hex(std::span(frame).first(12)), compact_hex("01 1a 41 0004 00000000 42 00c8"));
    EXPECT_EQ(core::Bytes(frame.begin() + 12, frame.end()), data);

    EXPECT_EQ(core::hex(build_chunk_request(0x4E, 0x01020304, bytes("ff")).value()),
              compact_hex("01 4e 41 0004 01020304 42 0001 ff"));
    EXPECT_FALSE(build_chunk_request(0x4E, 1, core::Bytes(0x10000, 0)));
}

}  // namespace
}  // namespace qorvi::v1_transport
