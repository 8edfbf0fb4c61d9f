#pragma once
// Binary replies: a MessagePack reader of our own, the conversion of its
// values into JSON, and the compact JSON text the interface reads from a
// device's snapshot.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qorvi::device_service {

/// One MessagePack value as the reader delivers it.
struct MsgpackValue {
    struct Nil {};
    struct Str {
        core::Bytes bytes;  // not necessarily valid UTF-8
    };
    struct Bin {
        core::Bytes bytes;
    };
    struct Ext {
        std::int8_t type = 0;
        core::Bytes bytes;
    };
    using Array = std::vector<MsgpackValue>;
    using Map = std::vector<std::pair<MsgpackValue, MsgpackValue>>;

    std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, Str, Bin, Array, Map, Ext> v;
};

/// The nesting the reader accepts: arrays and maps inside each other.
inline constexpr std::size_t kMsgpackDepthLimit = 1024;

/// Reads the first value of `bytes`; what follows it is ignored. Errors:
/// "depth limit exceeded", "unexpected end of MessagePack data", "reserved
/// MessagePack marker 0xc1".
core::Outcome<MsgpackValue> read_msgpack(std::span<const std::uint8_t> bytes);

/// The JSON value of a MessagePack value: map keys become texts, the last of
/// a repeated key wins, binary becomes Base64, an extension {"__ext": type},
/// invalid UTF-8 the empty string, NaN and infinities null.
core::Json payload_value_to_json(MsgpackValue value);

/// Compact JSON, members in ascending key order, floats in the shortest
/// decimal form that reads back.
std::string compact_payload_json(const core::Json& value);

/// The JSON text of a binary reply, or the reader's error.
core::Outcome<std::string> decode_msgpack_payload(std::span<const std::uint8_t> bytes);

}  // namespace qorvi::device_service
