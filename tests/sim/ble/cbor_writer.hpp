#pragma once
// The simulated controller's CBOR encoder (RFC 8949): turns a JSON value of a
// fleet file into the bytes the device publishes, each item in its shortest
// form. Strings become text strings, integers unsigned or negative integers,
// true/false/null the simple values, other numbers 64-bit floats, arrays and
// objects arrays and maps (members in their written order); an object of the
// one member "bytes" (hexadecimal digits) becomes a byte string.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"

namespace qorvi::sim {

core::Outcome<core::Bytes> encode_cbor(const core::Value& value);

}  // namespace qorvi::sim
