#pragma once
// The shape of a record the back end answers to the page or carries in an
// event: its name and its members in the order they are written, each with
// its kind. The page's side checks its own record types against these shapes,
// so a member renamed, dropped or retyped on one side fails there.
//
// A member's kind is "text", "boolean", "u8", "u16", "u32", "u64", "i32", "i64",
// "f64", "json" (any JSON value) or the name of another record; its form is
// one value, a list of them, or a map from text keys to them. A nullable
// member is always written, as null when it has no value.

#include "core/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::core {

enum class Form : unsigned char { one, list, map };

struct MemberShape {
    std::string_view name;
    std::string_view kind;
    bool nullable = false;
    Form form = Form::one;
};

struct RecordShape {
    std::string_view name;
    std::span<const MemberShape> members;
    /// The record also carries members it does not name (a cloud record that
    /// keeps every other member of the service's body).
    bool open = false;
};

/// {"name", "members": [{"name", "kind", "nullable"}], "open"}, the kind of a
/// list written "list<k>" and of a map "map<k>".
Value shape_json(const RecordShape& shape);

/// Why `value` is not a record of `shape` (a missing, extra or misplaced
/// member, or a member whose JSON type its kind does not allow), or nothing
/// when it is one. Members of a record kind are checked against
/// the shape of that name in `known`.
std::optional<std::string> shape_mismatch(const Value& value, const RecordShape& shape,
                                          std::span<const RecordShape> known);

}  // namespace qorvi::core
