/*
 * Turns a reply's result byte into a ResultCode, refusing bytes outside the set, and gives the
 * name of a code.
 */
#include "v1_transport/result_code.hpp"

#include <array>

namespace qorvi::v1_transport {

namespace {

// A name's position is its code's number, as with "Busy" at 17, so the order must follow the enum.
// A new code also needs kMaxResultCode raised.
constexpr std::array<std::string_view, kMaxResultCode + 1> kNames = {
    "Ok",
    "NotInAdoptionMode",
    "BondsFull",
    "PinRateLimited",
    "PinLockout",
    "NotAuthorized",
    "StaleProof",
    "WeakPin",
    "InvalidSequence",
    "UnknownPeer",
    "InternalError",
    "InvalidArgs",
    "ChunkOverflow",
    "ChunkSequenceError",
    "TimeoutInProgress",
    "PairingFailed",
    "BondStoreFull",
    "Busy",
    "ChannelRequired",
    "NotInPairingMode",
    "EnrollStoreFull",
};

}  // namespace

std::optional<ResultCode> result_code_from_byte(std::uint8_t byte) {
    if (byte > kMaxResultCode) return std::nullopt;
    return static_cast<ResultCode>(byte);
}

std::string_view result_code_name(ResultCode code) {
    // The enum type can hold other byte values, hence the bounds check.
    const auto index = static_cast<std::size_t>(code);
    return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace qorvi::v1_transport
