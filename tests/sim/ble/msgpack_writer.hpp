#pragma once
// The simulated controller's MessagePack encoder: the device answers a text
// command that asks for "msgpack" with its JSON file turned into MessagePack,
// each item in its shortest form. Strings become str, integers positive or
// negative ints, true/false/null their markers, other numbers float 64,
// arrays and objects arrays and maps (members in their written order).

#include "core/json.hpp"
#include "core/text.hpp"

namespace qorvi::sim {

core::Bytes encode_msgpack(const core::Value& value);

}  // namespace qorvi::sim
