/*
 * Streams parser events into a JSON value while also copying the outermost object's names, because
 * the finished object can no longer show that a name was repeated. A failed parse returns the
 * error the builder recorded, and the kind names give callers words for their own type errors.
 */
#include "device_service/json_text.hpp"

#include "core/json_builder.hpp"

namespace qorvi::device_service {

namespace {

/// The shared value builder, with the top-level member names kept.
class Reader : public core::BoundedJsonBuilder<core::Value> {
public:
    explicit Reader(JsonText& out) : BoundedJsonBuilder(out.value), out_(out) {}

    bool key(core::Value::string_t& k) {
        // Copied before the base gets the string by mutable reference. For {"a":{"b":1},"a":2} the
        // list is a, a; b sits at depth two.
        if (depth() == 1) out_.top_level_keys.push_back(k);
        return BoundedJsonBuilder::key(k);
    }

private:
    JsonText& out_;
};

}  // namespace

core::Outcome<JsonText> parse_json_text(std::string_view text) {
    JsonText out;
    Reader reader(out);
    if (!core::build_json<core::Value>(text, reader)) return core::fail(reader.error().value_or("unreadable JSON"));
    return out;
}

std::string_view json_kind(const core::Value& value) {
    switch (value.type()) {
        case core::Value::value_t::null:
            return "null";
        case core::Value::value_t::boolean:
            return "a boolean";
        case core::Value::value_t::string:
            return "a string";
        case core::Value::value_t::array:
            return "an array";
        case core::Value::value_t::object:
            return "an object";
        case core::Value::value_t::binary:
            return "binary data";
        // Signed, unsigned and floating numbers all land here.
        default:
            return "a number";
    }
}

}  // namespace qorvi::device_service
