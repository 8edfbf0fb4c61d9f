#pragma once
// Reading the service's own JSON files with a reason when they do not parse,
// and with the member names of the top-level object as they stood in the
// text, so that a reader can refuse a member given twice.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qorvi::device_service {

struct JsonText {
    core::Value value;
    /// Member names of the top-level object in text order, repeats included.
    std::vector<std::string> top_level_keys;
};

/// Parses one JSON value without throwing. The error is the parser's
/// message ("syntax error while parsing value - invalid literal; last read: 'x'",
/// with its position), or "nesting deeper than 1024 levels".
core::Outcome<JsonText> parse_json_text(std::string_view text);

/// "null", "a boolean", "a number", "a string", "an array" or "an object".
std::string_view json_kind(const core::Value& value);

}  // namespace qorvi::device_service
