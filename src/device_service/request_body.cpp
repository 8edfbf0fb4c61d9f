/*
 * Builds the JSON body of a v1 request from the text a user typed. v1_request_argument cuts the
 * argument out of the command text, and v1_request_body picks a template by opcode and fills it
 * through the number readers and json_string_content. The readers take a whole text or nothing,
 * and the templates replace a failed reading with a default, so a mistyped number still yields a
 * body instead of an error. An empty optional from v1_request_body means that the request has no
 * body, which is different from an empty string.
 */
#include "device_service/request_body.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <limits>

namespace qorvi::device_service {

namespace {

using core::trim_unicode_whitespace;

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

/// Digits only (after the sign the caller took off), at least one.
template <class T>
std::optional<T> read_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow shows up in ec: "4294967296" read as 32 bits gives nothing instead of wrapping to
    // 0.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    // Just one sign is taken off, so "+7" reads as 7 while "++7" and "-7" fail the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return read_digits<T>(text);
}

/// Head and tail of a text split at its first ':'; no tail without one.
struct Split {
    std::string_view head;
    std::optional<std::string_view> tail;
};
Split split_first_colon(std::string_view text) {
    const auto colon = text.find(':');
    // An absent tail keeps "a" apart from "a:", whose tail is present but empty. Later colons stay
    // in the tail: "a:b:c" gives "a" and "b:c".
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Makes a device path absolute: "x.json" becomes "/x.json", a path with a leading '/' stays as it
// is, and an empty argument gives the fallback.
std::string file_name(std::string_view argument, std::string_view fallback) {
    if (argument.empty()) return std::string(fallback);
    if (argument.front() == '/') return std::string(argument);
    return fmt::format("/{}", argument);
}

// Body of the two-number output commands. With key "duration_ms" and default 500, "OUT2:250" gives
// output 2 and duration 250, and "OUT2" alone gives output 2 and duration 500. An output that
// cannot be read becomes 1.
std::string output_body(std::string_view argument, std::string_view second_key, std::uint32_t second_default) {
    const Split fields = split_first_colon(argument);
    const std::uint32_t output = read_output_number(fields.head).value_or(1);
    const std::uint32_t second = fields.tail ? read_u32(trim(*fields.tail)).value_or(second_default) : second_default;
    // Doubled braces are fmt's escape for a literal brace; the single pairs are the placeholders.
    return fmt::format(R"({{"output":{},"{}":{}}})", output, second_key, second);
}

}  // namespace

std::optional<std::uint32_t> read_u32(std::string_view text) { return read_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> read_u64(std::string_view text) { return read_unsigned<std::uint64_t>(text); }

std::optional<std::int32_t> read_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude is read in 64 bits because 2147483648, the size of the lowest 32-bit value,
    // does not fit a positive int32.
    auto magnitude = read_digits<std::uint64_t>(text);
    if (!magnitude) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
    if (negative) {
        // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        // Negated as 64 bits, since negating 2147483648 within int32 would overflow.
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int32_t>(*magnitude);
}

std::optional<std::uint32_t> read_output_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        UChar32 c = 0;
        // U8_NEXT moves next past one whole code point and sets c negative for malformed UTF-8.
        // The index i follows only when the character is accepted, so the loop never stops inside
        // a character.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, text.size(), c);
        // A '-' is skipped like a letter, never read as a sign, so "-4" is output 4. A malformed
        // byte ends the loop and then makes read_u32 fail.
        if (c == '-' || (c >= 0 && u_isUAlphabetic(c))) {
            i = next;
        } else {
            break;
        }
    }
    return read_u32(text.substr(i));
}

std::string json_string_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and fall under
        // the 0x20 test below; as unsigned they are copied through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string command_name_of(std::string_view text) {
    // Without a ':' find returns npos and substr takes the whole text. The result can be empty, as
    // for ":x", and send_text_command checks for that.
    std::string name(trim(text.substr(0, text.find(':'))));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

std::string v1_request_argument(std::string_view command_text) {
    const auto colon = command_text.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view rest = trim(command_text.substr(colon + 1));
    if (rest.empty()) return {};
    const Split parts = split_first_colon(rest);
    // "SET_NAME:json:Hall" gives "Hall", while "SET_NAME:Hall:2" keeps "Hall:2" because its head
    // is no format word. A format word with nothing after it gives an empty argument.
    if (iequals_ascii(trim(parts.head), "json") || iequals_ascii(trim(parts.head), "msgpack"))
        return parts.tail ? std::string(trim(*parts.tail)) : std::string();
    return std::string(rest);
}

std::optional<std::string> v1_request_body(std::uint8_t opcode, std::string_view argument) {
    const std::string_view trimmed = trim(argument);
    switch (opcode) {
        case 0x0D:  // SET_TIME
            return fmt::format(R"({{"epoch":{}}})", read_u64(trimmed).value_or(0));
        case 0x0E:  // SET_NAME
            // The name is taken from the untrimmed argument, so blanks passed in here are kept.
            return fmt::format(R"({{"name":"{}"}})", json_string_content(argument));
        case 0x15:  // GET_SHOW
            return fmt::format(R"({{"filename":"{}"}})", json_string_content(file_name(argument, "/show.json")));
        case 0x16:  // GET_TRIGGER
            return fmt::format(R"({{"filename":"{}"}})", json_string_content(file_name(argument, "/trigger.json")));
        case 0x18:  // RUN_TRIGGER
            if (argument.empty()) return std::nullopt;
            return fmt::format(R"({{"trigger_id":{}}})", read_i32(trimmed).value_or(-1));
        case 0x1F: {  // WRITE_FILE
            const Split parts = split_first_colon(argument);
            // Without a ':' there is no path to split off, and the argument itself becomes the
            // body.
            if (!parts.tail) return std::string(argument);
            std::string path(parts.head);
            if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
            // The content goes in unquoted and unescaped, so it must already be a JSON value:
            // "a.json:[1]" gives path "/a.json" and content [1].
            return fmt::format(R"({{"path":"{}","content":{}}})", json_string_content(path), trim(*parts.tail));
        }
        case 0x32:
            return fmt::format(R"({{"volume":{}}})", read_i32(trimmed).value_or(0));
        case 0x33:
            return fmt::format(R"({{"bass":{}}})", read_i32(trimmed).value_or(0));
        case 0x34:
            return fmt::format(R"({{"treble":{}}})", read_i32(trimmed).value_or(0));
        case 0x35:  // AMP_MODE
            return fmt::format(R"({{"mode":"{}"}})", json_string_content(trimmed));
        case 0x3B:  // OUTPUT_ON
        case 0x3C:  // OUTPUT_OFF
            // On and off share one body; the opcode alone tells them apart.
            return fmt::format(R"({{"output":{}}})", read_output_number(argument).value_or(1));
        case 0x3D:
            return output_body(argument, "duration_ms", 500);  // OUTPUT_PULSE
        case 0x42:  // LORA_GET_CONTROLLER
        case 0x43:  // LORA_GET_SYSTEM
        case 0x44:  // LORA_GET_IP
            return fmt::format(R"({{"node_id":{}}})", read_i32(trimmed).value_or(0));
        case 0x5A:
            return output_body(argument, "freq_hz", 1);  // OUTPUT_PWM
        default:
            // An opcode without a template sends its argument verbatim, or no body when the
            // argument is empty.
            if (argument.empty()) return std::nullopt;
            return std::string(argument);
    }
}

}  // namespace qorvi::device_service
