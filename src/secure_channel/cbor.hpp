#pragma once
// A small reader of CBOR (RFC 8949): decodes the first data item of a buffer
// into a generic value. Definite and indefinite lengths, tags, simple values
// and floats are understood; text strings must be valid UTF-8. Nesting is
// bounded so that hostile input cannot exhaust the stack, and declared lengths
// are checked against the bytes present before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qorvi::secure_channel::cbor {

inline constexpr std::size_t kMaxDepth = 64;

struct Item {
    enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float };

    Type type = Type::Unsigned;
    /// Unsigned: the value. Negative: n for the value -1 - n. Tag: the tag
    /// number. Simple: the simple value (20 false, 21 true, 22 null, …).
    std::uint64_t number = 0;
    /// Float: the value, widened from half, single or double precision.
    double real = 0;
    /// Bytes and Text: the content (indefinite-length chunks joined).
    std::string data;
    /// Array: the elements. Map: key, value, key, value, … in encoded order.
    /// Tag: the one tagged item.
    std::vector<Item> items;
};

/// Decodes the first item of `bytes`; whatever follows it is not looked at.
/// The error describes what is wrong and where: "unexpected end of input at
/// byte 3".
std::expected<Item, std::string> decode_first(std::span<const std::uint8_t> bytes);

}  // namespace qorvi::secure_channel::cbor
