#pragma once
// Text helpers: hexadecimal, strict Base64, UUID v4, and the debug renderings
// that user-visible error texts embed.

#include "core/outcome.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::core {

using Bytes = std::vector<std::uint8_t>;

// ---- hexadecimal ----
/// Lower-case, two digits a byte, no separators.
std::string hex(std::span<const std::uint8_t> bytes);
/// Even number of hexadecimal digits (either case); nothing otherwise.
std::optional<Bytes> from_hex(std::string_view text);
/// A byte as 0x and two lower-case digits (0x02, 0xa1).
std::string hex_byte(std::uint8_t byte);

// ---- Base64, standard alphabet with "=" padding ----
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Strict decode: canonical padding required, unused bits of the last symbol
/// must be zero. The error is the decoder's message: "Invalid symbol {}, offset {}.",
/// "Invalid last symbol {}, offset {}.", "Invalid padding" or "Invalid input length: {}".
Outcome<Bytes> base64_decode(std::string_view text);

// ---- random ----
/// Fills `out` from the operating system's random source.
Outcome<void> os_random(std::span<std::uint8_t> out);
/// A fresh random version-4 UUID, lower-case hyphenated.
std::string uuid_v4();
/// True for the canonical 36-character form of a UUID (either case).
bool is_uuid(std::string_view text);

// ---- debug renderings ----
/// A text in double quotes with the escapes of a debug rendering ("a\"b\n").
std::string debug_str(std::string_view text);
/// Some("x") or None.
std::string debug_opt_str(const std::optional<std::string>& text);
/// Some(<rendered>) or None.
std::string debug_some(std::string_view rendered);
/// Some(-60) or None.
std::string debug_opt_int(const std::optional<std::int64_t>& value);
inline constexpr std::string_view kNone = "None";

/// Renders `Name { a: 1, b: "x" }` (or just `Name` without fields).
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : text_(name) {}
    DebugStruct& field(std::string_view name, std::string_view rendered);
    std::string finish() const;

private:
    std::string text_;
    bool any_ = false;
};
/// Renders `Name(a, b)`.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> rendered);

/// A finite double as a positional decimal with the shortest digits that read
/// back the same value, never in exponent form (1e20 -> "100000000000000000000").
std::string decimal_float(double value);
/// As decimal_float, with ".0" added when the text has no decimal point.
std::string decimal_float_with_point(double value);

/// The operating system's message for an error number, with the number:
/// "No such file or directory (os error 2)".
std::string os_error(int error_number);

/// The Unicode White_Space characters removed at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
/// The text before the first line feed, without one carriage return just
/// before it; the whole text when there is no line feed.
std::string_view first_line(std::string_view text);
/// The words of `text` between runs of Unicode White_Space characters.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

/// The longest prefix of at most `max_bytes` that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

/// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
/// True when the bytes are UTF-8 throughout (utf8_lossy would change nothing).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qorvi::core
