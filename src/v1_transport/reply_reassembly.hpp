#pragma once
// Reassembly of the reply to one v1 request. A device answers with one frame,
// or with chunk frames (0x81 sequence, 0x80 data) closed by a final marker
// (0x82 = 01). The reply collector creates one ReplyAssembly per request,
// hands in each reply frame (already opened when the link is sealed) in
// arrival order, and stops at the first outcome that is not Pending. The time
// limit of the wait is the collector's.

#include "v1_transport/result_code.hpp"
#include "v1_transport/tlv.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace qorvi::v1_transport {

/// The reply's message type: the request's opcode with bit 7 set.
constexpr std::uint8_t reply_opcode(std::uint8_t request_opcode) {
    return static_cast<std::uint8_t>(request_opcode | 0x80);
}

struct ReplyAssembly {
    explicit ReplyAssembly(std::uint8_t request_opcode) : expected_op(reply_opcode(request_opcode)) {}

    std::map<std::uint16_t, Bytes> chunks;  // by sequence number, ascending
    std::uint16_t next_seq = 0;  // the number the next new chunk must carry
    std::uint8_t expected_op;  // every reply frame's message type
    std::optional<ResultCode> result;  // from the first frame; set once
    bool final_seen = false;
};

/// The outcome of one frame.
struct ReplyProgress {
    enum class Kind { Pending, Failed, Complete };

    Kind kind = Kind::Pending;
    ResultCode code = ResultCode::Ok;  // Failed: the device's code; Complete: Ok
    Bytes payload;  // Complete only

    static ReplyProgress pending() { return {}; }
    static ReplyProgress failed(ResultCode c) { return {Kind::Failed, c, {}}; }
    static ReplyProgress complete(Bytes p, ResultCode c) { return {Kind::Complete, c, std::move(p)}; }

    /// "Pending", "Failed(Busy)", "Complete { payload: [171, 205], code: Ok }".
    std::string debug() const;

    bool operator==(const ReplyProgress&) const = default;
};

/// Why a reply cannot be used. It has no display text: messages show its
/// debug rendering ("WrongOp { expected: 137, got: 138 }").
struct V1ReplyError {
    enum class Kind { Frame, WrongOp, MissingResult, BadSequence, BadSeqLength, BadFinalValue };

    Kind kind = Kind::MissingResult;
    TlvFrameError frame{};  // Frame
    std::uint16_t expected = 0;  // WrongOp (a byte), BadSequence
    std::uint16_t got = 0;  // WrongOp (a byte), BadSequence
    std::size_t length = 0;  // BadSeqLength
    std::uint8_t value = 0;  // BadFinalValue

    static V1ReplyError frame_error(TlvFrameError e) { return {Kind::Frame, e}; }
    static V1ReplyError wrong_op(std::uint8_t expected, std::uint8_t got) { return {Kind::WrongOp, {}, expected, got}; }
    static V1ReplyError missing_result() { return {Kind::MissingResult}; }
    static V1ReplyError bad_sequence(std::uint16_t expected, std::uint16_t got) {
        return {Kind::BadSequence, {}, expected, got};
    }
    static V1ReplyError bad_seq_length(std::size_t length) { return {Kind::BadSeqLength, {}, 0, 0, length}; }
    static V1ReplyError bad_final_value(std::uint8_t value) { return {Kind::BadFinalValue, {}, 0, 0, 0, value}; }

    /// "Frame(TruncatedTlv)", "BadSequence { expected: 2, got: 4 }", "BadSeqLength(1)".
    std::string debug() const;

    bool operator==(const V1ReplyError&) const = default;
};

/// Takes one reply frame into `assembly`. Changes made before an error in the
/// same frame stay; the caller drops the assembly after any error.
///
/// A reply can hold at most 65,536 chunks (the sequence number is 16 bits).
/// A further chunk would wrap the number onto one already stored; it fails
/// with BadSequence rather than replacing that chunk and joining the reply out
/// of order.
std::expected<ReplyProgress, V1ReplyError> reassemble_reply(ReplyAssembly& assembly,
                                                            std::span<const std::uint8_t> frame);

}  // namespace qorvi::v1_transport
