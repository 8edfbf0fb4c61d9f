/*
 * Turns a JSON value into MessagePack bytes in one recursive pass, with the helpers appending to
 * the same buffer. The type of each value picks its branch; strings, arrays and maps write a head
 * with their count first, then their contents, so nothing has to be patched afterwards. The
 * integer helpers test the smallest range first, which is what gives the shortest form.
 */
#include "sim/ble/msgpack_writer.hpp"

#include <bit>
#include <cstdint>

namespace qorvi::sim {

namespace {

// Appends the low `width` bytes of n, highest first, as MessagePack requires: 0x1234 at width 2
// gives 0x12, 0x34. The index is signed so that the loop can end below zero.
void be(core::Bytes& out, std::uint64_t n, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

/// A length head: the fix form below `fix_limit`, else the 8-, 16- or 32-bit form.
void length(core::Bytes& out, std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
            std::uint8_t m32) {
    // Arrays and maps pass 0 for m8 because they have no 8-bit form: an array of 20 items goes
    // straight to 0xdc 0x00 0x14.
    if (n < fix_limit) {
        out.push_back(static_cast<std::uint8_t>(fix | n));
    } else if (m8 != 0 && n <= 0xff) {
        out.push_back(m8);
        be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(m16);
        be(out, n, 2);
    } else {
        out.push_back(m32);
        be(out, n, 4);
    }
}

void unsigned_int(core::Bytes& out, std::uint64_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        out.push_back(0xcc);
        be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(0xcd);
        be(out, n, 2);
    } else if (n <= 0xffffffff) {
        out.push_back(0xce);
        be(out, n, 4);
    } else {
        out.push_back(0xcf);
        be(out, n, 8);
    }
}

// Non-negative values go through unsigned_int, so 5 encodes the same whichever integer type holds
// it. From -32 to -1 the low byte alone is the encoding: -1 is 0xff, while -33 needs 0xd0 0xdf.
void signed_int(core::Bytes& out, std::int64_t i) {
    if (i >= 0) return unsigned_int(out, static_cast<std::uint64_t>(i));
    if (i >= -32) {
        out.push_back(static_cast<std::uint8_t>(i));
    } else if (i >= INT8_MIN) {
        out.push_back(0xd0);
        be(out, static_cast<std::uint8_t>(i), 1);
    } else if (i >= INT16_MIN) {
        out.push_back(0xd1);
        be(out, static_cast<std::uint16_t>(i), 2);
    } else if (i >= INT32_MIN) {
        out.push_back(0xd2);
        be(out, static_cast<std::uint32_t>(i), 4);
    } else {
        out.push_back(0xd3);
        be(out, static_cast<std::uint64_t>(i), 8);
    }
}

// The head counts bytes, not characters, so a multi-byte UTF-8 character adds its full length.
void text(core::Bytes& out, const std::string& s) {
    length(out, s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
    out.insert(out.end(), s.begin(), s.end());
}

void encode(core::Bytes& out, const core::Value& v) {
    switch (v.type()) {
        case core::Value::value_t::boolean:
            out.push_back(v.get<bool>() ? 0xc3 : 0xc2);
            return;
        case core::Value::value_t::number_unsigned:
            return unsigned_int(out, v.get<std::uint64_t>());
        case core::Value::value_t::number_integer:
            return signed_int(out, v.get<std::int64_t>());
        case core::Value::value_t::number_float:
            // The bit pattern goes out whole, so 1.0 stays a nine-byte float and is not shortened
            // to an integer.
            out.push_back(0xcb);
            return be(out, std::bit_cast<std::uint64_t>(v.get<double>()), 8);
        case core::Value::value_t::string:
            return text(out, v.get_ref<const std::string&>());
        case core::Value::value_t::array:
            length(out, v.size(), 0x90, 16, 0, 0xdc, 0xdd);
            for (const auto& item : v) encode(out, item);
            return;
        case core::Value::value_t::object:
            length(out, v.size(), 0x80, 16, 0, 0xde, 0xdf);
            for (const auto& [key, item] : v.items()) {
                text(out, key);
                encode(out, item);
            }
            return;
        default:  // null; a parsed JSON text holds nothing else
            out.push_back(0xc0);
            return;
    }
}

}  // namespace

core::Bytes encode_msgpack(const core::Value& value) {
    core::Bytes out;
    encode(out, value);
    return out;
}

}  // namespace qorvi::sim
