/*
 * Builds the byte frames of v1 requests. opcode_for_command finds a command's number in the table,
 * and the builders wrap that number and their data into records that encode_frame turns into
 * bytes. text_to_request serves the DMX commands: it splits the text at the colons, parses the
 * numbers strictly and packs them into binary records. Staged uploads have two builders, one for
 * the opening request and one for the numbered chunks. No state is kept between calls, so sending
 * begin and chunks in order is up to the caller.
 */
#include "v1_transport/requests.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace qorvi::v1_transport {

// The numbers have gaps (36 is followed by 42, 81 by 86), so an opcode is not an index into the
// table. The array size has to follow the number of entries, here and in the header. The DMX
// entries must agree with the dmx_op constants, because text_to_request looks the number up here
// and then compares it with those.
const std::array<V1Opcode, 103> kV1Opcodes = {{
    {"GET_SYSTEM", 9},
    {"GET_CONTROLLER", 10},
    {"GET_DIAGNOSTICS", 11},
    {"GET_TIME", 12},
    {"SET_TIME", 13},
    {"SET_NAME", 14},
    {"REBOOT", 15},
    {"CLOUD_STATUS", 16},
    {"GET_IOT_STATUS", 17},
    {"CHANGE_PIN", 18},
    {"CLEAR_CREDENTIALS", 19},
    {"GET_MD5S", 20},
    {"GET_SHOW", 21},
    {"GET_TRIGGER", 22},
    {"SET_TRIGGER", 23},
    {"RUN_TRIGGER", 24},
    {"SET_SHOW_BEGIN", 25},
    {"SET_SHOW_CHUNK", 26},
    {"SET_SHOW_END", 27},
    {"SET_SHOW_CANCEL", 28},
    {"LIST_FILES", 29},
    {"READ_FILE", 30},
    {"WRITE_FILE", 31},
    {"SELECT_FILE", 32},
    {"SAVE_FILE_BEGIN", 33},
    {"SAVE_FILE_CHUNK", 34},
    {"SAVE_FILE_END", 35},
    {"SAVE_FILE_CANCEL", 36},
    {"GET_WIFI", 42},
    {"GET_WIFI_STATUS", 43},
    {"SET_WIFI", 44},
    {"SCAN_WIFI", 45},
    {"PLAY_AUDIO", 46},
    {"STOP_AUDIO", 47},
    {"GET_AUDIO_STATE", 48},
    {"GET_VOLUME", 49},
    {"SET_VOLUME", 50},
    {"SET_BASS", 51},
    {"SET_TREBLE", 52},
    {"AMP_MODE", 53},
    {"DMX_COLOR", 54},
    {"DMX_DIM", 55},
    {"DMX_FADE", 56},
    {"DMX_STROBE", 57},
    {"DMX_FX_OFF", 58},
    {"OUTPUT_ON", 59},
    {"OUTPUT_OFF", 60},
    {"OUTPUT_PULSE", 61},
    {"GET_OUTPUT_AMPERAGE", 62},
    {"GET_OUTPUT_SETTINGS", 63},
    {"GET_LORA", 64},
    {"GET_LORA_STATUS", 65},
    {"LORA_GET_CONTROLLER", 66},
    {"LORA_GET_SYSTEM", 67},
    {"LORA_GET_IP", 68},
    {"PROG_LIST", 69},
    {"PROG_DELETE", 70},
    {"PROG_TOGGLE", 71},
    {"PROG_STATUS", 72},
    {"PROG_UPLOAD_BEGIN", 73},
    {"PROG_UPLOAD_CHUNK", 74},
    {"PROG_UPLOAD_END", 75},
    {"PROG_UPLOAD_CANCEL", 76},
    {"OTA_BEGIN", 77},
    {"OTA_CHUNK", 78},
    {"OTA_END", 79},
    {"OTA_CANCEL", 80},
    {"OTA_FROM_SD", 81},
    {"GET_BUILD_INFO", 86},
    {"GET_STORAGE", 87},
    {"STOP_ALL", 88},
    {"TEST_ALERT", 89},
    {"OUTPUT_PWM", 90},
    {"LED_SET_STATE", 91},
    {"LED_SET_PATTERN", 92},
    {"LED_SPEED", 93},
    {"GET_LED_STATE", 94},
    {"LED_SET_PIXEL", 95},
    {"GET_NVS", 96},
    {"SET_OUTPUT_SETTINGS", 97},
    {"MOTOR_SET_ENABLE", 98},
    {"MOTOR_SET_SPEED", 99},
    {"MOTOR_SET_DIRECTION", 100},
    {"MOTOR_GET_STATUS", 101},
    {"MOTOR_SET_POT_MODE", 102},
    {"GET_WARNINGS", 103},
    {"SET_LORA", 104},
    {"LORA_PING", 105},
    {"LED_SET_COUNT", 106},
    {"MOTOR_SET_AMP_LIMIT", 107},
    {"GET_MESH_CONFIG", 108},
    {"SET_MESH_CONFIG", 109},
    {"MESH_QUERY_SLAVE", 110},
    {"MESH_SEND_CMD", 111},
    {"OTA_BEGIN_URL", 112},
    {"START_IOT_PROVISIONING", 113},
    {"LED_ON", 114},
    {"SET_LAN_KEY", 115},
    {"SET_HARDWARE_TOKEN", 117},
    {"DELETE_FILE", 119},
    {"DELETE_MEDIA", 120},
    {"ACK_FAULTS", 121},
    {"RESET_FAULT_COUNTS", 122},
}};

