#pragma once
// The sealed LAN frame, the one envelope of every message between the
// computer and a controller on the local network (TCP lane, live-output and
// status datagrams):
//
//   offset 0   version    0x01
//   offset 1   direction  0x01 host to device (all we seal), 0x02 device to host (all we accept)
//   offset 2   counter    u64 little-endian
//   offset 10  ciphertext AES-256-GCM of the payload
//   then       tag        16 bytes
//
// The 10 header bytes are the additional authenticated data; the 12-byte
// nonce is the direction byte, three zero bytes and the counter. (The
// Bluetooth channel lays its nonce out differently; nothing is shared.)

#include "core/outcome.hpp"
#include "core/text.hpp"
#include "lan_client/lan_key.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qorvi::lan_client {

inline constexpr std::uint8_t kFrameVersion = 0x01;
inline constexpr std::uint8_t kHostToDevice = 0x01;
inline constexpr std::uint8_t kDeviceToHost = 0x02;
inline constexpr std::size_t kFrameHeaderSize = 10;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + crypto::kGcmTagSize;  // 26

/// Hands out the counters of outbound frames: strictly rising, starting from
/// the wall clock (milliseconds << 20) so that a later run of the process
/// begins above the counters of an earlier one.
class FrameCounter {
public:
    /// The counter of the next frame, given the wall clock in milliseconds
    /// since 1970 (a reading before 1970 counts as 0). Lock-free; safe from
    /// any number of threads.
    std::uint64_t next(std::int64_t wall_ms);
    std::uint64_t last() const { return last_.load(); }

private:
    std::atomic<std::uint64_t> last_{0};
};

/// The one counter that every frame of this process is sealed with.
FrameCounter& lan_frame_counter();

struct LanFrame {
    /// Seals an outbound frame with the next counter of the process.
    static core::Outcome<core::Bytes> seal(const LanKey& key, std::span<const std::uint8_t> payload);
    /// Seals an outbound frame with the given counter.
    static core::Outcome<core::Bytes> seal_with_counter(const LanKey& key, std::span<const std::uint8_t> payload,
                                                        std::uint64_t counter);
    /// Checks and decrypts an inbound frame; answers its payload. Keeps no
    /// state: a caller that needs replay protection reads counter_of().
    static core::Outcome<core::Bytes> open(const LanKey& key, std::span<const std::uint8_t> frame);
    /// The header's counter (nothing for a frame shorter than the header).
    static std::optional<std::uint64_t> counter_of(std::span<const std::uint8_t> frame);
};

}  // namespace qorvi::lan_client
