#pragma once
// The encrypted channel of a v3 controller: one AES-256-GCM key for both
// directions, agreed once per connection, and a counter per direction.
//
// Sealed frame:  [counter u32 big-endian][ciphertext, as long as the plaintext][GCM tag, 16]
// Nonce (12):    [direction: 0x00 host→device, 0x01 device→host][7 zero bytes][counter u32 big-endian]
// Additional data: one byte, the message kind (the last byte of the UUID of
// the characteristic the frame travels on), so a frame sealed for one
// characteristic never opens on another.
//
// Inbound counters must rise but may skip; only an authentic frame moves the
// receive counter. A channel is never copied: two copies would seal with the
// same counters, and a repeated GCM nonce breaks the cipher.

#include "core/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qorvi::secure_channel {

using core::Bytes;

/// Message kinds: the last byte of the characteristic's UUID
/// (6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0bNN).
namespace frame_kind {
inline constexpr std::uint8_t kSession = 0x03;
inline constexpr std::uint8_t kCommand = 0x04;
inline constexpr std::uint8_t kEvent = 0x05;
inline constexpr std::uint8_t kDeviceMgmt = 0x06;
inline constexpr std::uint8_t kDiagnostics = 0x07;
inline constexpr std::uint8_t kAuth = 0x09;
}  // namespace frame_kind

inline constexpr std::size_t kMaxSealedPlaintext = 224;
inline constexpr std::size_t kCounterLen = 4;
/// Counter and tag: an empty plaintext.
inline constexpr std::size_t kMinSealedFrame = kCounterLen + crypto::kGcmTagSize;
/// One past the last 32-bit counter: a counter at this value is used up.
inline constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 32;

inline constexpr std::size_t kChannelNonceLen = 16;
using ChannelNonce = std::array<std::uint8_t, kChannelNonceLen>;

struct ChannelFrameError {
    enum class Kind { FrameTooLarge, FrameTooShort, Replayed, AuthFailed, CounterExhausted };

    Kind kind = Kind::AuthFailed;
    std::size_t len = 0;  // FrameTooLarge: the plaintext; FrameTooShort: the frame
    std::uint64_t counter = 0;  // Replayed: the frame's counter
    std::uint64_t expected = 0;  // Replayed: the lowest counter still accepted

    static ChannelFrameError frame_too_large(std::size_t len) { return {Kind::FrameTooLarge, len}; }
    static ChannelFrameError frame_too_short(std::size_t len) { return {Kind::FrameTooShort, len}; }
    static ChannelFrameError replayed(std::uint64_t counter, std::uint64_t expected) {
        return {Kind::Replayed, 0, counter, expected};
    }
    static ChannelFrameError auth_failed() { return {Kind::AuthFailed}; }
    static ChannelFrameError counter_exhausted() { return {Kind::CounterExhausted}; }

    /// "frame is 225 B, over the 224 B sealed limit"
    std::string message() const;
    /// "FrameTooLarge { len: 225 }"
    std::string debug() const;

    bool operator==(const ChannelFrameError&) const = default;
};

struct V3Channel {
    crypto::Key32 key;
    /// This computer's ephemeral public key and the device's, and the device's
    /// per-channel random value: the proof is bound to all three.
    crypto::X25519Public host_pub{};
    crypto::X25519Public server_pub{};
    ChannelNonce channel_nonce{};
    /// Counter of the next frame to the device. 32-bit on the wire; it reaches
    /// kCounterLimit once the last counter is used, and sealing then stops.
    std::uint64_t send_counter = 0;
    /// Lowest counter still accepted from the device; kCounterLimit after a
    /// frame with the last counter, so that nothing opens any more rather
    /// than the counter wrapping to 0 and letting old frames in again.
    std::uint64_t recv_counter = 0;
    /// The device's pairing-mode flag: true while it accepts a new computer.
    bool device_flag = false;

    V3Channel() = default;
    /// Moving hands the channel over: the source keeps no key and can
    /// neither seal nor open, so two objects never share counters.
    V3Channel(V3Channel&& other) noexcept;
    V3Channel& operator=(V3Channel&& other) noexcept;
    V3Channel(const V3Channel&) = delete;
    V3Channel& operator=(const V3Channel&) = delete;

    /// Seals a frame to the device under message kind `kind`. The counter is
    /// used up before encrypting, so it is never reused even when the cipher
    /// fails; a plaintext over the limit changes nothing.
    std::expected<Bytes, ChannelFrameError> seal(std::uint8_t kind, std::span<const std::uint8_t> plaintext);
    /// Opens a frame from the device. Only an authentic frame changes the
    /// receive counter.
    std::expected<Bytes, ChannelFrameError> open(std::uint8_t kind, std::span<const std::uint8_t> frame);
};

}  // namespace qorvi::secure_channel
