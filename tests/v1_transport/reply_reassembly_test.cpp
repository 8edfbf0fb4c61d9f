// Reassembly of v1 replies, frame by frame, against a request of opcode 0x09
// (replies carry 0x89). Frames are written out as hex: 00 result,
// 80 payload, 81 sequence (u16), 82 final marker.

#include "v1_transport/reply_reassembly.hpp"

#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace qorvi::v1_transport {
namespace {

namespace test = ::qorvi::testing::hex;
using test::bytes;

// Turns either side of the result into one string, so a whole run can be compared as a list. A
// failure code sent in a well-formed reply is a value and reads "Failed(Busy)"; a frame that the
// assembly refuses is an error and gets the "ERR " prefix.
std::string outcome(const std::expected<ReplyProgress, V1ReplyError>& got) {
    return got ? got->debug() : "ERR " + got.error().debug();
}

/// Feeds the frames in order into one assembly; one outcome per frame.
std::vector<std::string> run(const std::vector<const char*>& frames, std::uint8_t opcode = 0x09) {
    // One assembly serves all the frames, so each outcome depends on those before it. The loop
    // does not stop at an error or a completed reply; the list always has as many outcomes as
    // there were frames. The opcode is the request's, without bit 7.
    ReplyAssembly assembly(opcode);
    std::vector<std::string> out;
    for (const char* f : frames) out.push_back(outcome(reassemble_reply(assembly, bytes(f))));
    return out;
}

// A chunked reply of AB CD EF in three frames; only the first carries a result.
constexpr const char* kChunk0 = "01 89 000001 00 810002 0000 800001 ab";
// After version 01 and op 89 come records of a tag, a two-byte length with the high byte first,
// and the value: 81 0002 0001 is chunk number 1, and 80 0001 cd is its one payload byte.
constexpr const char* kChunk1 = "01 89 810002 0001 800001 cd";
constexpr const char* kChunk2Final = "01 89 810002 0002 800001 ef 820001 01";
constexpr const char* kPending = "Pending";

// Each case ends at its first outcome other than Pending. Where a frame breaks several rules, the
// expected error also fixes the order of the checks: "01 8a 800000" has both a wrong op and no
// result, and must report WrongOp.
TEST(ReplyReassembly, FrameByFrameOutcomes) {
    const struct {
        const char* name;
        std::vector<const char*> frames;
        std::vector<std::string> want;
    } cases[] = {
        // single frames
        {"single with payload", {"01 89 000001 00 800002 7b7d"}, {"Complete { payload: [123, 125], code: Ok }"}},
        {"single without payload", {"01 89 000001 00"}, {"Complete { payload: [], code: Ok }"}},
        {"busy", {"01 89 000001 11"}, {"Failed(Busy)"}},
        {"failure ends before chunk records", {"01 89 000001 0c 810002 0000 800001 ab"}, {"Failed(ChunkOverflow)"}},
        {"unknown code", {"01 89 000001 15"}, {"ERR Frame(UnknownResultCode(21))"}},
        {"missing result", {"01 89 800000"}, {"ERR MissingResult"}},
        {"chunk without result", {"01 89 810002 0000 800001 ab"}, {"ERR MissingResult"}},
        {"long result", {"01 89 000002 0000"}, {"ERR Frame(BadTlvLength { tag: 0, expected: 1, got: 2 })"}},
        {"another reply's opcode", {"01 8a 000001 00"}, {"ERR WrongOp { expected: 137, got: 138 }"}},
        {"request opcode without bit 7", {"01 09 000001 00"}, {"ERR WrongOp { expected: 137, got: 9 }"}},
        {"op checked before result", {"01 8a 800000"}, {"ERR WrongOp { expected: 137, got: 138 }"}},
        {"truncated", {"01 89 00"}, {"ERR Frame(TruncatedTlv)"}},
        {"too short", {"01"}, {"ERR Frame(TooShort)"}},
        {"bad version", {"02 89 000001 00"}, {"ERR Frame(BadVersion(2))"}},
        // chunked
        {"three chunks",
         {kChunk0, kChunk1, kChunk2Final},
         {kPending, kPending, "Complete { payload: [171, 205, 239], code: Ok }"}},
        {"later result records are not read",
         {kChunk0, "01 89 000001 11 810002 0001 800001 cd", "01 89 000002 1515 810002 0002 800001 ef 820001 01"},
         {kPending, kPending, "Complete { payload: [171, 205, 239], code: Ok }"}},
        {"repeated chunk",
         {kChunk0, kChunk1, kChunk1, kChunk2Final},
         {kPending, kPending, kPending, "Complete { payload: [171, 205, 239], code: Ok }"}},
        {"repeat with a final marker is dropped whole",
         {kChunk0, kChunk1, "01 89 810002 0000 800001 99 820001 01", kChunk2Final},
         {kPending, kPending, kPending, "Complete { payload: [171, 205, 239], code: Ok }"}},
        {"skipped chunk", {kChunk0, kChunk2Final}, {kPending, "ERR BadSequence { expected: 1, got: 2 }"}},
        {"first chunk not zero",
         {"01 89 000001 00 810002 0001 800001 ab"},
         {"ERR BadSequence { expected: 0, got: 1 }"}},
        {"chunk without payload record",
         {"01 89 000001 00 810002 0000", "01 89 810002 0001 800001 cd 820001 01"},
         {kPending, "Complete { payload: [205], code: Ok }"}},
        {"only the first record of a tag counts",
         {"01 89 000001 00 810002 0000 810002 0005 800001 ab 800001 cc 820001 01 820001 02"},
         {"Complete { payload: [171], code: Ok }"}},
        {"one-byte sequence", {"01 89 000001 00 810001 00"}, {"ERR BadSeqLength(1)"}},
        {"three-byte sequence", {kChunk0, "01 89 810003 000001"}, {kPending, "ERR BadSeqLength(3)"}},
        // final marker alone
        {"final alone joins stored chunks",
         {kChunk0, kChunk1, "01 89 820001 01"},
         {kPending, kPending, "Complete { payload: [171, 205], code: Ok }"}},
        {"final alone ignores its payload",
         {kChunk0, "01 89 800001 ee 820001 01"},
         {kPending, "Complete { payload: [171], code: Ok }"}},
        {"final value 2", {kChunk0, kChunk1, "01 89 820001 02"}, {kPending, kPending, "ERR BadFinalValue(2)"}},
        {"final value 0 on a chunk", {"01 89 000001 00 810002 0000 800001 ab 820001 00"}, {"ERR BadFinalValue(0)"}},
        {"final of two bytes",
         {kChunk0, kChunk1, "01 89 820002 0101"},
         {kPending, kPending, "ERR Frame(BadTlvLength { tag: 130, expected: 1, got: 2 })"}},
        {"final with nothing stored", {"01 89 000001 00 820001 01"}, {"Complete { payload: [], code: Ok }"}},
        {"first frame with payload and final, no sequence",
         {"01 89 000001 00 800001 ab 820001 01"},
         {"Complete { payload: [], code: Ok }"}},
        // a plain frame after chunks is a whole reply of its own
        {"single frame after chunks",
         {kChunk0, "01 89 800001 ee"},
         {kPending, "Complete { payload: [238], code: Ok }"}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since all the cases share the one comparison below.
        SCOPED_TRACE(c.name);
        // Comparing the whole lists also catches a reply that completes a frame too early or too
        // late.
        EXPECT_EQ(run(c.frames), c.want);
    }
}

TEST(ReplyReassembly, ExpectedOpcodeHasBitSevenSet) {
    // The reply's op is the request's with bit 7 set: 0x09 gives 0x89, and below 0x75 gives 0xF5.
    EXPECT_EQ(ReplyAssembly(0x09).expected_op, 0x89);
    EXPECT_EQ(run({"01 f5 000001 00"}, 0x75), std::vector<std::string>{"Complete { payload: [], code: Ok }"});
}

TEST(ReplyReassembly, StateKeptUpToAnErrorInTheSameFrame) {
    ReplyAssembly assembly(0x09);
    // The result and chunk 0 are valid and only the final value 7 is not. The checks below show
    // that the first two were already stored when the error came, and that the bad marker did not
    // count as seen.
    auto got = reassemble_reply(assembly, bytes("01 89 000001 00 810002 0000 800001 ab 820001 07"));
    EXPECT_EQ(outcome(got), "ERR BadFinalValue(7)");
    EXPECT_EQ(assembly.result, ResultCode::Ok);
    // Chunk 0 was accepted, so number 1 is due next although the call returned an error.
    EXPECT_EQ(assembly.next_seq, 1);
    EXPECT_EQ(assembly.chunks.at(0), bytes("ab"));
    EXPECT_FALSE(assembly.final_seen);
}

// The sequence number is 16 bits: chunk 65,536 carries number 0 again. It must
// not replace chunk 0 (and complete a reply joined out of order).
TEST(ReplyReassembly, ReplyLongerThanTheSequenceCanNumberFails) {
    ReplyAssembly assembly(0x09);
    auto chunk = [](std::uint32_t n, bool with_result) {
        core::Bytes f = with_result ? bytes("01 89 000001 00") : bytes("01 89");
        // The casts keep the low 16 bits of n, high byte first: 65,535 becomes ff ff. The payload
        // is the low byte of n alone, so the joined reply shows whether the chunks are in order.
        const core::Bytes tail = {0x81, 0x00, 0x02, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                                  0x80, 0x00, 0x01, static_cast<std::uint8_t>(n)};
        f.insert(f.end(), tail.begin(), tail.end());
        return f;
    };
    // Fills every number from 0 to 65,535 once. Only the first frame carries the result, without
    // which it would be refused with MissingResult.
    for (std::uint32_t n = 0; n < 65536; ++n) {
        auto got = reassemble_reply(assembly, chunk(n, n == 0));
        // ASSERT ends the test at the first wrong outcome instead of reporting it for thousands of
        // frames.
        ASSERT_EQ(outcome(got), kPending) << n;
    }
    // The next number has wrapped from 65,535 to 0, so it looks the same as in a fresh assembly;
    // only the stored chunks tell the two apart.
    EXPECT_EQ(assembly.next_seq, 0);
    EXPECT_EQ(assembly.chunks.size(), 65536u);

    // The full set still completes with a final marker alone ...
    ReplyAssembly copy = assembly;
    // The marker goes to a copy, so that the original is still an unfinished, full assembly for
    // the last step.
    auto done = reassemble_reply(copy, bytes("01 89 820001 01"));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->payload.size(), 65536u);
    EXPECT_EQ(done->payload[0], 0);
    // The last chunk's byte is the low byte of 65,535, which is 0xFF.
    EXPECT_EQ(done->payload[65535], 0xFF);

    // ... but one chunk more is refused, and chunk 0 is left as it was.
    EXPECT_EQ(outcome(reassemble_reply(assembly, chunk(0, false))), "ERR BadSequence { expected: 0, got: 0 }");
    EXPECT_EQ(assembly.chunks.at(0), bytes("00"));
}

// ---- randomised ----

core::Bytes record(std::uint8_t tag, const core::Bytes& value) {
    // Two length bytes, high byte first, so a value may be at most 65,535 bytes long.
    core::Bytes out = {tag, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(ReplyReassemblyRandom, ChunkedRepliesWithRepeatsReassemble) {
    // The fixed seed repeats the same rounds on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        // From 0 to 765 bytes. With the smallest chunks that is more than 256 frames, so the high
        // byte of the sequence number is used too.
        core::Bytes payload(static_cast<std::size_t>(byte(rng) * 3), 0);
        for (auto& b : payload) b = static_cast<std::uint8_t>(byte(rng));
        const std::size_t chunk_size = 1 + static_cast<std::size_t>(byte(rng) % 40);
        // Chooses between the two ways a reply can end: a marker in a frame of its own, or one on
        // the last chunk.
        const bool separate_final = byte(rng) & 1;

        std::vector<core::Bytes> frames;
        // The test for seq == 0 lets an empty payload still produce one frame, which carries the
        // result and an empty chunk. Six bytes in chunks of four give two frames, holding bytes 0
        // to 3 and 4 to 5.
        for (std::size_t at = 0, seq = 0; at < payload.size() || seq == 0; at += chunk_size, ++seq) {
            core::Bytes f = {0x01, 0x89};
            // Only the first frame has a result record, here with code 0; the later chunks rely on
            // the one already stored.
            if (seq == 0) f.insert(f.end(), {0x00, 0x00, 0x01, 0x00});
            const core::Bytes seq_be = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
            const auto end = std::min(payload.size(), at + chunk_size);
            auto s = record(0x81, seq_be);
            auto p = record(0x80, core::Bytes(payload.begin() + static_cast<long>(std::min(at, payload.size())),
                                              payload.begin() + static_cast<long>(end)));
            // Record order within a frame does not matter.
            if (byte(rng) & 1) std::swap(s, p);
            f.insert(f.end(), s.begin(), s.end());
            f.insert(f.end(), p.begin(), p.end());
            frames.push_back(std::move(f));
            if (end >= payload.size()) break;
        }
        if (separate_final) {
            frames.push_back(bytes("01 89 820001 01"));
        } else {
            auto fin = record(0x82, {0x01});
            // Added to the last chunk's frame, which must then both store its chunk and complete
            // the reply.
            frames.back().insert(frames.back().end(), fin.begin(), fin.end());
        }

        ReplyAssembly assembly(0x09);
        std::expected<ReplyProgress, V1ReplyError> last = ReplyProgress::pending();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Now and then an earlier chunk arrives again.
            if (i > 0 && byte(rng) < 64) {
                // The index is below i, so only a frame already taken is repeated, and never the
                // one with the final marker, which is last. That is why the outcome must be
                // Pending. It happens before about a quarter of the frames.
                auto again = reassemble_reply(assembly, frames[static_cast<std::size_t>(byte(rng)) % i]);
                ASSERT_EQ(outcome(again), kPending);
            }
            last = reassemble_reply(assembly, frames[i]);
            // Every frame but the last must leave the reply open; the last one is checked after
            // the loop.
            if (i + 1 < frames.size()) {
                ASSERT_EQ(outcome(last), kPending) << i;
            }
        }
        // Stops here on an error, since the lines below read the value.
        ASSERT_TRUE(last) << last.error().debug();
        ASSERT_EQ(last->kind, ReplyProgress::Kind::Complete);
        EXPECT_EQ(last->payload, payload);
    }
}

TEST(ReplyReassemblyRandom, RandomFramesNeverBreakTheAssembly) {
    // Frames made of the tags the reassembly reads, with lengths right and
    // wrong, fed until an outcome other than Pending.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::uint8_t tags[] = {0x00, 0x80, 0x81, 0x82, 0x30};
    std::set<std::string> seen;  // outcome kinds reached
    for (int round = 0; round < 5000; ++round) {
        ReplyAssembly assembly(0x09);
        for (int n = 0; n < 20; ++n) {
            // About one frame in 32 gets a random version, and as many a random op; the rest get
            // past both checks and reach the records. The braces fix the order of the draws from
            // left to right, which keeps the run repeatable.
            core::Bytes f = {static_cast<std::uint8_t>(byte(rng) < 8 ? byte(rng) : 0x01),
                             static_cast<std::uint8_t>(byte(rng) < 8 ? byte(rng) : 0x89)};
            for (int r = byte(rng) % 4; r > 0; --r) {
                // Values are 0 to 3 bytes long whatever the tag, so one-byte results and two-byte
                // sequence numbers come up along with wrong lengths.
                core::Bytes value(static_cast<std::size_t>(byte(rng) % 4), 0);
                // Most bytes are 0, 1 or 2, so that sequence numbers often follow on and result
                // and final values are often valid; evenly random bytes would seldom get past the
                // first chunk.
                for (auto& b : value) b = static_cast<std::uint8_t>(byte(rng) < 200 ? byte(rng) % 3 : byte(rng));
                auto rec = record(tags[byte(rng) % 5], value);
                f.insert(f.end(), rec.begin(), rec.end());
            }
            // Cuts the last record short, or leaves a single byte when there are no records. The
            // frame has at least two bytes here, so there is always one to remove.
            if (byte(rng) < 8) f.pop_back();
            auto got = reassemble_reply(assembly, f);
            // Pending keeps the same assembly for up to 20 frames, so later ones meet stored
            // chunks; after another outcome the next round starts afresh.
            if (got && got->kind == ReplyProgress::Kind::Pending) continue;
            if (got && got->kind == ReplyProgress::Kind::Complete) {
                // A reply with another known code must come out as Failed, so a completed one can
                // only be Ok.
                EXPECT_EQ(got->code, ResultCode::Ok);
            }
            const std::string text = got ? got->debug() : got.error().debug();
            // Keeps the text before the first space, bracket or brace: "BadSequence { expected: 1,
            // got: 2 }" becomes "BadSequence", and every kind of frame error becomes "Frame".
            seen.insert(text.substr(0, text.find_first_of(" ({")));
            break;
        }
    }
    // The generator reaches every outcome, so the walk above covered each path.
    EXPECT_EQ(seen, (std::set<std::string>{"Complete", "Failed", "Frame", "WrongOp", "MissingResult", "BadSequence",
                                           "BadSeqLength", "BadFinalValue"}));
}

}  // namespace
}  // namespace qorvi::v1_transport
