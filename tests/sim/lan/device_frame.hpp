#pragma once
// The controller's side of the sealed LAN frame, written from the device's
// point of view: it opens what the computer sends (direction 0x01) and seals
// what it answers (direction 0x02), each with AES-256-GCM under the shared
// key, the 10-byte header as additional data.

#include "core/outcome.hpp"
#include "core/text.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::sim::lan {

using Key = std::array<std::uint8_t, 32>;

/// A key from its Base64 text (the test's own constant); aborts on a bad one.
Key key_from_base64(std::string_view text);
std::string key_to_base64(const Key& key);
/// A key that differs from `key` (every byte flipped).
Key other_key(const Key& key);

/// A frame as the controller sends it, with the given counter.
core::Bytes seal_as_device(const Key& key, std::span<const std::uint8_t> payload, std::uint64_t counter);
core::Bytes seal_as_device(const Key& key, std::string_view payload, std::uint64_t counter);

struct HostFrame {
    std::uint64_t counter = 0;
    std::string plaintext;
};
/// Opens a frame the computer sent; the failure says which check refused it.
core::Outcome<HostFrame> open_from_host(const Key& key, std::span<const std::uint8_t> frame);

}  // namespace qorvi::sim::lan
