/*
 * Converts between raw bytes and frames of tagged records, in both directions. A frame is a
 * version byte and a message type, followed by records made of a tag, a two-byte length with the
 * high byte first, and the value. decode_frame accepts a frame as a whole or returns an error, and
 * encode_frame writes the same layout. read_result builds on a decoded frame: it finds the result
 * record through TlvFrame::first and checks its value.
 */
#include "v1_transport/tlv.hpp"

#include <fmt/format.h>

namespace qorvi::v1_transport {

namespace {

constexpr std::size_t kHeaderLen = 2;
constexpr std::size_t kRecordHeaderLen = 3;

}  // namespace

// With duplicate tags the earliest record wins and the others go unnoticed. The pointer refers
// into `records`, so it is valid while the frame lives and its records are not changed; null means
// that the tag is absent.
const TlvRecord* TlvFrame::first(std::uint8_t wanted) const {
    for (const auto& record : records)
        if (record.tag == wanted) return &record;
    return nullptr;
}

std::string TlvFrameError::message() const {
    switch (kind) {
        case Kind::TooShort:
            return "frame too short";
        case Kind::BadVersion:
            return fmt::format("unexpected protocol version {}", core::hex_byte(byte));
        case Kind::TruncatedTlv:
            return "truncated TLV record";
        case Kind::MissingResultTag:
            return "response missing result tag 0x00";
        case Kind::UnknownResultCode:
            return fmt::format("unknown result code {}", core::hex_byte(byte));
        case Kind::BadTlvLength:
            return fmt::format("TLV tag={}: expected {} bytes, got {}", core::hex_byte(tag), expected, got);
    }
    return "unknown TLV frame error";
}

// Bytes appear in decimal here, whereas message() passes them through core::hex_byte.
std::string TlvFrameError::debug() const {
    switch (kind) {
        case Kind::TooShort:
            return "TooShort";
        case Kind::BadVersion:
            return core::debug_tuple("BadVersion", {std::to_string(byte)});
        case Kind::TruncatedTlv:
            return "TruncatedTlv";
        case Kind::MissingResultTag:
            return "MissingResultTag";
        case Kind::UnknownResultCode:
            return core::debug_tuple("UnknownResultCode", {std::to_string(byte)});
        case Kind::BadTlvLength:
            return core::DebugStruct("BadTlvLength")
                .field("tag", std::to_string(tag))
                .field("expected", std::to_string(expected))
                .field("got", std::to_string(got))
                .finish();
    }
    return "Unknown";
}

std::expected<TlvFrame, TlvFrameError> decode_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderLen) return std::unexpected(TlvFrameError::too_short());
    if (bytes[0] != kProtocolVersion) return std::unexpected(TlvFrameError::bad_version(bytes[0]));

    TlvFrame frame{bytes[1], {}};
    std::size_t offset = kHeaderLen;
    // A frame of just the two header bytes skips the loop and is valid, with no records.
    while (offset < bytes.size()) {
        if (bytes.size() - offset < kRecordHeaderLen) return std::unexpected(TlvFrameError::truncated_tlv());
        const std::size_t length = (std::size_t{bytes[offset + 1]} << 8) | bytes[offset + 2];
        const std::size_t value_at = offset + kRecordHeaderLen;
        // Compares with the bytes that are left instead of adding to the offset. In a six-byte
        // frame the first value starts at 5, leaving one byte: length 1 fits and ends the loop at
        // offset 6, length 2 is truncated. Length 0 gives an empty value.
        if (length > bytes.size() - value_at) return std::unexpected(TlvFrameError::truncated_tlv());
        const auto value = bytes.subspan(value_at, length);
        frame.records.push_back(TlvRecord{bytes[offset], Bytes(value.begin(), value.end())});
        offset = value_at + length;
    }
    return frame;
}

core::Outcome<Bytes> encode_frame(std::uint8_t msg_type, const std::vector<TlvRecord>& records) {
    std::size_t size = kHeaderLen;
    for (const auto& record : records) {
        // The length field has 16 bits, so a longer value would be written with a cut length and
        // its tail read as further records. The check runs before output is built.
        if (record.value.size() > kMaxRecordValue) {
            return core::fail(fmt::format("TLV tag={}: value of {} bytes is longer than the {} bytes a record can hold",
                                          core::hex_byte(record.tag), record.value.size(), kMaxRecordValue));
        }
        size += kRecordHeaderLen + record.value.size();
    }

    Bytes out;
    out.reserve(size);
    out.push_back(kProtocolVersion);
    out.push_back(msg_type);
    for (const auto& record : records) {
        out.push_back(record.tag);
        // A value of 300 bytes gets the length 01 2C.
        out.push_back(static_cast<std::uint8_t>(record.value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(record.value.size() & 0xFF));
        out.insert(out.end(), record.value.begin(), record.value.end());
    }
    return out;
}

std::expected<ResultCode, TlvFrameError> read_result(const TlvFrame& frame) {
    // An absent record, a value that is not exactly one byte and a byte above 20 give three
    // different errors; reassemble_reply singles out the first of them.
    const TlvRecord* record = frame.first(tag::kResult);
    if (!record) return std::unexpected(TlvFrameError::missing_result_tag());
    if (record->value.size() != 1)
        return std::unexpected(TlvFrameError::bad_tlv_length(tag::kResult, 1, record->value.size()));
    const auto code = result_code_from_byte(record->value[0]);
    if (!code) return std::unexpected(TlvFrameError::unknown_result_code(record->value[0]));
    return *code;
}

}  // namespace qorvi::v1_transport
