/*
 * Decodes MessagePack bytes into a tree of variants and renders that tree as compact JSON text. A
 * recursive reader moves one cursor over the input, picks the form by the marker byte and checks
 * lengths against the bytes left; the first error ends the whole read. The tree is then consumed
 * into a JSON value, which is where information is given up for keys, binary, extensions and
 * non-finite floats, and a separate writer produces the text. Conversion and writing recurse as
 * well, so the reader's depth limit also bounds them for trees that it produced.
 */
#include "device_service/payload.hpp"

#include "device_service/request_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace qorvi::device_service {

namespace {

using core::Bytes;
using core::fail;
using core::Outcome;

constexpr std::string_view kTruncated = "unexpected end of MessagePack data";

// Makes a single forward pass. `at_` stays at or below the size of `bytes_`, so the subtraction
// that gives the remaining count cannot wrap. The input is only viewed and must outlive the
// reader, while the values it returns own copies of their bytes.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Reads one value at the cursor. `depth` is the number of containers around it; arrays and
    // maps use it and pass depth + 1 to their elements, scalars ignore it.
    Outcome<MsgpackValue> value(std::size_t depth) {
        auto marker = take(1);
        if (!marker) return fail(std::string(kTruncated));
        const std::uint8_t m = (*marker)[0];
        // The compact forms come first, with the value, length or count held in the marker itself:
        // 0x05 is 5, 0xff is -1 through the int8_t cast, 0x93 starts an array of three and 0xa4 a
        // string of four bytes.
        if (m <= 0x7f) return MsgpackValue{std::uint64_t{m}};
        if (m >= 0xe0) return MsgpackValue{std::int64_t{static_cast<std::int8_t>(m)}};
        if ((m & 0xf0) == 0x80) return map(m & 0x0f, depth);
        if ((m & 0xf0) == 0x90) return array(m & 0x0f, depth);
        if ((m & 0xe0) == 0xa0) return str(m & 0x1f);
        switch (m) {
            case 0xc0:
                return MsgpackValue{MsgpackValue::Nil{}};
            case 0xc2:
                return MsgpackValue{false};
            case 0xc3:
                return MsgpackValue{true};
            case 0xc4:
                // For the forms with a length field, the first argument is the width of that field
                // in bytes; the lambda receives the length read from it.
                return with_length(1, [&](std::uint64_t n) { return bin(n); });
            case 0xc5:
                return with_length(2, [&](std::uint64_t n) { return bin(n); });
            case 0xc6:
                return with_length(4, [&](std::uint64_t n) { return bin(n); });
            case 0xc7:
                return with_length(1, [&](std::uint64_t n) { return ext(n); });
            case 0xc8:
                return with_length(2, [&](std::uint64_t n) { return ext(n); });
            case 0xc9:
                return with_length(4, [&](std::uint64_t n) { return ext(n); });
            case 0xca: {
                auto u = number(4);
                if (!u) return fail(u.error());
                // The bits are reinterpreted, not converted: 0x3f800000 becomes 1.0f.
                return MsgpackValue{std::bit_cast<float>(static_cast<std::uint32_t>(*u))};
            }
            case 0xcb: {
                auto u = number(8);
                if (!u) return fail(u.error());
                return MsgpackValue{std::bit_cast<double>(*u)};
            }
            case 0xcc:
                return unsigned_of(1);
            case 0xcd:
                return unsigned_of(2);
            case 0xce:
                return unsigned_of(4);
            case 0xcf:
                return unsigned_of(8);
            case 0xd0:
                return signed_of(1);
            case 0xd1:
                return signed_of(2);
            case 0xd2:
                return signed_of(4);
            case 0xd3:
                return signed_of(8);
            case 0xd4:
                // The fixed-size extensions have no length field; the marker alone gives the size
                // of the body.
                return ext(1);
            case 0xd5:
                return ext(2);
            case 0xd6:
                return ext(4);
            case 0xd7:
                return ext(8);
            case 0xd8:
                return ext(16);
            case 0xd9:
                return with_length(1, [&](std::uint64_t n) { return str(n); });
            case 0xda:
                return with_length(2, [&](std::uint64_t n) { return str(n); });
            case 0xdb:
                return with_length(4, [&](std::uint64_t n) { return str(n); });
            case 0xdc:
                return with_length(2, [&](std::uint64_t n) { return array(n, depth); });
            case 0xdd:
                return with_length(4, [&](std::uint64_t n) { return array(n, depth); });
            case 0xde:
                return with_length(2, [&](std::uint64_t n) { return map(n, depth); });
            case 0xdf:
                return with_length(4, [&](std::uint64_t n) { return map(n, depth); });
            default:
                // The ranges and cases above cover every other byte, so only 0xc1 gets here and
                // the message can name it.
                return fail("reserved MessagePack marker 0xc1");
        }
    }

private:
    // The one place that moves the cursor. Comparing against what is left avoids a sum of cursor
    // and length that could overflow, and on failure the cursor stays where it was.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > bytes_.size() - at_) return std::nullopt;
        auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    Outcome<std::uint64_t> number(std::size_t width) {
        auto b = take(width);
        if (!b) return fail(std::string(kTruncated));
        std::uint64_t n = 0;
        // Big-endian, as MessagePack stores numbers: the bytes 0x01 0x02 give 0x0102, which is
        // 258.
        for (auto byte : *b) n = n << 8 | byte;
        return n;
    }
    // `then` runs only once the length was read, with the cursor just past the length field, and
    // is called before this returns, so its by-reference captures are still alive.
    template <class F>
    Outcome<MsgpackValue> with_length(std::size_t width, F then) {
        auto n = number(width);
        if (!n) return fail(n.error());
        return then(*n);
    }
    Outcome<MsgpackValue> unsigned_of(std::size_t width) {
        auto n = number(width);
        if (!n) return fail(n.error());
        return MsgpackValue{*n};
    }
    Outcome<MsgpackValue> signed_of(std::size_t width) {
        auto n = number(width);
        if (!n) return fail(n.error());
        // Sign-extend from `width` bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // For width 1 and byte 0xfe the shift is 56: the byte moves to the top, and the right
        // shift of the signed value copies its sign bit down, giving -2. Width 8 shifts by 0.
        const auto value = static_cast<std::int64_t>(*n << shift) >> shift;
        return MsgpackValue{value};
    }
    Outcome<MsgpackValue> str(std::uint64_t n) {
        auto b = take(n);
        if (!b) return fail(std::string(kTruncated));
        // Text is not checked here, so a string with bad UTF-8 does not fail the read; that is
        // settled at conversion.
        return MsgpackValue{MsgpackValue::Str{Bytes(b->begin(), b->end())}};
    }
    Outcome<MsgpackValue> bin(std::uint64_t n) {
        auto b = take(n);
        if (!b) return fail(std::string(kTruncated));
        return MsgpackValue{MsgpackValue::Bin{Bytes(b->begin(), b->end())}};
    }
    Outcome<MsgpackValue> ext(std::uint64_t n) {
        // The type byte stands before the body and is not counted in `n`: a body of 4 takes five
        // bytes from here on.
        auto type = take(1);
        if (!type) return fail(std::string(kTruncated));
        auto b = take(n);
        if (!b) return fail(std::string(kTruncated));
        return MsgpackValue{MsgpackValue::Ext{static_cast<std::int8_t>((*type)[0]), Bytes(b->begin(), b->end())}};
    }
    Outcome<MsgpackValue> array(std::uint64_t n, std::size_t depth) {
        // The outermost container has depth 0, so 1024 nested containers pass: the last one has
        // depth 1023, and 1023 + 1 is not above the limit. One more inside it fails, while a
        // scalar there is still read.
        if (depth + 1 > kMsgpackDepthLimit) return fail("depth limit exceeded");
        // Every element takes at least one byte: a count beyond what is left is truncated.
        if (n > bytes_.size() - at_) return fail(std::string(kTruncated));
        MsgpackValue::Array items;
        items.reserve(up_front(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            auto item = value(depth + 1);
            if (!item) return fail(item.error());
            items.push_back(std::move(*item));
        }
        return MsgpackValue{std::move(items)};
    }
    Outcome<MsgpackValue> map(std::uint64_t n, std::size_t depth) {
        if (depth + 1 > kMsgpackDepthLimit) return fail("depth limit exceeded");
        // A pair takes at least two bytes, one for the key and one for the value, so 5 bytes left
        // allow a count of 2 at most. Dividing what is left avoids doubling `n`.
        if (n > (bytes_.size() - at_) / 2) return fail(std::string(kTruncated));
        MsgpackValue::Map pairs;
        pairs.reserve(up_front(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            auto key = value(depth + 1);
            if (!key) return fail(key.error());
            auto item = value(depth + 1);
            if (!item) return fail(item.error());
            // Pairs keep their input order and repeated keys; keys are merged only when the map
            // becomes a JSON object.
            pairs.emplace_back(std::move(*key), std::move(*item));
        }
        return MsgpackValue{std::move(pairs)};
    }

    // A claimed count is only a claim: nested containers that each claim what
    // is left would multiply the reservation, so reserve a small amount and
    // let the vector grow with what is really read.
    static constexpr std::uint64_t kReserveLimit = 64;
    std::size_t up_front(std::uint64_t n) const {
        // A count of 1000 with 5000 bytes left reserves 64 places; a count of 3 reserves 3.
        return static_cast<std::size_t>(std::min({n, kReserveLimit, std::uint64_t{bytes_.size() - at_}}));
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

std::optional<std::string> utf8_text(const Bytes& bytes) {
    if (!core::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// Bytes in decimal, as in [1, 2, 255]; no bytes give [].
std::string byte_list(const Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", bytes[i]);
    return out + "]";
}

/// The display text of a value that keys a map without being a string or an integer.
std::string display(const MsgpackValue& value) {
    struct Visitor {
        std::string operator()(const MsgpackValue::Nil&) const { return "nil"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::uint64_t n) const { return std::to_string(n); }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(float f) const {
            // NaN and infinities are kept away from the decimal formatter and print as fmt writes
            // them, such as nan or inf.
            return std::isfinite(f) ? core::decimal_float(f) : fmt::format("{}", f);
        }
        std::string operator()(double d) const {
            return std::isfinite(d) ? core::decimal_float(d) : fmt::format("{}", d);
        }
        // Reached only for strings inside a container, since key_text handles a plain string key
        // itself. Bytes that are not UTF-8 are shown as a number list.
        std::string operator()(const MsgpackValue::Str& s) const {
            auto text = utf8_text(s.bytes);
            return text ? core::debug_str(*text) : byte_list(s.bytes);
        }
        std::string operator()(const MsgpackValue::Bin& b) const { return byte_list(b.bytes); }
        // Recurses into the elements, so a key that is an array of 1 and nil reads [1, nil].
        std::string operator()(const MsgpackValue::Array& items) const {
            std::string out = "[";
            for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + display(items[i]);
            return out + "]";
        }
        std::string operator()(const MsgpackValue::Map& pairs) const {
            std::string out = "{";
            for (std::size_t i = 0; i < pairs.size(); ++i)
                out += (i ? ", " : "") + display(pairs[i].first) + ": " + display(pairs[i].second);
            return out + "}";
        }
        std::string operator()(const MsgpackValue::Ext& e) const {
            return fmt::format("[{}, {}]", e.type, byte_list(e.bytes));
        }
    };
    return std::visit(Visitor{}, value.v);
}

// JSON member names must be text. Strings and integers are used without quotes or decoration,
// which means the integer key 1 and the string key "1" end up as the same name.
std::string key_text(const MsgpackValue& key) {
    if (const auto* s = std::get_if<MsgpackValue::Str>(&key.v)) return utf8_text(s->bytes).value_or("");
    if (const auto* u = std::get_if<std::uint64_t>(&key.v)) return std::to_string(*u);
    if (const auto* i = std::get_if<std::int64_t>(&key.v)) return std::to_string(*i);
    return display(key);
}

// JSON has no notation for NaN or infinity, hence null.
core::Json finite_or_null(double d) { return std::isfinite(d) ? core::Json(d) : core::Json(nullptr); }

// Appends to one shared string through the whole recursion, so inner texts are not built
// separately and copied outward. Callers can pass a string that already has content.
void write_json(const core::Json& value, std::string& out) {
    switch (value.type()) {
        case core::Json::value_t::null:
            out += "null";
            break;
        case core::Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case core::Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case core::Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case core::Json::value_t::number_float:
            out += core::decimal_float_with_point(value.get<double>());
            break;
        case core::Json::value_t::string:
            out += '"';
            // The helper yields only the inside of the literal, so the quotes are added around it,
            // here and for member names below.
            out += json_string_content(value.get_ref<const std::string&>());
            out += '"';
            break;
        case core::Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_json(item, out);
            }
            out += ']';
            break;
        }
        case core::Json::value_t::object: {
            out += '{';
            bool first = true;
            // Nothing is sorted here: the order of the members is the iteration order of
            // core::Json.
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += '"';
                out += json_string_content(key);
                out += "\":";
                write_json(item, out);
            }
            out += '}';
            break;
        }
        default:
            out += "null";
            break;  // binary and discarded values are never produced here
    }
}

}  // namespace

// The outermost value starts at depth 0. The reader is a temporary, which is fine because the
// result holds no view into it or into the input.
core::Outcome<MsgpackValue> read_msgpack(std::span<const std::uint8_t> bytes) { return Reader(bytes).value(0); }

// Consumes its argument: each nested item is moved into the recursive call, so subtrees are not
// copied on the way down. The visitor takes the larger alternatives by non-const reference to
// allow that.
core::Json payload_value_to_json(MsgpackValue value) {
    struct Visitor {
        core::Json operator()(MsgpackValue::Nil&) const { return nullptr; }
        core::Json operator()(bool b) const { return b; }
        core::Json operator()(std::uint64_t n) const { return n; }
        core::Json operator()(std::int64_t n) const { return n; }
        core::Json operator()(float f) const { return finite_or_null(static_cast<double>(f)); }
        core::Json operator()(double d) const { return finite_or_null(d); }
        core::Json operator()(MsgpackValue::Str& s) const { return utf8_text(s.bytes).value_or(""); }
        core::Json operator()(MsgpackValue::Bin& b) const { return core::base64_encode(b.bytes); }
        core::Json operator()(MsgpackValue::Array& items) const {
            core::Json out = core::Json::array();
            for (auto& item : items) out.push_back(payload_value_to_json(std::move(item)));
            return out;
        }
        core::Json operator()(MsgpackValue::Map& pairs) const {
            core::Json out = core::Json::object();
            // Assigning through the index overwrites an earlier member of the same text: the pairs
            // 1: "a" and "1": "b" give {"1":"b"}.
            for (auto& [key, item] : pairs) out[key_text(key)] = payload_value_to_json(std::move(item));
            return out;
        }
        core::Json operator()(MsgpackValue::Ext& e) const {
            core::Json out = core::Json::object();
            // Only the type number is kept and the body is dropped: type 5 gives {"__ext":5}
            // whatever its bytes.
            out["__ext"] = std::int64_t{e.type};
            return out;
        }
    };
    return std::visit(Visitor{}, value.v);
}

std::string compact_payload_json(const core::Json& value) {
    std::string out;
    out.reserve(128);
    write_json(value, out);
    return out;
}

// Runs read, convert and write in turn; only the read reports an error. The bytes 81 a1 61 c3 are
// a map of one pair, a one-letter string and true, and give {"a":true}.
core::Outcome<std::string> decode_msgpack_payload(std::span<const std::uint8_t> bytes) {
    auto value = read_msgpack(bytes);
    if (!value) return fail(std::move(value.error()));
    return compact_payload_json(payload_value_to_json(std::move(*value)));
}

}  // namespace qorvi::device_service
