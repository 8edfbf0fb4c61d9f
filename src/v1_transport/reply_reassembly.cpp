/*
 * Collects the frames that answer one request and turns them into a payload, a device failure code
 * or an error. reassemble_reply decodes a frame, checks its type, takes the result code from the
 * first one, then finishes a single-frame reply or stores a chunk. What must survive between
 * frames lives in the caller's ReplyAssembly, so one object has to be passed for the whole reply.
 * Pending asks for another frame; a valid final marker leads to join_chunks, which builds the
 * payload.
 */
#include "v1_transport/reply_reassembly.hpp"

#include <fmt/format.h>

namespace qorvi::v1_transport {

namespace {

std::string decimal_list(const Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::expected<ReplyProgress, V1ReplyError> fail(V1ReplyError e) { return std::unexpected(std::move(e)); }

ReplyProgress join_chunks(const ReplyAssembly& assembly) {
    Bytes joined;
    // The map iterates by ascending sequence number, so appending in this order restores the data.
    // The result must already be set; reassemble_reply sees to that before it looks at a chunk.
    for (const auto& [seq, data] : assembly.chunks) joined.insert(joined.end(), data.begin(), data.end());
    return ReplyProgress::complete(std::move(joined), *assembly.result);
}

// A missing payload record counts as empty data, so an Ok reply or a chunk without one is not an
// error.
Bytes value_or_empty(const TlvRecord* record) { return record ? record->value : Bytes{}; }

}  // namespace

std::string ReplyProgress::debug() const {
    switch (kind) {
        case Kind::Pending:
            return "Pending";
        case Kind::Failed:
            return core::debug_tuple("Failed", {result_code_name(code)});
        case Kind::Complete:
            return core::DebugStruct("Complete")
                .field("payload", decimal_list(payload))
                .field("code", result_code_name(code))
                .finish();
    }
    return "Unknown";
}

std::string V1ReplyError::debug() const {
    switch (kind) {
        case Kind::Frame:
            return core::debug_tuple("Frame", {frame.debug()});
        case Kind::WrongOp:
            return core::DebugStruct("WrongOp")
                .field("expected", std::to_string(expected))
                .field("got", std::to_string(got))
                .finish();
        case Kind::MissingResult:
            return "MissingResult";
        case Kind::BadSequence:
            return core::DebugStruct("BadSequence")
                .field("expected", std::to_string(expected))
                .field("got", std::to_string(got))
                .finish();
        case Kind::BadSeqLength:
            return core::debug_tuple("BadSeqLength", {std::to_string(length)});
        case Kind::BadFinalValue:
            return core::debug_tuple("BadFinalValue", {std::to_string(value)});
    }
    return "Unknown";
}

std::expected<ReplyProgress, V1ReplyError> reassemble_reply(ReplyAssembly& assembly,
                                                            std::span<const std::uint8_t> bytes) {
    auto decoded = decode_frame(bytes);
    if (!decoded) return fail(V1ReplyError::frame_error(decoded.error()));
    const TlvFrame& frame = *decoded;

    // Checked before the result is read, so that a frame answering another command cannot set this
    // reply's code. For request opcode 9 the expected type is 137.
    if (frame.msg_type != assembly.expected_op)
        return fail(V1ReplyError::wrong_op(assembly.expected_op, frame.msg_type));

    // Only the first frame's result counts; later frames' result records are
    // not looked at, whatever they hold.
    if (!assembly.result) {
        auto code = read_result(frame);
        if (!code) {
            // A first frame without a result record gets its own error kind; a result of the wrong
            // length or with an unknown code stays a frame error.
            if (code.error().kind == TlvFrameError::Kind::MissingResultTag) return fail(V1ReplyError::missing_result());
            return fail(V1ReplyError::frame_error(code.error()));
        }
        assembly.result = *code;
        // The code is already stored, so a further frame would skip this test; the caller has to
        // stop after Failed.
        if (*code != ResultCode::Ok) return ReplyProgress::failed(*code);
    }

    const TlvRecord* seq_record = frame.first(tag::kReplySeq);
    const TlvRecord* final_record = frame.first(tag::kFinal);
    const TlvRecord* payload_record = frame.first(tag::kPayload);

    if (!seq_record && !final_record) {
        // A single-frame reply; chunks stored before, if any, are not used.
        return ReplyProgress::complete(value_or_empty(payload_record), *assembly.result);
    }

    if (seq_record) {
        if (seq_record->value.size() != 2) return fail(V1ReplyError::bad_seq_length(seq_record->value.size()));
        const auto seq = static_cast<std::uint16_t>((seq_record->value[0] << 8) | seq_record->value[1]);
        // With next_seq at 3, a stored chunk 1 is answered with Pending, while chunk 4 is a
        // BadSequence error.
        if (seq != assembly.next_seq) {
            // A repeat of a chunk already taken is dropped with its final marker;
            // early chunks are never buffered.
            if (assembly.chunks.contains(seq)) return ReplyProgress::pending();
            return fail(V1ReplyError::bad_sequence(assembly.next_seq, seq));
        }
        // The expected number is already taken only once the 16-bit numbers
        // have wrapped: the reply is longer than its sequence can order.
        if (assembly.chunks.contains(seq)) return fail(V1ReplyError::bad_sequence(assembly.next_seq, seq));
        assembly.chunks[seq] = value_or_empty(payload_record);
        // After 65,535 the cast brings the number back to 0, the case that the check above
        // catches.
        assembly.next_seq = static_cast<std::uint16_t>(seq + 1);
        // A chunk that also carries the marker goes on to the marker check below; its data is
        // already stored when join_chunks runs.
        if (!final_record) return assembly.final_seen ? join_chunks(assembly) : ReplyProgress::pending();
    }

    // A final marker; in a frame without a sequence record its payload is not used.
    if (final_record->value.size() != 1)
        return fail(
            V1ReplyError::frame_error(TlvFrameError::bad_tlv_length(tag::kFinal, 1, final_record->value.size())));
    if (final_record->value[0] != 0x01) return fail(V1ReplyError::bad_final_value(final_record->value[0]));
    assembly.final_seen = true;
    return join_chunks(assembly);
}

}  // namespace qorvi::v1_transport
