// The request lane: the request body, lane_request's acknowledgement rules,
// its ceiling and time limit, against the simulated controller's lane.

#include "lan_client/lane.hpp"
#include "lan_client/lan_frame.hpp"
#include "lan_support.hpp"
#include "sim/lan/lane_server.hpp"

#include <gtest/gtest.h>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::LaneRequest;
using sim::lan::LaneServer;
using sim::lan::Reply;
using test::parse;

// Tests the request lane from the body text up to whole exchanges with a simulated controller. The
// first tests check pure pieces: the sorted JSON body, the length prefix and the lock kept for
// each endpoint text. The fixture then opens a real loopback connection, runs one or more
// lane_request calls on it in turn and returns an outcome for each. A script set on the simulated
// lane decides the reply, so each test sets it before it sends. Time is real except in the timeout
// test, which moves a virtual clock.
TEST(RequestBody, SortsEveryObjectAndEscapesOnlyWhatJsonRequires) {
    Value args = Value::object();
    args["z"] = 1;
    args["a"]["y"] = parse("[true,null,2.5]");
    args["a"]["b"] = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f") + "é😀";
    args["M"] = -3;
    const std::string want = std::string(R"({"args":{"M":-3,"a":{"b":"q\"\\/\b\f\n\r\t\u0001\u001f)") + "\x7f" + "é😀" +
                             R"(","y":[true,null,2.5]},"z":1},"command":"get_status","id":"id-1"})";
    EXPECT_EQ(request_body(args, "get_status", "id-1"), want);
    // Empty arguments are still sent, as an empty object.
    EXPECT_EQ(request_body(Value::object(), "c", "i"), R"({"args":{},"command":"c","id":"i"})");
}

TEST(LaneMessage, PrefixesTheFrameWithItsLengthLittleEndian) {
    // 258 bytes give a length whose two bytes differ, so swapped bytes would be caught. With the
    // two-byte prefix the message is 260 bytes, 0x0104.
    const core::Bytes frame(0x0102, 0xaa);
    const auto message = lane_message(frame);
    ASSERT_EQ(message.size(), 0x0104u);
    EXPECT_EQ(message[0], 0x02);
    EXPECT_EQ(message[1], 0x01);
}

TEST(LaneLock, OneMutexPerEndpointText) {
    EXPECT_EQ(lane_lock("10.0.0.9:5886"), lane_lock(endpoint_text("10.0.0.9", 5886)));
    // The port is part of the lane's identity, so two ports on one host do not wait for each
    // other.
    EXPECT_NE(lane_lock("10.0.0.9:5886"), lane_lock("10.0.0.9:5887"));
    EXPECT_NE(lane_lock("localhost:5886"), lane_lock("127.0.0.1:5886"));  // two spellings, two lanes
}

/// Connects to the simulated lane and runs lane_request on the new stream,
/// then (when `then` names one) a second request on the same stream.
asio::awaitable<std::vector<core::Outcome<Value>>> requests_on_one_stream(
    std::uint16_t port, std::vector<std::pair<std::string, Value>> rs) {
    const LanKey key = decode_lan_key(test::kKeyB64).value();
    net::tcp::socket stream(co_await asio::this_coro::executor);
    std::vector<core::Outcome<Value>> out;
    if (auto ok = co_await net::connect(stream, "127.0.0.1", port); !ok) {
        // A failed connect comes back as the sole outcome, so the caller sees its text in place of
        // the first answer.
        out.push_back(core::fail("connect: " + ok.error()));
        co_return out;
    }
    // Each request is awaited before the next one starts. A failure does not end the loop, which
    // lets a test check whether the stream is still usable after a refusal.
    for (auto& [command, args] : rs) out.push_back(co_await lane_request(stream, key, command, std::move(args)));
    co_return out;
}

class LaneRequestTest : public ::testing::Test {
protected:
    // Opens a new connection for each call and blocks the test thread until all the outcomes are
    // in. It therefore suits scripts that answer or hang up; a silent device needs the clock moved
    // while the call is pending.
    std::vector<core::Outcome<Value>> run(std::vector<std::pair<std::string, Value>> rs) {
        auto f = test::start_on(rt, net::on_strand(requests_on_one_stream(lane.port(), std::move(rs))));
        return f.get();
    }
    core::Outcome<Value> one(std::string command = "get_status") {
        return run({{std::move(command), Value::object()}}).at(0);
    }

