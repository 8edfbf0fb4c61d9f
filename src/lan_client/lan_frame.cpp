#include "lan_client/lan_frame.hpp"

#include "core/clock.hpp"

#include <fmt/format.h>

#include <array>

namespace qorvi::lan_client {

namespace {

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
    return v;
}

crypto::GcmNonce nonce_for(std::uint8_t direction, std::uint64_t counter) {
    crypto::GcmNonce nonce{};
    nonce[0] = direction;
    put_u64_le(nonce.data() + 4, counter);
    return nonce;
}

}  // namespace

std::uint64_t FrameCounter::next(std::int64_t wall_ms) {
    const std::uint64_t candidate = static_cast<std::uint64_t>(wall_ms < 0 ? 0 : wall_ms) << 20;
    std::uint64_t previous = last_.load();
    std::uint64_t next;
    do {
        next = candidate > previous ? candidate : previous + 1;
    } while (!last_.compare_exchange_weak(previous, next));
    return next;
}

FrameCounter& lan_frame_counter() {
    static FrameCounter counter;
    return counter;
}

core::Outcome<core::Bytes> LanFrame::seal(const LanKey& key, std::span<const std::uint8_t> payload) {
    return seal_with_counter(key, payload, lan_frame_counter().next(core::wall_now_ms()));
}

core::Outcome<core::Bytes> LanFrame::seal_with_counter(const LanKey& key, std::span<const std::uint8_t> payload,
                                                       std::uint64_t counter) {
    core::Bytes frame(kFrameOverhead + payload.size());
    frame[0] = kFrameVersion;
    frame[1] = kHostToDevice;
    put_u64_le(frame.data() + 2, counter);
    const auto nonce = nonce_for(kHostToDevice, counter);
    const std::span<const std::uint8_t> header(frame.data(), kFrameHeaderSize);
    const std::span<std::uint8_t> sealed(frame.data() + kFrameHeaderSize, payload.size() + crypto::kGcmTagSize);
    if (!crypto::aes256gcm_seal(key.span(), nonce, header, payload, sealed)) return core::fail("AES-GCM seal failed");
    return frame;
}

core::Outcome<core::Bytes> LanFrame::open(const LanKey& key, std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameOverhead) return core::fail("frame too short");
    if (frame[0] != kFrameVersion) return core::fail(fmt::format("unexpected protocol version 0x{:02x}", frame[0]));
    if (frame[1] != kDeviceToHost) return core::fail("unexpected direction byte on inbound frame");
    const auto nonce = nonce_for(kDeviceToHost, get_u64_le(frame.data() + 2));
    auto plain =
        crypto::aes256gcm_open(key.span(), nonce, frame.first(kFrameHeaderSize), frame.subspan(kFrameHeaderSize));
    if (!plain) return core::fail("AES-GCM auth failed — frame dropped");
    return std::move(*plain);
}

std::optional<std::uint64_t> LanFrame::counter_of(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameHeaderSize) return std::nullopt;
    return get_u64_le(frame.data() + 2);
}

}  // namespace qorvi::lan_client