namespace {

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

Bytes be16(std::uint16_t v) {
    Bytes out;
    put_u16(out, v);
    return out;
}

Bytes be32(std::uint32_t v) {
    Bytes out;
    // The upper half goes first: 100,000 is 0x000186A0 and becomes 00 01 86 A0.
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    return out;
}

// Cuts at each colon and keeps empty fields, so "A::B" gives three fields and an empty text gives
// one. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

/// An unsigned decimal field: optional "+", then ASCII digits only (leading
/// zeros allowed), at most `max`. Signs, spaces, empty fields and overflow fail.
std::optional<std::uint32_t> parse_unsigned(std::string_view field, std::uint32_t max) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value stays small enough for the next step: with a max
        // of 65,535 the multiplication reaches at most 655,350, plus 9. "65536" passes as 6553 and
        // is refused at its last digit.
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parse_u16(std::string_view field) {
    auto v = parse_unsigned(field, 0xFFFF);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint8_t> parse_u8(std::string_view field) {
    // The limit is applied before the cast, so 256 is refused instead of wrapping to 0.
    auto v = parse_unsigned(field, 0xFF);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// `lower` must be in lower case already, as only `text` is folded. Just the letters A to Z change,
// independent of the locale.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Whether an unsigned decimal text that overflowed float lies above the
/// float range (a huge number) rather than below it (a tiny one). The text has
/// already been checked to be digits, an optional fraction and an optional
/// exponent.
bool decimal_is_huge(std::string_view text) {
    // Adds the power of ten of the first nonzero digit to the written exponent. A text that left
    // the float range lies far from 1 on either side, so the sign of the sum decides: "123e40"
    // gives 2 + 40 and is huge, "0.001e-50" gives -3 - 50 and is tiny.
    std::size_t i = 0;
    long long lead = 0;  // power of ten of the first nonzero digit
    bool found = false;
    long long int_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        if (found || text[i] != '0') {
            if (!found) found = true;
            ++int_digits;
        }
        ++i;
    }
    if (found) {
        lead = int_digits - 1;
    } else if (i < text.size() && text[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < text.size() && text[i] == '0') ++zeros, ++i;
        lead = -(zeros + 1);
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
    long long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negative = false;
        // Reading a character after the "e" stays in bounds because parse_f32 has already required
        // a digit in the exponent.
        if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > 1'000'000) break;  // far beyond either end of the range
        }
        if (negative) exponent = -exponent;
    }
    return lead + exponent >= 0;
}

/// A 32-bit floating-point number: optional sign, then "inf", "infinity" or
/// "nan" in any case, or digits with an optional fraction and an optional
/// exponent (at least one digit before the exponent). Values beyond the float
/// range read as infinity, below it as zero. The decimal point is always ".",
/// whatever the process locale.
std::optional<float> parse_f32(std::string_view field) {
    bool negative = false;
    // The sign comes off first because std::from_chars accepts no leading plus. It is applied
    // again at the end, so "-inf" gives negative infinity.
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    float magnitude = 0;
    if (equals_ignoring_case(field, "inf") || equals_ignoring_case(field, "infinity")) {
        magnitude = std::numeric_limits<float>::infinity();
    } else if (equals_ignoring_case(field, "nan")) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else {
        std::size_t i = 0, digits = 0;
        while (i < field.size() && is_digit(field[i])) ++i, ++digits;
        if (i < field.size() && field[i] == '.') {
            ++i;
            while (i < field.size() && is_digit(field[i])) ++i, ++digits;
        }
        // Refuses an empty field, "." and ".e5", while "5." and ".5" pass.
        if (digits == 0) return std::nullopt;
        if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
            ++i;
            if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
            const std::size_t exp_start = i;
            while (i < field.size() && is_digit(field[i])) ++i;
            // "1e" and "1e+" end here; from_chars alone would take the "1" and stop before the
            // "e".
            if (i == exp_start) return std::nullopt;
        }
        if (i != field.size()) return std::nullopt;

        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), magnitude);
        // from_chars reports the same error for both ends of the range and leaves magnitude
        // unchanged, so the text has to decide: "1e39" becomes infinity, "1e-60" becomes zero.
        if (ec == std::errc::result_out_of_range) {
            magnitude = decimal_is_huge(field) ? std::numeric_limits<float>::infinity() : 0.0f;
        } else if (ec != std::errc{} || end != field.data() + field.size()) {
            return std::nullopt;
        }
    }
    return negative ? -magnitude : magnitude;
}

