#pragma once
// From a device command text to the body of its v1 request: the argument cut
// out of the text, the number readings, and the JSON template of each opcode
// that has one. Pure functions; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::device_service {

/// The argument of a command text: what follows the first ':' (trimmed), with
/// a leading format word ("json" or "msgpack", any letter case) and its ':'
/// dropped. Empty for a text without ':'.
std::string v1_request_argument(std::string_view command_text);

/// The request body of `opcode` for `argument`; nothing for a request that
/// carries no body. Strings put into a template are escaped as JSON requires.
std::optional<std::string> v1_request_body(std::uint8_t opcode, std::string_view argument);

// ---- readings of numbers (whole text, ASCII digits, no blanks) ----

/// An optional "+", then digits; nothing beyond the type's range.
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint64_t> read_u64(std::string_view text);
/// An optional "+" or "-", then digits.
std::optional<std::int32_t> read_i32(std::string_view text);
/// An output number: leading letters (any alphabetic character) and '-'
/// dropped, then an unsigned 32-bit number ("OUT3", "out-3", "-4").
std::optional<std::uint32_t> read_output_number(std::string_view text);

/// The text between the quotes of a JSON string: backslash, quote and the
/// control characters escaped.
std::string json_string_content(std::string_view text);

/// The name of a command text: before the first ':', trimmed, upper case in ASCII.
std::string command_name_of(std::string_view text);

}  // namespace qorvi::device_service
