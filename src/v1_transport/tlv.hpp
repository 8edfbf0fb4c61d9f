#pragma once
// The TLV envelope that every binary message with a controller travels in, in
// both protocol families:
//
//   [version 0x01][message type]{[tag][length u16 big-endian][value]}*
//
// No record count, padding or checksum: the envelope ends where its last
// record ends. Records keep their wire order and a tag may repeat; a reader
// that wants one record takes the first with that tag and ignores tags it
// does not know.
//
// TlvFrameError is shared by the decoder and by every reader of a reply's
// result record, so that all reply errors have one type and one set of texts.

#include "core/outcome.hpp"
#include "core/text.hpp"
#include "v1_transport/result_code.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::v1_transport {

using core::Bytes;

inline constexpr std::uint8_t kProtocolVersion = 0x01;
/// The largest value a record's 16-bit length can describe.
inline constexpr std::size_t kMaxRecordValue = 0xFFFF;

/// The tags in use, by meaning.
namespace tag {
inline constexpr std::uint8_t kResult = 0x00;  // one byte, a ResultCode; every reply
inline constexpr std::uint8_t kResetMarker = 0x10;  // the five bytes "RESET"
inline constexpr std::uint8_t kEventId = 0x30;  // v1 events
inline constexpr std::uint8_t kTotalLen = 0x40;  // staged-upload begin, u32 big-endian
inline constexpr std::uint8_t kChunkSeq = 0x41;  // staged-upload chunk, u32 big-endian
inline constexpr std::uint8_t kChunkData = 0x42;  // staged-upload chunk
inline constexpr std::uint8_t kDigest = 0x43;  // 32-byte SHA-256 of a whole upload
inline constexpr std::uint8_t kProof = 0x74;  // 32 bytes
inline constexpr std::uint8_t kEnrollmentKey = 0x75;  // 32 bytes
inline constexpr std::uint8_t kSlot = 0x76;  // one byte
inline constexpr std::uint8_t kPairingMode = 0x77;  // one byte
inline constexpr std::uint8_t kPayload = 0x80;  // request body / reply data
inline constexpr std::uint8_t kReplySeq = 0x81;  // reply chunk sequence, u16 big-endian
inline constexpr std::uint8_t kFinal = 0x82;  // reply final marker, one byte
inline constexpr std::uint8_t kDmxChannel = 0x90;  // u16 big-endian
inline constexpr std::uint8_t kDmxColor = 0x91;  // red, green, blue
inline constexpr std::uint8_t kDmxLevel = 0x92;  // one byte
inline constexpr std::uint8_t kDmxFade = 0x93;  // u16 big-endian
inline constexpr std::uint8_t kDmxStrobeRate = 0x94;  // one byte
inline constexpr std::uint8_t kHostPub = 0xA0;  // host X25519 public key, 32 bytes
inline constexpr std::uint8_t kServerPub = 0xA1;  // device X25519 public key, 32 bytes
inline constexpr std::uint8_t kChannelNonce = 0xA2;  // 16 bytes
}  // namespace tag

struct TlvRecord {
    std::uint8_t tag = 0;
    Bytes value;

    bool operator==(const TlvRecord&) const = default;
};

struct TlvFrame {
    std::uint8_t msg_type = 0;
    std::vector<TlvRecord> records;  // in wire order

    /// The first record with `tag`, or null.
    const TlvRecord* first(std::uint8_t tag) const;

    bool operator==(const TlvFrame&) const = default;
};

struct TlvFrameError {
    enum class Kind { TooShort, BadVersion, TruncatedTlv, MissingResultTag, UnknownResultCode, BadTlvLength };

    Kind kind = Kind::TooShort;
    std::uint8_t byte = 0;  // BadVersion: the version byte; UnknownResultCode: the result byte
    std::uint8_t tag = 0;  // BadTlvLength
    std::size_t expected = 0;
    std::size_t got = 0;

    static TlvFrameError too_short() { return {Kind::TooShort}; }
    static TlvFrameError bad_version(std::uint8_t version) { return {Kind::BadVersion, version}; }
    static TlvFrameError truncated_tlv() { return {Kind::TruncatedTlv}; }
    static TlvFrameError missing_result_tag() { return {Kind::MissingResultTag}; }
    static TlvFrameError unknown_result_code(std::uint8_t code) { return {Kind::UnknownResultCode, code}; }
    static TlvFrameError bad_tlv_length(std::uint8_t tag, std::size_t expected, std::size_t got) {
        return {Kind::BadTlvLength, 0, tag, expected, got};
    }

    /// The display text: "unexpected protocol version 0x00".
    std::string message() const;
    /// The debug rendering: "BadVersion(0)".
    std::string debug() const;

    bool operator==(const TlvFrameError&) const = default;
};

/// Parses one whole envelope. Any bytes that do not form whole records
/// (including one or two stray bytes after the last record) fail the frame;
/// there is no partial result. Fails only with TooShort, BadVersion or
/// TruncatedTlv.
std::expected<TlvFrame, TlvFrameError> decode_frame(std::span<const std::uint8_t> bytes);

/// 0x01, the message type, then each record as given (no reordering or
/// checks). A record value longer than kMaxRecordValue is refused: its length
/// cannot be written, and a truncated length would send a corrupt frame.
core::Outcome<Bytes> encode_frame(std::uint8_t msg_type, const std::vector<TlvRecord>& records);

/// The result record rule every reader of a reply applies: the first record
/// with tag 0x00, exactly one byte long, holding a known code. Fails with
/// MissingResultTag, BadTlvLength (tag 0, expected 1) or UnknownResultCode.
std::expected<ResultCode, TlvFrameError> read_result(const TlvFrame& frame);

/// The bytes of a text (a JSON body, a marker) as a record value.
inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace qorvi::v1_transport
