#pragma once
// The v1 command set: the command-name to opcode table and the builders of
// v1 request envelopes. A request's message type is its opcode; the reply
// carries the opcode with bit 7 set.
//
// A device command arrives as text ("GET_SYSTEM", "SET_NAME:{...}",
// "DMX_DIM:1:128"); its name is the text before the first colon. Which
// builder a text needs, sealing and sending are the command sender's business.

#include "core/outcome.hpp"
#include "v1_transport/tlv.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qorvi::v1_transport {

struct V1Opcode {
    std::string_view name;
    std::uint8_t opcode;
};

/// Every v1 command name with its opcode, in opcode order.
extern const std::array<V1Opcode, 103> kV1Opcodes;

/// Opcodes of the DMX commands that text_to_request builds.
namespace dmx_op {
inline constexpr std::uint8_t kColor = 54;
inline constexpr std::uint8_t kDim = 55;
inline constexpr std::uint8_t kFade = 56;
inline constexpr std::uint8_t kStrobe = 57;
inline constexpr std::uint8_t kFxOff = 58;
}  // namespace dmx_op

/// The SHA-256 of a whole staged upload.
using UploadDigest = std::array<std::uint8_t, 32>;

/// The opcode of a command name matched exactly (case-sensitive, whole text);
/// nothing for any other text. Pass the text before the first colon.
std::optional<std::uint8_t> opcode_for_command(std::string_view name);

/// The plain request: no records without a payload; with one (even an empty
/// one) a single 0x80 record holding it. Fails only for a payload longer than
/// a record can hold.
core::Outcome<Bytes> build_request(std::uint8_t opcode,
                                   std::optional<std::span<const std::uint8_t>> payload = std::nullopt);

/// The DMX requests, parsed from the whole command text (name included):
/// DMX_COLOR, DMX_DIM, DMX_FADE, DMX_STROBE (or DMX_FX_OFF for
/// "DMX_STROBE:OFF") and DMX_FX_OFF. Nothing when `name` is no DMX command or
/// a field is missing or does not parse.
std::optional<Bytes> text_to_request(std::string_view name, std::string_view text);

/// The begin request of a staged upload: 0x80 with the payload (always, also
/// when empty), 0x40 with `total_len`, then 0x43 with the digest when given.
core::Outcome<Bytes> build_begin_request(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                         std::uint32_t total_len,
                                         const std::optional<UploadDigest>& digest = std::nullopt);

/// A chunk request of a staged upload: 0x41 with the sequence, then 0x42 with
/// the data.
core::Outcome<Bytes> build_chunk_request(std::uint8_t opcode, std::uint32_t seq, std::span<const std::uint8_t> data);

}  // namespace qorvi::v1_transport
