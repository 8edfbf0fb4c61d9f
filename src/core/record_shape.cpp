/*
 * Checks a JSON value against a declared record shape, and describes a shape as JSON.
 * shape_mismatch walks the declared members and the value's members side by side and hands each
 * non-null value, or each element of a list or map, to value_mismatch, which calls shape_mismatch
 * again when the kind names a record. The first mismatch ends the walk and travels up as a
 * message, each outer record putting its own member in front.
 */
#include "core/record_shape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace qorvi::core {

namespace {

std::string kind_text(const MemberShape& m) {
    switch (m.form) {
        case Form::list:
            return fmt::format("list<{}>", m.kind);
        case Form::map:
            return fmt::format("map<{}>", m.kind);
        case Form::one:
            break;
    }
    return std::string(m.kind);
}

// With duplicate names the first one wins. The pointer refers into the caller's array and lasts as
// long as that array does.
const RecordShape* find_shape(std::span<const RecordShape> known, std::string_view name) {
    for (const auto& shape : known)
        if (shape.name == name) return &shape;
    return nullptr;
}

// is_number_integer also holds for unsigned numbers, so the unsigned case goes first. For signed
// storage the sign is tested before the cast, since -1 would otherwise become the largest u64. A
// float is refused, even 3.0.
bool fits_unsigned(const Value& v, std::uint64_t max) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
    return false;
}

bool fits_signed(const Value& v, std::int64_t min, std::int64_t max) {
    // An unsigned number is not compared with min, so min must not be above zero and max must not
    // be negative, as holds for the i32 and i64 ranges.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
    if (v.is_number_integer()) return v.get<std::int64_t>() >= min && v.get<std::int64_t>() <= max;
    return false;
}

std::optional<std::string> value_mismatch(const Value& v, std::string_view kind, std::span<const RecordShape> known,
                                          std::string_view where) {
    auto wrong = [&] { return fmt::format("{}: {} is not of kind {}", where, compact(v), kind); };
    if (kind == "text") return v.is_string() ? std::nullopt : std::optional(wrong());
    if (kind == "boolean") return v.is_boolean() ? std::nullopt : std::optional(wrong());
    if (kind == "json") return std::nullopt;
    if (kind == "f64") return v.is_number() ? std::nullopt : std::optional(wrong());
    if (kind == "u8") return fits_unsigned(v, 0xff) ? std::nullopt : std::optional(wrong());
    if (kind == "u16") return fits_unsigned(v, 0xffff) ? std::nullopt : std::optional(wrong());
    if (kind == "u32") return fits_unsigned(v, 0xffffffff) ? std::nullopt : std::optional(wrong());
    if (kind == "u64")
        return fits_unsigned(v, std::numeric_limits<std::uint64_t>::max()) ? std::nullopt : std::optional(wrong());
    if (kind == "i32")
        return fits_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                   ? std::nullopt
                   : std::optional(wrong());
    if (kind == "i64")
        return fits_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
                   ? std::nullopt
                   : std::optional(wrong());
    // The built-in kinds are ruled out by now, so this must be a record's name. An undeclared one
    // is noticed once a value of it is met: an empty list passes.
    const RecordShape* inner = find_shape(known, kind);
    if (!inner) return fmt::format("{}: no record {} is declared", where, kind);
    if (auto why = shape_mismatch(v, *inner, known)) return fmt::format("{}: {}", where, *why);
    return std::nullopt;
}

}  // namespace

Value shape_json(const RecordShape& shape) {
    Value members = Value::array();
    for (const auto& m : shape.members) {
        Value member = Value::object();
        member["name"] = m.name;
        member["kind"] = kind_text(m);
        member["nullable"] = m.nullable;
        members.push_back(std::move(member));
    }
    Value out = Value::object();
    out["name"] = shape.name;
    out["members"] = std::move(members);
    out["open"] = shape.open;
    return out;
}

std::optional<std::string> shape_mismatch(const Value& value, const RecordShape& shape,
                                          std::span<const RecordShape> known) {
    if (!value.is_object()) return fmt::format("{} is not an object", shape.name);
    auto it = value.begin();
    for (const auto& m : shape.members) {
        if (it == value.end() || it.key() != m.name)
            return fmt::format("{}: member {} is missing or out of its place", shape.name, m.name);
        const Value& v = it.value();
        ++it;
        const std::string where = fmt::format("{}.{}", shape.name, m.name);
        // Null is settled before the form, so a nullable list may be null as a whole; nullable
        // does not extend to its elements.
        if (v.is_null()) {
            if (m.nullable) continue;
            return fmt::format("{} is null", where);
        }
        if (m.form == Form::one) {
            if (auto why = value_mismatch(v, m.kind, known, where)) return why;
            continue;
        }
        if (m.form == Form::list ? !v.is_array() : !v.is_object())
            return fmt::format("{} is not a {}", where, kind_text(m));
        for (const auto& element : v)
            if (auto why = value_mismatch(element, m.kind, known, where)) return why;
    }
    // Extra members of an open shape pass only behind the declared ones; one in between has
    // already failed the name comparison above.
    if (it != value.end() && !shape.open) return fmt::format("{}: member {} is not declared", shape.name, it.key());
    return std::nullopt;
}

}  // namespace qorvi::core
