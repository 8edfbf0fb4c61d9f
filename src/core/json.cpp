/*
 * Turns text into JSON values and back. Parsing feeds the text to a BoundedJsonBuilder, so
 * malformed or too deeply nested input comes back as an empty optional or a message, not as an
 * exception. Writing goes through dump with one shared error handler, and a recursive copy changes
 * between the two object orders.
 */
#include "core/json.hpp"

#include "core/json_builder.hpp"

namespace qorvi::core {

namespace {
// Bytes that are not valid UTF-8 are written as U+FFFD; under dump's default handler they would
// throw.
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

template <class J>
std::optional<J> parse_as(std::string_view text) {
    J out;
    BoundedJsonBuilder<J> builder(out);
    // The builder fills `out` while it reads, so after a failure `out` may be half built and must
    // not be returned.
    if (!build_json<J>(text, builder)) return std::nullopt;
    return out;
}
}  // namespace

std::optional<Value> parse_json(std::string_view text) { return parse_as<Value>(text); }
std::optional<Json> parse_sorted_json(std::string_view text) { return parse_as<Json>(text); }

Outcome<Value> parse_json_reporting(std::string_view text) {
    Value out;
    BoundedJsonBuilder<Value> builder(out);
    if (!build_json<Value>(text, builder)) return fail(builder.error().value_or("invalid JSON"));
    return out;
}

std::string compact(const Value& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact_sorted(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact_sorted(const Value& value) { return compact_sorted(to_sorted(value)); }
std::string pretty(const Value& value) { return value.dump(2, ' ', false, kReplace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {
// The order of members comes from the target type: {"b":1,"a":2} copied into Json comes out as a,
// b, while a Value keeps the order of iteration. Each level of nesting costs one call on the
// stack.
template <class To, class From>
To convert(const From& from) {
    if (from.is_object()) {
        To out = To::object();
        for (auto it = from.begin(); it != from.end(); ++it) out[it.key()] = convert<To>(it.value());
        return out;
    }
    if (from.is_array()) {
        To out = To::array();
        for (const auto& item : from) out.push_back(convert<To>(item));
        return out;
    }
    switch (from.type()) {
        case nlohmann::json::value_t::null:
            return To(nullptr);
        case nlohmann::json::value_t::boolean:
            return To(from.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            return To(from.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return To(from.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return To(from.template get<double>());
        case nlohmann::json::value_t::string:
            return To(from.template get_ref<const std::string&>());
        case nlohmann::json::value_t::binary:
            return To::binary(from.get_binary());
        // A discarded value has no counterpart and becomes null.
        default:
            return To();
    }
}
}  // namespace

Json to_sorted(const Value& value) { return convert<Json>(value); }
Value to_ordered(const Json& value) { return convert<Value>(value); }

}  // namespace qorvi::core
