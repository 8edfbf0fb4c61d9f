#pragma once
// A 128-bit Bluetooth UUID. Ordered as 16 bytes in big-endian order (the
// order of its canonical text), printed lower-case and hyphenated:
// 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::ble {

class Uuid {
public:
    using Octets = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

    /// The canonical 36-character form (8-4-4-4-12 hexadecimal digits, either
    /// case); nothing for any other text.
    static constexpr std::optional<Uuid> parse(std::string_view text);

    /// Lower-case, hyphenated, 36 characters.
    std::string text() const;

    constexpr const Octets& octets() const { return octets_; }
    /// The last of the 16 bytes.
    constexpr std::uint8_t last_byte() const { return octets_[15]; }
    /// The same UUID with its last byte replaced.
    constexpr Uuid with_last_byte(std::uint8_t byte) const {
        Octets o = octets_;
        o[15] = byte;
        return Uuid(o);
    }

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

private:
    Octets octets_{};
};

constexpr std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Octets octets{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = digit(text[i]);
        const int lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return std::nullopt;
        octets[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(octets);
}

/// A UUID written in the source; a malformed literal does not compile.
consteval Uuid uuid(std::string_view text) {
    auto parsed = Uuid::parse(text);
    if (!parsed) throw "malformed UUID literal";
    return *parsed;
}

}  // namespace qorvi::ble
