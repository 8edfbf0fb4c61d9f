#pragma once
// The outcome byte every device reply carries in its result record (tag 0x00),
// in both protocol families. The set is closed: bytes 21 to 255 are not codes,
// and the readers of replies report them as an unknown result code.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorvi::v1_transport {

enum class ResultCode : std::uint8_t {
    Ok = 0,
    NotInAdoptionMode = 1,
    BondsFull = 2,
    PinRateLimited = 3,
    PinLockout = 4,
    NotAuthorized = 5,
    StaleProof = 6,
    WeakPin = 7,
    InvalidSequence = 8,
    UnknownPeer = 9,
    InternalError = 10,
    InvalidArgs = 11,
    ChunkOverflow = 12,
    ChunkSequenceError = 13,
    TimeoutInProgress = 14,
    PairingFailed = 15,
    BondStoreFull = 16,
    Busy = 17,
    ChannelRequired = 18,
    NotInPairingMode = 19,
    EnrollStoreFull = 20,
};

/// The highest byte that is a code.
inline constexpr std::uint8_t kMaxResultCode = 20;

/// The code of a result byte; nothing for 21 to 255.
std::optional<ResultCode> result_code_from_byte(std::uint8_t byte);

/// The code's name ("ChunkSequenceError"), which is also its debug rendering
/// and the text that error messages and the interface show.
std::string_view result_code_name(ResultCode code);

}  // namespace qorvi::v1_transport
