#pragma once
// Expected bytes written as hex text, spaces allowed, so that a frame can be
// read against its layout.

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace qorvi::testing::hex {

/// Bytes from hex text with optional spaces; a malformed text fails the test.
inline core::Bytes bytes(std::string_view spaced_hex) {
    std::string digits;
    for (char c : spaced_hex)
        if (c != ' ') digits += c;
    auto out = core::from_hex(digits);
    EXPECT_TRUE(out) << "bad hex in test: " << spaced_hex;
    return out.value_or(core::Bytes{});
}

/// Lower-case hex without spaces, to compare with core::hex.
inline std::string compact_hex(std::string_view spaced_hex) {
    std::string digits;
    for (char c : spaced_hex)
        if (c != ' ') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digits;
}

/// `count` copies of one byte, as hex text.
inline std::string repeat(std::string_view byte_hex, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += byte_hex;
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view spaced_hex) {
    const core::Bytes b = bytes(spaced_hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(b.size(), N) << spaced_hex;
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

}  // namespace qorvi::testing::hex
