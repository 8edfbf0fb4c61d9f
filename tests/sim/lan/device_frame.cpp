/*
 * Seals and opens frames made of a version byte, a direction byte, an eight-byte counter, then the
 * ciphertext with its tag. Header and nonce are both built from direction and counter, so the
 * nonce is not sent: the opening side reads the counter from the header and rebuilds it.
 */
#include "sim/lan/device_frame.hpp"

#include "platform/crypto/crypto.hpp"

#include <cstdlib>

namespace qorvi::sim::lan {

namespace {
constexpr std::uint8_t kHost = 0x01, kDevice = 0x02;

// The counter is little-endian: direction 0x02 with counter 0x0102 gives 01 02 02 01 and six zero
// bytes.
std::array<std::uint8_t, 10> header(std::uint8_t direction, std::uint64_t counter) {
    std::array<std::uint8_t, 10> h{0x01, direction};
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return h;
}

// The direction byte keeps the two sides' nonces apart under the shared key when their counters
// are equal. Within one direction a counter must not repeat under the same key.
std::array<std::uint8_t, 12> nonce(std::uint8_t direction, std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{direction, 0, 0, 0};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}
}  // namespace

Key key_from_base64(std::string_view text) {
    auto bytes = core::base64_decode(text);
    if (!bytes || bytes->size() != 32) std::abort();
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string key_to_base64(const Key& key) { return core::base64_encode(key); }

Key other_key(const Key& key) {
    Key out = key;
    for (auto& b : out) b = static_cast<std::uint8_t>(~b);
    return out;
}

core::Bytes seal_as_device(const Key& key, std::span<const std::uint8_t> payload, std::uint64_t counter) {
    const auto h = header(kDevice, counter);
    auto sealed = crypto::aes256gcm_seal(key, nonce(kDevice, counter), h, payload);
    if (!sealed) std::abort();
    core::Bytes frame(h.size() + sealed->size());
    std::copy(h.begin(), h.end(), frame.begin());
    std::copy(sealed->begin(), sealed->end(), frame.begin() + h.size());
    return frame;
}

core::Bytes seal_as_device(const Key& key, std::string_view payload, std::uint64_t counter) {
    return seal_as_device(key, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                          counter);
}

core::Outcome<HostFrame> open_from_host(const Key& key, std::span<const std::uint8_t> frame) {
    // 26 is the 10-byte header plus the 16-byte GCM tag, so an empty payload still passes.
    if (frame.size() < 26) return core::fail("short frame");
    if (frame[0] != 0x01) return core::fail("bad version");
    if (frame[1] != kHost) return core::fail("bad direction");
    std::uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) counter = counter << 8 | frame[2 + i];
    // The header is authenticated as additional data, so a changed header byte makes the tag fail.
    auto plain = crypto::aes256gcm_open(key, nonce(kHost, counter), frame.first(10), frame.subspan(10));
    if (!plain) return core::fail("tag did not verify");
    return HostFrame{counter, std::string(plain->begin(), plain->end())};
}

}  // namespace qorvi::sim::lan
