#pragma once
// The named arguments of a command call and how each kind is read from the
// call's JSON object. A missing or ill-typed argument rejects the call before
// any work, with "invalid args `{name}` for command `{command}`: {cause}"; the
// causes are the texts the page has always received for these mistakes
// ("command {} missing required key {}", "invalid type: null, expected a
// string", "invalid value: integer `70000`, expected u16", ...).

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::core {

/// What a kind-specific reader needs: the command, the argument's name and
/// the member found under that name (nothing when the object lacks it).
struct ArgSlot {
    std::string_view command;
    std::string_view name;
    const Value* member;  // null when the member is missing
};

namespace arg {
// Readers of each argument kind. Each answers the value or the whole
// rejection text.
Outcome<std::string> text(const ArgSlot& slot);
Outcome<std::optional<std::string>> optional_text(const ArgSlot& slot);
Outcome<Value> json_value(const ArgSlot& slot);
Outcome<std::optional<Value>> optional_json_value(const ArgSlot& slot);
Outcome<bool> boolean(const ArgSlot& slot);
Outcome<std::optional<bool>> optional_boolean(const ArgSlot& slot);
Outcome<std::uint16_t> u16(const ArgSlot& slot);
Outcome<std::optional<std::uint16_t>> optional_u16(const ArgSlot& slot);
Outcome<std::optional<std::uint32_t>> optional_u32(const ArgSlot& slot);
Outcome<std::uint64_t> u64(const ArgSlot& slot);
Outcome<std::optional<std::uint64_t>> optional_u64(const ArgSlot& slot);
Outcome<std::optional<float>> optional_f32(const ArgSlot& slot);

// Building blocks of readers of further kinds, which their own modules keep.
/// "invalid args `{name}` for command `{command}`: {cause}".
std::string rejection(const ArgSlot& slot, std::string_view cause);
/// The rejection of a required argument that the call lacks.
std::unexpected<std::string> missing(const ArgSlot& slot);
/// "invalid type: {found}, expected {expected}".
std::string invalid_type(const Value& found, std::string_view expected);
/// A JSON string, or its type error.
Outcome<std::string> read_string(const Value& v);
}  // namespace arg

/// How a JSON value is named in a type error: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Value& value);

}  // namespace qorvi::core
