#pragma once
// Byte helpers for the protocol tests: expected frames are written as hex
// text (spaces allowed for readability) so that they can be checked by eye
// against the wire layout.

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qorvi::v1_transport::test {

/// Bytes from hex text with optional spaces; a malformed text fails the test.
inline core::Bytes bytes(std::string_view spaced_hex) {
    std::string digits;
    for (char c : spaced_hex)
        if (c != ' ') digits += c;
    auto out = core::from_hex(digits);
    EXPECT_TRUE(out) << "bad hex in test: " << spaced_hex;
    return out.value_or(core::Bytes{});
}

/// Lower-case hex without spaces, for comparing with bytes(...) texts.
inline std::string compact_hex(std::string_view spaced_hex) {
    std::string digits;
    for (char c : spaced_hex)
        if (c != ' ') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digits;
}

}  // namespace qorvi::v1_transport::test