    runtime::Runtime rt{2, 1};
    LaneServer lane{test::sim_key()};
};

TEST_F(LaneRequestTest, AnswersTheWholeAckOnlyWhenItsStatusIsExactlyOk) {
    const auto other = sim::lan::other_key(test::sim_key());
    // Failures fall into groups with different texts. A bad frame or bad JSON is reported without
    // the command's name, while a rejection or a broken connection names it. A status that is
    // missing or not a string counts as empty, hence the two spaces before "(d)". An empty detail
    // adds no brackets.
    const struct {
        const char* name;
        std::function<Reply(const LaneRequest&)> reply;
        core::Outcome<Value> want;
    } cases[] = {
        {"ok",
         [](auto& r) { return Reply::json(parse(R"({"id":")" + r.id + R"(","status":"ok","data":{"v":1},"x":2})")); },
         parse(R"({"id":"ID","status":"ok","data":{"v":1},"x":2})")},
        {"busy", [](auto& r) { return Reply::status(r, "busy"); }, core::fail("'get_status' rejected: busy")},
        {"empty detail", [](auto& r) { return Reply::status(r, "error", ""); },
         core::fail("'get_status' rejected: error")},
        {"detail", [](auto& r) { return Reply::status(r, "error", "no_space"); },
         core::fail("'get_status' rejected: error (no_space)")},
        {"upper-case OK", [](auto& r) { return Reply::status(r, "OK"); }, core::fail("'get_status' rejected: OK")},
        {"no status", [](auto&) { return Reply::json(parse(R"({"detail":"d"})")); },
         core::fail("'get_status' rejected:  (d)")},
        {"array", [](auto&) { return Reply::json(parse("[1]")); }, core::fail("'get_status' rejected: ")},
        {"status not a string", [](auto&) { return Reply::json(parse(R"({"status":1})")); },
         core::fail("'get_status' rejected: ")},
        {"other key", [&](auto&) { return Reply::sealed_with(other, parse(R"({"status":"ok"})")); },
         core::fail("AES-GCM auth failed — frame dropped")},
        {"not JSON", [](auto&) { return Reply::raw_frame(sim::lan::seal_as_device(test::sim_key(), "ok!", 9)); },
         core::fail("bad ack JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
                    "literal; last read: 'o'")},
        {"zero length", [](auto&) { return Reply::raw_frame({}); }, core::fail("frame too short")},
        {"close", [](auto&) { return Reply::close(); }, core::fail("'get_status' failed: early eof")},
        {"close after length", [](auto&) { return Reply::close_after_length(); },
         core::fail("'get_status' failed: early eof")},
        {"reset", [](auto&) { return Reply::reset(); },
         core::fail("'get_status' failed: connection reset by peer (os error 104)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the previous case's script, which holds a reference to a loop variable that is
        // gone by then.
        lane.set_script([&](const LaneRequest& r) { return std::optional<Reply>(c.reply(r)); });
        auto got = one();
        // The request id is random, so it is overwritten with the placeholder that the expected
        // answer uses. This is done just when both sides are successes, since a failed outcome has
        // no value to change.
        if (c.want && got) (*got)["id"] = "ID";
        EXPECT_EQ(test::text_of(got), test::text_of(c.want));
    }
}

TEST_F(LaneRequestTest, AnAckTooLongForOneLaneMessageIsRefusedByTheDevice) {
    // The sealed ack's size over its JSON text, whatever the text.
    const std::size_t overhead = sim::lan::seal_as_device(test::sim_key(), "", 0).size();
    // 0xffff is the largest length that the two-byte prefix can express, so the first two cases
    // sit on either side of that limit.
    const struct {
        const char* name;
        std::size_t frame;  // the sealed ack the device would send
        const char* want;  // the answer's status, or the client's failure text
    } cases[] = {
        {"the longest message", 0xffff, "ok"},
        {"one byte more", 0x10000,
         "'get_status' rejected: error (reply of 65536 B does not fit a lane message (65535 B at most))"},
        {"a 91 KB file", 91 * 1024,
         "'get_status' rejected: error (reply of 93184 B does not fit a lane message (65535 B at most))"},
    };
    // The ack's text without its padding: the members and a 36-character id.
    const std::size_t unpadded = std::string_view(R"({"data":"","id":"","status":"ok"})").size() + 36;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works back from the wanted frame size. The bare text is 33 + 36 = 69 bytes, so with 26
        // bytes of frame overhead the 65535-byte case needs 65440 characters of padding.
        const std::size_t padding = c.frame - overhead - unpadded;
        lane.set_script([&](const LaneRequest& r) {
            Value ack = parse(R"({"id":")" + r.id + R"(","status":"ok"})");
            ack["data"] = std::string(padding, 'x');
            return std::optional<Reply>(Reply::json(ack));
        });
        auto got = one();
        // Compared as string_view because comparing two const char* would compare addresses. In
        // the other cases the controller sends a short error ack in place of the long one, and the
        // client reports it like any rejection.
        if (std::string_view(c.want) == "ok") {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ((*got)["data"].get<std::string>().size(), padding);
        } else {
            EXPECT_EQ(test::text_of(got), test::text_of(core::Outcome<Value>(core::fail(std::string(c.want)))));
        }
    }
}

TEST_F(LaneRequestTest, EveryRequestGetsItsOwnIdAndTheBodyOfTheLane) {
    auto got = run({{"a", parse(R"({"k":"v"})")}, {"b", Value::object()}});
    ASSERT_EQ(got.size(), 2u);
    const auto seen = lane.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_TRUE(core::is_uuid(r.id)) << r.id;
        // Both requests arrive on connection 1: the stream is reused, not reopened.
        EXPECT_EQ(r.connection, 1);
    }
    EXPECT_NE(seen[0].id, seen[1].id);
    // The id is taken from the request that arrived, as it cannot be known beforehand.
    EXPECT_EQ(seen[0].body, R"({"args":{"k":"v"},"command":"a","id":")" + seen[0].id + R"("})");
}

