#pragma once
// Reading and writing of cloud records, once for all of them. A record is a
// plain struct with a `Schema` that lists its fields in declaration order:
//
//   template <> struct Schema<CloudFileInfo> {
//       static constexpr std::string_view name = "CloudFileInfo";
//       static constexpr auto fields = std::tuple{field("key", &CloudFileInfo::key), ...};
//   };
//
// A field's C++ type is its kind: std::string (text), std::int64_t,
// std::uint64_t, std::uint32_t, std::uint16_t, bool, core::Json (any JSON
// value), std::optional<K> (absent or null gives none), std::vector<K>, or
// another record. A field that is not optional is required.
//
// Options of a schema: `object_only = true` refuses the array form; a member
// pointer `extra` names a core::Json object that keeps every member the
// record does not name (and is written flat after the named ones).

#include "cloud/json_reader.hpp"
#include "core/json.hpp"
#include "core/record_shape.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorvi::cloud {

template <class R>
struct Schema;

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
};
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return {key, member};
}

template <class R>
concept Record = requires {
    Schema<R>::name;
    Schema<R>::fields;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class R>
constexpr bool object_only() {
    if constexpr (requires { Schema<R>::object_only; }) return Schema<R>::object_only;
    return false;
}
template <class R>
constexpr bool has_extra() {
    return requires { Schema<R>::extra; };
}
template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;
}

template <class F, class Tuple, std::size_t... I>
void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
    (f(std::get<I>(fields), std::integral_constant<std::size_t, I>{}), ...);
}
template <class R, class F>
void for_each_field(F&& f) {
    for_each_field(Schema<R>::fields, std::forward<F>(f), std::make_index_sequence<field_count<R>()>{});
}

}  // namespace detail

template <class T>
Read<void> read_into(JsonReader& in, T& out);

template <Record R>
Read<R> read_record(JsonReader& in) {
    using S = Schema<R>;
    constexpr std::size_t n = detail::field_count<R>();
    const int c = in.peek();
    R record{};
    if (c == '{') {
        if (auto ok = in.enter('{'); !ok) return std::unexpected(ok.error());
        std::bitset<n> seen;
        bool first = true;
        while (true) {
            auto more = in.next_member(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto key = in.string();
            if (!key) return std::unexpected(key.error());
            if (auto ok = in.colon(); !ok) return std::unexpected(ok.error());
            std::optional<ReadError> failed;
            bool named = false;
            detail::for_each_field<R>([&](const auto& f, auto index) {
                if (named || f.key != *key) return;
                named = true;
                if (seen[index]) {
                    auto e = in.error(ReadError::Kind::duplicate_field);
                    e.key = *key;
                    failed = std::move(e);
                    return;
                }
                seen[index] = true;
                if (auto ok = read_into(in, record.*(f.member)); !ok) failed = ok.error();
            });
            if (failed) return std::unexpected(std::move(*failed));
            if (named) continue;
            if constexpr (detail::has_extra<R>()) {
                auto v = in.value();
                if (!v) return std::unexpected(v.error());
                (record.*(S::extra))[*key] = std::move(*v);  // the later of a repeated key wins
            } else {
                if (auto ok = in.skip(); !ok) return std::unexpected(ok.error());
            }
        }
        std::optional<ReadError> missing;
        detail::for_each_field<R>([&](const auto& f, auto index) {
            using T = std::remove_cvref_t<decltype(record.*(f.member))>;
            if (missing || seen[index] || detail::is_optional<T>::value) return;
            auto e = in.error(ReadError::Kind::missing_field);
            e.key = f.key;
            missing = std::move(e);
        });
        if (missing) return std::unexpected(std::move(*missing));
        in.leave();
        if constexpr (detail::has_extra<R>()) {
            if (!(record.*(S::extra)).is_object()) record.*(S::extra) = core::Json::object();
        }
        return record;
    }
    if (c == '[' && !detail::object_only<R>()) {
        if (auto ok = in.enter('['); !ok) return std::unexpected(ok.error());
        std::optional<ReadError> failed;
        bool first = true;
        std::size_t count = 0;
        detail::for_each_field<R>([&](const auto& f, auto) {
            if (failed) return;
            auto more = in.next_element(first);
            if (!more) {
                failed = more.error();
                return;
            }
            if (!*more) {
                auto e = in.error(ReadError::Kind::invalid_length);
                e.found = fmt::format("{}", count);
                e.expected = fmt::format("struct {} with {} element{}", S::name, n, n == 1 ? "" : "s");
                failed = std::move(e);
                return;
            }
            ++count;
            if (auto ok = read_into(in, record.*(f.member)); !ok) failed = ok.error();
        });
        if (failed) return std::unexpected(std::move(*failed));
        auto more = in.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (*more) return std::unexpected(in.error(ReadError::Kind::trailing_characters));
        in.leave();
        return record;
    }
    return std::unexpected(in.invalid_type(fmt::format("struct {}", S::name)));
}

template <class T>
Read<void> read_into(JsonReader& in, T& out) {
    if constexpr (detail::is_optional<T>::value) {
        auto null = in.null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto ok = read_into(in, inner); !ok) return ok;
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        if (in.peek() != '[') return std::unexpected(in.invalid_type("a sequence"));
        if (auto ok = in.enter('['); !ok) return ok;
        out.clear();
        bool first = true;
        while (true) {
            auto more = in.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            typename T::value_type element{};
            if (auto ok = read_into(in, element); !ok) return ok;
            out.push_back(std::move(element));
        }
        in.leave();
        return {};
    } else if constexpr (Record<T>) {
        auto r = read_record<T>(in);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto s = in.string();
        if (!s) return std::unexpected(s.error());
        out = std::move(*s);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        auto b = in.boolean();
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
    } else if constexpr (std::is_same_v<T, core::Json>) {
        auto v = in.value();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        auto v = in.signed_integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                   "i64");
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    } else if constexpr (std::is_unsigned_v<T>) {
        constexpr std::string_view kind = sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : "u16";
        auto v = in.unsigned_integer(std::numeric_limits<T>::max(), kind);
        if (!v) return std::unexpected(v.error());
        out = static_cast<T>(*v);
        return {};
    } else {
        static_assert(sizeof(T) == 0, "not a kind of cloud record field");
    }
}

