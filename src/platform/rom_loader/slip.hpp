#pragma once
// SLIP framing as the ESP32 serial boot loader uses it in both directions:
// every packet starts and ends with 0xC0; inside it 0xC0 is sent as DB DC
// and 0xDB as DB DD.

#include "core/text.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace qorvi::rom_loader {

inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEscape = 0xDB;
inline constexpr std::uint8_t kSlipEscapedEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscapedEscape = 0xDD;

/// One packet as it goes on the wire, both delimiters included.
core::Bytes slip_encode(std::span<const std::uint8_t> packet);

/// Collects packets out of a byte stream. Bytes outside a packet (boot
/// messages, line noise) are dropped; so is a packet with an escape that
/// means nothing, and an empty one (two delimiters in a row).
class SlipDecoder {
public:
    /// Takes one byte; answers a packet when this byte closed one.
    std::optional<core::Bytes> push(std::uint8_t byte);

private:
    enum class State { outside, inside, escaped, broken };
    State state_ = State::outside;
    core::Bytes packet_;
};

}  // namespace qorvi::rom_loader
