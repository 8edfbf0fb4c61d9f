/*
 * Reads one command argument at a time out of the call's JSON and words the rejection when it does
 * not fit. A required reader turns away a missing member first, while an optional one answers an
 * empty optional for a missing or null member. The type and range checks below them yield only the
 * bare cause, and the public reader wraps it once with the argument's and command's names. Nothing
 * is coerced between strings, booleans and numbers.
 */
#include "core/args.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qorvi::core {

std::string describe_unexpected(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", decimal_float_with_point(value.get<double>()));
        case Value::value_t::string:
            return "string " + debug_str(value.get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "byte array";
    }
}

namespace {

using arg::invalid_type;
using arg::missing;
using arg::rejection;

// Only the optional readers use this. A required typed reader passes null on to its type check,
// which gives "invalid type: null, expected ...".
bool absent_or_null(const ArgSlot& slot) { return slot.member == nullptr || slot.member->is_null(); }

// An unsigned integer of at most `max`, with the messages of each misfit.
Outcome<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
    // Tested before the signed case because is_number_integer also holds for unsigned values, and
    // one above the int64 maximum would come out negative there.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into 18446744073709551615, which the
        // u64 limit lets through.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) {
            return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        }
        return static_cast<std::uint64_t>(n);
    }
    // Floating-point numbers end here too, so 5.0 is a type error even though its value is whole.
    return fail(invalid_type(v, expected));
}

// The limit is the maximum of T, so the closing cast cannot lose bits. For u16, 70000 exceeds
// 65535 and is refused before it could wrap to 4464.
template <class T>
Outcome<T> required_unsigned(const ArgSlot& slot, std::string_view expected) {
    if (!slot.member) return missing(slot);
    auto n = read_unsigned(*slot.member, std::numeric_limits<T>::max(), expected);
    if (!n) return fail(rejection(slot, n.error()));
    return static_cast<T>(*n);
}

// An empty optional is a success here; only a present, non-null member of the wrong type or range
// fails.
template <class T>
Outcome<std::optional<T>> optional_unsigned(const ArgSlot& slot, std::string_view expected) {
    if (absent_or_null(slot)) return std::optional<T>{};
    auto n = read_unsigned(*slot.member, std::numeric_limits<T>::max(), expected);
    if (!n) return fail(rejection(slot, n.error()));
    return std::optional<T>(static_cast<T>(*n));
}

}  // namespace

namespace arg {

std::string rejection(const ArgSlot& slot, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", slot.name, slot.command, cause);
}

// Both names appear twice in the result: for key port of command open it reads "invalid args
// `port` for command `open`: command open missing required key port".
std::unexpected<std::string> missing(const ArgSlot& slot) {
    return fail(rejection(slot, fmt::format("command {} missing required key {}", slot.command, slot.name)));
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

// Answers the cause without the argument's name, so callers must wrap it with rejection
// themselves.
Outcome<std::string> read_string(const Value& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Outcome<std::string> text(const ArgSlot& slot) {
    if (!slot.member) return missing(slot);
    auto s = read_string(*slot.member);
    if (!s) return fail(rejection(slot, s.error()));
    return s;
}

Outcome<std::optional<std::string>> optional_text(const ArgSlot& slot) {
    if (absent_or_null(slot)) return std::optional<std::string>{};
    auto s = read_string(*slot.member);
    if (!s) return fail(rejection(slot, s.error()));
    return std::optional<std::string>(std::move(*s));
}

// An explicit null is a valid value here and is passed on; only a missing member is refused.
Outcome<Value> json_value(const ArgSlot& slot) {
    if (!slot.member) return missing(slot);
    return *slot.member;
}

// A null member and a missing one give the same empty optional, so the caller cannot tell them
// apart.
Outcome<std::optional<Value>> optional_json_value(const ArgSlot& slot) {
    if (absent_or_null(slot)) return std::optional<Value>{};
    return std::optional<Value>(*slot.member);
}

Outcome<bool> boolean(const ArgSlot& slot) {
    if (!slot.member) return missing(slot);
    if (!slot.member->is_boolean()) return fail(rejection(slot, invalid_type(*slot.member, "a boolean")));
    return slot.member->get<bool>();
}

Outcome<std::optional<bool>> optional_boolean(const ArgSlot& slot) {
    if (absent_or_null(slot)) return std::optional<bool>{};
    if (!slot.member->is_boolean()) return fail(rejection(slot, invalid_type(*slot.member, "a boolean")));
    return std::optional<bool>(slot.member->get<bool>());
}

Outcome<std::uint16_t> u16(const ArgSlot& slot) { return required_unsigned<std::uint16_t>(slot, "u16"); }
Outcome<std::optional<std::uint16_t>> optional_u16(const ArgSlot& slot) {
    return optional_unsigned<std::uint16_t>(slot, "u16");
}
Outcome<std::optional<std::uint32_t>> optional_u32(const ArgSlot& slot) {
    return optional_unsigned<std::uint32_t>(slot, "u32");
}
Outcome<std::uint64_t> u64(const ArgSlot& slot) { return required_unsigned<std::uint64_t>(slot, "u64"); }
Outcome<std::optional<std::uint64_t>> optional_u64(const ArgSlot& slot) {
    return optional_unsigned<std::uint64_t>(slot, "u64");
}

// Integers are accepted as well as fractions. Each number goes through double and is then rounded
// to the nearest float, so 16777217 becomes 16777216.
Outcome<std::optional<float>> optional_f32(const ArgSlot& slot) {
    if (absent_or_null(slot)) return std::optional<float>{};
    const Value& v = *slot.member;
    if (!v.is_number()) return fail(rejection(slot, invalid_type(v, "f32")));
    const double d = v.get<double>();
    // Narrowing past the float range gives an infinity, never undefined behaviour.
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
        return std::optional<float>(d > 0 ? std::numeric_limits<float>::infinity()
                                          : -std::numeric_limits<float>::infinity());
    }
    return std::optional<float>(static_cast<float>(d));
}

}  // namespace arg
}  // namespace qorvi::core
