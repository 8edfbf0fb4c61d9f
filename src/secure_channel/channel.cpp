/*
 * Seals frames for the device and opens frames from it under one shared key. Each frame carries
 * its counter in the clear, and that counter with a direction byte also forms the nonce, so both
 * ends derive it without a further exchange. Sealing advances only send_counter and opening only
 * recv_counter. Failures come back as ChannelFrameError values. No lock is taken here, so calls on
 * one channel must not overlap.
 */
#include "secure_channel/channel.hpp"

#include <fmt/format.h>

#include <utility>

namespace qorvi::secure_channel {

namespace {

constexpr std::uint8_t kHostToDevice = 0x00;
constexpr std::uint8_t kDeviceToHost = 0x01;

// Highest byte first; each cast keeps the low 8 bits, so 258 (0x00000102) is written as 00 00 01
// 02.
void put_counter(std::uint32_t counter, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(counter >> 24);
    out[1] = static_cast<std::uint8_t>(counter >> 16);
    out[2] = static_cast<std::uint8_t>(counter >> 8);
    out[3] = static_cast<std::uint8_t>(counter);
}

std::uint32_t get_counter(const std::uint8_t* in) {
    // Each byte is widened before shifting; as a promoted int, a first byte of 0x80 or more would
    // shift into the sign bit.
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// The direction byte keeps host frame 0 and device frame 0 from sharing a nonce under the one key.
crypto::GcmNonce nonce_for(std::uint8_t direction, std::uint32_t counter) {
    crypto::GcmNonce nonce{};
    nonce[0] = direction;
    put_counter(counter, nonce.data() + 8);
    return nonce;
}

}  // namespace

std::string ChannelFrameError::message() const {
    switch (kind) {
        case Kind::FrameTooLarge:
            return fmt::format("frame is {} B, over the {} B sealed limit", len, kMaxSealedPlaintext);
        case Kind::FrameTooShort:
            return fmt::format("sealed frame is {} B, under the {} B minimum", len, kMinSealedFrame);
        case Kind::Replayed:
            return fmt::format("replayed or stale frame: counter {} < {}", counter, expected);
        case Kind::AuthFailed:
            return "frame failed authentication";
        case Kind::CounterExhausted:
            return "send counter exhausted: the channel must be opened again";
    }
    return "unknown channel frame error";
}

std::string ChannelFrameError::debug() const {
    switch (kind) {
        case Kind::FrameTooLarge:
            return core::DebugStruct("FrameTooLarge").field("len", std::to_string(len)).finish();
        case Kind::FrameTooShort:
            return core::DebugStruct("FrameTooShort").field("len", std::to_string(len)).finish();
        case Kind::Replayed:
            return core::DebugStruct("Replayed")
                .field("counter", std::to_string(counter))
                .field("expected", std::to_string(expected))
                .finish();
        case Kind::AuthFailed:
            return "AuthFailed";
        case Kind::CounterExhausted:
            return "CounterExhausted";
    }
    return "Unknown";
}

V3Channel::V3Channel(V3Channel&& other) noexcept { *this = std::move(other); }

V3Channel& V3Channel::operator=(V3Channel&& other) noexcept {
    // Without this check a self-move would clear the channel's own key below.
    if (this == &other) return *this;
    key = other.key;
    host_pub = other.host_pub;
    server_pub = other.server_pub;
    channel_nonce = other.channel_nonce;
    send_counter = other.send_counter;
    recv_counter = other.recv_counter;
    device_flag = other.device_flag;
    other.key = crypto::Key32{};
    // At the limit, seal reports exhaustion and open refuses every 32-bit counter as lower than
    // 2^32.
    other.send_counter = kCounterLimit;
    other.recv_counter = kCounterLimit;
    return *this;
}

std::expected<Bytes, ChannelFrameError> V3Channel::seal(std::uint8_t kind, std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > kMaxSealedPlaintext)
        return std::unexpected(ChannelFrameError::frame_too_large(plaintext.size()));
    if (send_counter >= kCounterLimit) return std::unexpected(ChannelFrameError::counter_exhausted());

    // Lossless, as the check above leaves at most 0xFFFFFFFF.
    const auto counter = static_cast<std::uint32_t>(send_counter);
    ++send_counter;

    // A 5-byte plaintext gives 4 + 5 + 16 = 25 bytes; the cipher fills all but the first four.
    Bytes frame(kCounterLen + plaintext.size() + crypto::kGcmTagSize);
    put_counter(counter, frame.data());
    const auto nonce = nonce_for(kHostToDevice, counter);
    const std::uint8_t aad[1] = {kind};
    if (!crypto::aes256gcm_seal(key.span(), nonce, aad, plaintext, std::span(frame).subspan(kCounterLen)))
        return std::unexpected(ChannelFrameError::auth_failed());
    return frame;
}

std::expected<Bytes, ChannelFrameError> V3Channel::open(std::uint8_t kind, std::span<const std::uint8_t> frame) {
    if (frame.size() < kMinSealedFrame) return std::unexpected(ChannelFrameError::frame_too_short(frame.size()));
    const std::uint32_t counter = get_counter(frame.data());
    if (counter < recv_counter) return std::unexpected(ChannelFrameError::replayed(counter, recv_counter));

    // Cannot underflow after the length check; a 20-byte frame yields an empty plaintext.
    Bytes plaintext(frame.size() - kMinSealedFrame);
    const auto nonce = nonce_for(kDeviceToHost, counter);
    const std::uint8_t aad[1] = {kind};
    // The counter is not in the additional data, but it forms the nonce, so a frame with an
    // altered counter fails here.
    if (!crypto::aes256gcm_open(key.span(), nonce, aad, frame.subspan(kCounterLen), plaintext))
        return std::unexpected(ChannelFrameError::auth_failed());
    // Widened before adding, so 0xFFFFFFFF gives 2^32 and not 0. With 5 expected, a frame numbered
    // 7 moves this to 8, and a late 5 or 6 is then refused.
    recv_counter = std::uint64_t{counter} + 1;
    return plaintext;
}

}  // namespace qorvi::secure_channel
