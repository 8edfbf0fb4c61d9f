#pragma once
// JSON vocabulary of the back end.
//
// - `Value` (ordered): records answered to the interface keep their members in
//   declaration order, and an absent optional is written as null.
// - `Json` (sorted): free request bodies, compact, members in ascending byte order.
// - Files are written pretty with two-space indentation and no final newline.
// Parsing never throws, and refuses a value nested deeper than
// `kMaxJsonDepth` arrays and objects.

#include "core/outcome.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::core {

using Value = nlohmann::ordered_json;
using Json = nlohmann::json;

/// The deepest nesting of arrays and objects any parse accepts; the deepest
/// values read anywhere (the MessagePack payloads of old replies) stay far
/// below it.
inline constexpr std::size_t kMaxJsonDepth = 1024;

/// Parses a JSON text; nothing when it is not exactly one well-formed value.
std::optional<Value> parse_json(std::string_view text);
std::optional<Json> parse_sorted_json(std::string_view text);
/// Parses a JSON text; the failure is the parser's message, which names the
/// line and column ("parse error at line 1, column 1: syntax error ..."), or
/// "nesting deeper than 1024 levels".
Outcome<Value> parse_json_reporting(std::string_view text);

/// One line, no whitespace between tokens; members as they stand in the value.
std::string compact(const Value& value);
/// One line, no whitespace, members in ascending byte order of their names.
std::string compact_sorted(const Json& value);
std::string compact_sorted(const Value& value);
/// Two-space indentation, no final newline (the form of every file written).
std::string pretty(const Value& value);
std::string pretty(const Json& value);

/// Converts between the two object orders (sorting, or keeping the sorted order).
Json to_sorted(const Value& value);
Value to_ordered(const Json& value);

/// An optional member of a record: its value, or null when absent.
template <class T>
Value or_null(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

}  // namespace qorvi::core
