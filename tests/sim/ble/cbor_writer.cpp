/*
 * Walks a JSON value depth first and appends its CBOR bytes to a single buffer. encode_cbor owns
 * that buffer and passes it to encode, which chooses the form by the JSON type and calls itself
 * for the members of arrays and objects. head writes the type and the length or number in front.
 * The first value that cannot be encoded ends the walk, and its error is returned instead of the
 * bytes.
 */
#include "sim/ble/cbor_writer.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace qorvi::sim {

namespace {

// The top three bits of the first byte hold the major type; the low five hold n itself below 24,
// or 24 to 27 for 1, 2, 4 or 8 bytes that follow. Major type 3 with n = 500 gives 79 01 f4.
void head(core::Bytes& out, std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
        return;
    }
    int width = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffff ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
    // Most significant byte first, as CBOR requires.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

core::Outcome<void> encode(core::Bytes& out, const core::Value& v) {
    switch (v.type()) {
        case core::Value::value_t::null:
            out.push_back(0xf6);
            return {};
        case core::Value::value_t::boolean:
            out.push_back(v.get<bool>() ? 0xf5 : 0xf4);
            return {};
        case core::Value::value_t::number_unsigned:
            head(out, 0, v.get<std::uint64_t>());
            return {};
        case core::Value::value_t::number_integer: {
            const std::int64_t i = v.get<std::int64_t>();
            if (i >= 0) {
                head(out, 0, static_cast<std::uint64_t>(i));
            } else {
                // CBOR stores a negative i as -1 - i, so -1 becomes 0 and -500 becomes 499. Adding
                // 1 before negating keeps the smallest 64-bit integer from overflowing.
                head(out, 1, static_cast<std::uint64_t>(-(i + 1)));
            }
            return {};
        }
        case core::Value::value_t::number_float: {
            const auto bits = std::bit_cast<std::uint64_t>(v.get<double>());
            out.push_back(0xfb);
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            return {};
        }
        case core::Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            head(out, 3, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return {};
        }
        case core::Value::value_t::array:
            // The count goes first, and exactly that many items must follow.
            head(out, 4, v.size());
            for (const auto& item : v)
                if (auto ok = encode(out, item); !ok) return ok;
            return {};
        case core::Value::value_t::object: {
            // {"bytes": "0aff"} becomes 42 0a ff. With a second member beside it, the object is an
            // ordinary map.
            if (v.size() == 1 && v.contains("bytes")) {
                const auto& hex = v["bytes"];
                auto bytes = hex.is_string() ? core::from_hex(hex.get<std::string>()) : std::nullopt;
                if (!bytes) return core::fail(fmt::format("\"bytes\" takes hexadecimal digits, not {}", hex.dump()));
                head(out, 2, bytes->size());
                out.insert(out.end(), bytes->begin(), bytes->end());
                return {};
            }
            head(out, 5, v.size());
            for (const auto& [key, item] : v.items()) {
                head(out, 3, key.size());
                out.insert(out.end(), key.begin(), key.end());
                if (auto ok = encode(out, item); !ok) return ok;
            }
            return {};
        }
        case core::Value::value_t::binary:
        case core::Value::value_t::discarded:
            break;
    }
    return core::fail("a value CBOR cannot hold");
}

}  // namespace

core::Outcome<core::Bytes> encode_cbor(const core::Value& value) {
    core::Bytes out;
    if (auto ok = encode(out, value); !ok) return core::fail(ok.error());
    return out;
}

}  // namespace qorvi::sim