TEST_F(LaneRequestTest, SendsA2048ByteFrameAndRefusesA2049ByteOneWithoutWriting) {
    // The body {"args":{"p":"<pad>"},"command":"c","id":"<36>"} is 75 bytes
    // and the pad; the frame adds 26.
    auto args_for_frame = [](std::size_t frame) {
        Value a = Value::object();
        // For a 2048-byte frame the pad is 2048 - 26 - 75 = 1947 characters.
        a["p"] = std::string(frame - 26 - 75, 'x');
        return a;
    };
    // The refused request sits between two good ones, so stray bytes from it would upset the
    // third.
    auto got = run({{"c", args_for_frame(2048)}, {"c", args_for_frame(2049)}, {"after", Value::object()}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0]) << got[0].error();
    EXPECT_EQ(got[1], core::Outcome<Value>(
                          core::fail("'c' frame is 2049 B, over the 2048 B lane ceiling (lan-control.md §2)")));
    EXPECT_TRUE(got[2]) << got[2].error();  // the stream is still in step: nothing was written
    const auto seen = lane.requests();
    // Two requests for three calls: the 2049-byte frame never reached the controller.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].frame_size, 2048u);
    EXPECT_EQ(seen[1].command, "after");
}

TEST_F(LaneRequestTest, ASilentDeviceTimesOutAfterTenSecondsOfVirtualTime) {
    testing::VirtualClock clock;
    lane.set_script([](const LaneRequest&) { return std::optional<Reply>(Reply::silence()); });
    // Started directly and not through run(), which would block in get() before the clock could be
    // moved.
    auto f = test::start_on(rt, net::on_strand(requests_on_one_stream(lane.port(), {{"get_status", Value::object()}})));
    // The request must have arrived and the 10 s timer must be set before time moves; otherwise
    // the advance could pass before the limit starts to run.
    ASSERT_TRUE(lane.wait_for_requests(1));
    ASSERT_TRUE(clock.wait_due_in(std::chrono::seconds(10)));
    clock.advance(std::chrono::milliseconds(9'990));
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(10)) << "the limit runs from the request";
    EXPECT_FALSE(test::ready(f));
    // Lets the remaining 10 ms pass, so that the pending read gives way to the timeout.
    auto got = test::finish(f, clock);
    EXPECT_EQ(got.at(0), core::Outcome<Value>(core::fail("'get_status' timed out after 10000 ms")));
}

}  // namespace
}  // namespace qorvi::lan_client