/// The strobe rate byte: at most 255, then at least 0, cut toward zero.
/// fmin answers 255 for NaN, so NaN becomes 255.
std::uint8_t strobe_rate_byte(float rate) {
    // The limits come before the cast because converting a float that does not fit the byte is
    // undefined behaviour. 300.5 and infinity become 255, -4 becomes 0 and 10.9 becomes 10.
    const float limited = std::fmax(std::fmin(rate, 255.0f), 0.0f);
    return static_cast<std::uint8_t>(limited);
}

Bytes must_encode(std::uint8_t opcode, const std::vector<TlvRecord>& records) {
    // DMX records are a few bytes long: encoding cannot be refused.
    return encode_frame(opcode, records).value_or(Bytes{});
}

}  // namespace

std::optional<std::uint8_t> opcode_for_command(std::string_view name) {
    for (const auto& entry : kV1Opcodes)
        if (entry.name == name) return entry.opcode;
    return std::nullopt;
}

core::Outcome<Bytes> build_request(std::uint8_t opcode, std::optional<std::span<const std::uint8_t>> payload) {
    // Opcode 9 without a payload gives the two header bytes alone; an empty payload would add a
    // record of length 0.
    if (!payload) return encode_frame(opcode, {});
    return encode_frame(opcode, {{tag::kPayload, Bytes(payload->begin(), payload->end())}});
}

std::optional<Bytes> text_to_request(std::string_view name, std::string_view text) {
    const auto opcode = opcode_for_command(name);
    // The range test relies on the DMX opcodes being consecutive, 54 to 58. The first field of
    // `text` is not compared with `name`; it merely holds its place in the split.
    if (!opcode || *opcode < dmx_op::kColor || *opcode > dmx_op::kFxOff) return std::nullopt;
    const auto fields = split_fields(text);

    switch (*opcode) {
        case dmx_op::kColor: {
            // Field 0 is the command name, so a channel and three colour values need five fields.
            // Further fields are ignored.
            if (fields.size() < 5) return std::nullopt;
            const auto channel = parse_u16(fields[1]);
            const auto red = parse_u8(fields[2]);
            const auto green = parse_u8(fields[3]);
            const auto blue = parse_u8(fields[4]);
            if (!channel || !red || !green || !blue) return std::nullopt;
            return must_encode(*opcode, {{tag::kDmxChannel, be16(*channel)}, {tag::kDmxColor, {*red, *green, *blue}}});
        }
        case dmx_op::kDim: {
            if (fields.size() < 3) return std::nullopt;
            const auto channel = parse_u16(fields[1]);
            const auto level = parse_u8(fields[2]);
            if (!channel || !level) return std::nullopt;
            return must_encode(*opcode, {{tag::kDmxChannel, be16(*channel)}, {tag::kDmxLevel, {*level}}});
        }
        case dmx_op::kFade: {
            if (fields.size() < 3) return std::nullopt;
            const auto channel = parse_u16(fields[1]);
            // The fade value has 16 bits, unlike the dim level: 1000 is accepted and sent as 03
            // E8.
            const auto value = parse_u16(fields[2]);
            if (!channel || !value) return std::nullopt;
            return must_encode(*opcode, {{tag::kDmxChannel, be16(*channel)}, {tag::kDmxFade, be16(*value)}});
        }
        case dmx_op::kStrobe: {
            // Tested before the field count because "DMX_STROBE:OFF" has just two fields. The
            // match is case-sensitive, and the request goes out with opcode 58 instead of 57.
            if (fields.size() >= 2 && fields[1] == "OFF") return must_encode(dmx_op::kFxOff, {});
            if (fields.size() < 4) return std::nullopt;
            const auto channel = parse_u16(fields[1]);
            // The rate is the fourth field; the third must be present but is not read.
            // "DMX_STROBE:1:0:10.9" gives channel 1 and rate 10.
            const auto rate = parse_f32(fields[3]);
            if (!channel || !rate) return std::nullopt;
            return must_encode(*opcode,
                               {{tag::kDmxChannel, be16(*channel)}, {tag::kDmxStrobeRate, {strobe_rate_byte(*rate)}}});
        }
        default:  // DMX_FX_OFF: the fields are not looked at
            return must_encode(*opcode, {});
    }
}

core::Outcome<Bytes> build_begin_request(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                         std::uint32_t total_len, const std::optional<UploadDigest>& digest) {
    // The length record carries total_len as given; it is not derived from `payload`. The digest
    // goes in as 32 raw bytes, and without one its record is left out rather than sent empty.
    std::vector<TlvRecord> records = {
        {tag::kPayload, Bytes(payload.begin(), payload.end())},
        {tag::kTotalLen, be32(total_len)},
    };
    if (digest) records.push_back({tag::kDigest, Bytes(digest->begin(), digest->end())});
    return encode_frame(opcode, records);
}

core::Outcome<Bytes> build_chunk_request(std::uint8_t opcode, std::uint32_t seq, std::span<const std::uint8_t> data) {
    // The sequence takes four bytes here, against two in a chunked reply, so chunk 258 is sent as
    // 00 00 01 02. Data too long for a record comes back as encode_frame's error.
    return encode_frame(opcode, {{tag::kChunkSeq, be32(seq)}, {tag::kChunkData, Bytes(data.begin(), data.end())}});
}

}  // namespace qorvi::v1_transport