/// Reads the whole body as one T (a record, a list, a text...): white space
/// may surround it, nothing else may follow.
template <class T>
Read<T> from_json(std::string_view body) {
    JsonReader in(body);
    if (in.peek() == -1) return std::unexpected(in.error(ReadError::Kind::unexpected_end));
    T out{};
    if (auto ok = read_into(in, out); !ok) return std::unexpected(ok.error());
    if (auto ok = in.finish(); !ok) return std::unexpected(ok.error());
    return out;
}

/// The value of one field kind, for the interface.
template <class T>
core::Value to_value(const T& value) {
    if constexpr (detail::is_optional<T>::value) {
        return value ? to_value(*value) : core::Value(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        core::Value out = core::Value::array();
        for (const auto& element : value) out.push_back(to_value(element));
        return out;
    } else if constexpr (Record<T>) {
        core::Value out = core::Value::object();
        detail::for_each_field<T>([&](const auto& f, auto) { out[std::string(f.key)] = to_value(value.*(f.member)); });
        if constexpr (detail::has_extra<T>()) {
            // core::Json holds its members in ascending byte order of the key.
            for (const auto& [key, member] : (value.*(Schema<T>::extra)).items()) out[key] = core::to_ordered(member);
        }
        return out;
    } else if constexpr (std::is_same_v<T, core::Json>) {
        return core::to_ordered(value);
    } else {
        return core::Value(value);
    }
}

namespace detail {

/// A field's shape: the kind of its C++ type, a list for a vector and
/// nullable for an optional.
template <class T>
constexpr core::MemberShape member_shape(std::string_view key) {
    if constexpr (is_optional<T>::value) {
        core::MemberShape inner = member_shape<typename T::value_type>(key);
        inner.nullable = true;
        return inner;
    } else if constexpr (is_vector<T>::value) {
        core::MemberShape inner = member_shape<typename T::value_type>(key);
        inner.form = core::Form::list;
        return inner;
    } else if constexpr (Record<T>) {
        return {key, Schema<T>::name};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return {key, "text"};
    } else if constexpr (std::is_same_v<T, bool>) {
        return {key, "boolean"};
    } else if constexpr (std::is_same_v<T, core::Json>) {
        return {key, "json"};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return {key, "i64"};
    } else {
        static_assert(std::is_unsigned_v<T>, "not a kind of cloud record field");
        return {key, sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : "u16"};
    }
}

template <class R, std::size_t... I>
constexpr std::array<core::MemberShape, sizeof...(I)> member_shapes(std::index_sequence<I...>) {
    return {member_shape<std::remove_cvref_t<decltype(std::declval<R&>().*(std::get<I>(Schema<R>::fields).member))>>(
        std::get<I>(Schema<R>::fields).key)...};
}

template <class R>
inline constexpr auto kMemberShapes = member_shapes<R>(std::make_index_sequence<field_count<R>()>{});

}  // namespace detail

/// A record's shape as its reader and writer see it: its fields in order,
/// open when it keeps the members it does not name.
template <Record R>
constexpr core::RecordShape record_shape() {
    return {Schema<R>::name, detail::kMemberShapes<R>, detail::has_extra<R>()};
}

/// A record (or list) as compact JSON text, fields in declaration order.
template <class T>
std::string to_json(const T& value) {
    return core::compact(to_value(value));
}

}  // namespace qorvi::cloud
