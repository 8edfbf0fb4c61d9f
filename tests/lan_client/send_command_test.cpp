// lan_send_command through the dispatcher, against the simulated
// controller's lane on 127.0.0.1, with the back end's waits in virtual time.

#include "lan_client/lane.hpp"
#include "lan_support.hpp"
#include "sim/lan/lane_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <regex>
#include <thread>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::LaneRequest;
using sim::lan::LaneServer;
using sim::lan::Reply;
using test::parse;
using testing::CallResult;

// extra is spliced in just before the closing brace of the object, so it must be empty or begin
// with a comma, as in ,"id":"abc". Doubled braces are fmt's way of writing a single one.
Value args_for(std::uint16_t port, std::string extra = "") {
    return parse(fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}","command":"get_status"{}}})", port,
                             test::kKeyB64, extra));
}

/// A TCP port on 127.0.0.1 that is bound but not listening: connecting to it
/// is refused for as long as the object lives.
class RefusingPort {
public:
    // The socket is bound but listen is never called, so the kernel answers a connect with a
    // reset. Holding the descriptor keeps the port from being handed to another program during the
    // test.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves sin_port at 0, which makes bind choose a free port.
        // getsockname then reads back the one chosen.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

using qorvi::testing::eventually;

class SendCommandTest : public ::testing::Test {
protected:
    // Starts the call and hands finish both the future and the clock, since a call can be sitting
    // in a virtual wait that ends only when the clock moves. Tests that must look at a call in
    // flight use call_async themselves.
    CallResult call(Value args) {
        auto f = backend.call_async("lan_send_command", std::move(args));
        return test::finish(f, clock);
    }
    /// The calls waiting for the lane to the controller.
    std::size_t lane_waiters() const { return lane_lock(endpoint_text("127.0.0.1", lane.port()))->waiting(); }

    // Members are destroyed in reverse order, so the clock is there before the back end starts and
    // outlives it. The same order is kept where a test builds its own pair.
    testing::VirtualClock clock;
    testing::Backend backend;
    LaneServer lane{test::sim_key()};
};

TEST_F(SendCommandTest, TheDeviceSeesTheSortedBodyWithTheRequestId) {
    // The 4 opening the third group is the UUID version, and 8, 9, a or b opening the fourth is
    // the variant. Only lower-case hex passes.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // An id that is absent, null or empty gets a generated one, while args that are absent or null
    // become an empty object. The last case sends volume, ch, Name and expects Name, ch, volume:
    // keys sort by byte value, so capitals come before small letters.
    const struct {
        const char* extra;
        const char* body_args;
        const char* id;  // null: a fresh UUID
    } cases[] = {
        {"", "{}", nullptr},
        {R"(,"args":null,"id":null)", "{}", nullptr},
        {R"(,"id":"")", "{}", nullptr},
        {R"(,"id":"req-7","args":{"volume":40,"ch":[1,2],"Name":"é"})", R"({"Name":"é","ch":[1,2],"volume":40})",
         "req-7"},
    };
    // Counts requests and connections together, since the lane lives through the whole loop and
    // its records pile up.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_TRUE(call(args_for(lane.port(), c.extra)).ok);
        // This must be an ASSERT: back() on an empty list would be undefined, so the test has to
        // stop here if the request did not arrive.
        ASSERT_EQ(lane.requests().size(), static_cast<std::size_t>(++n));
        const LaneRequest r = lane.requests().back();
        if (c.id) {
            EXPECT_EQ(r.id, c.id);
        } else {
            EXPECT_TRUE(std::regex_match(r.id, uuid_v4)) << r.id;
        }
        // The expected text is built with the id the lane reported, so a generated id is checked
        // in its place in the body as well. Comparing text rather than parsed values is what
        // checks key order and spacing.
        EXPECT_EQ(r.body, fmt::format(R"({{"args":{},"command":"get_status","id":"{}"}})", c.body_args, r.id));
        EXPECT_EQ(r.connection, n);  // a connection of its own each time
    }
}

TEST_F(SendCommandTest, AnswersTheWholeAcknowledgementWhateverItsStatus) {
    // A reply returned by the script replaces the lane's usual one. It repeats the request's id
    // and adds a field named extra, to show that nothing is filtered out on the way back.
    lane.set_script([](const LaneRequest& r) {
        return std::optional<Reply>(Reply::json(
            parse(R"({"id":")" + r.id + R"(","status":"busy","detail":"","data":{"x":[1,2]},"extra":true})")));
    });
    // Status busy still resolves: this command passes the acknowledgement on and leaves judging it
    // to the caller. The staged write differs, as it rejects when a step is answered with busy.
    const CallResult got = call(args_for(lane.port(), R"(,"id":"abc")"));
    EXPECT_EQ(got, CallResult::resolved(
                       parse(R"({"id":"abc","status":"busy","detail":"","data":{"x":[1,2]},"extra":true})")));
}

TEST_F(SendCommandTest, FailuresBeforeTheLaneTouchNoNetwork) {
    // Each case fails at a later check than the one before: base64 that does not decode, a key
    // that decodes to the wrong length, then a good key with a frame too large to send.
    const struct {
        std::string args;
        std::string want;
    } cases[] = {
        {fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"abc","command":"c"}})", lane.port()),
         "bad LAN key base64: Invalid padding"},
        {fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"AAAAAAAAAAAAAAAAAAAAAA==","command":"c"}})",
                     lane.port()),
         "LAN key must be exactly 32 bytes"},
        // {"args":{"p":"<pad>"},"command":"c","id":"<36>"}: 75 bytes and the
        // pad make the body, 26 more the frame: 65,536 does not fit the prefix.
        {fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}","command":"c","args":{{"p":"{}"}}}})",
                     lane.port(), test::kKeyB64, std::string(65'536 - 26 - 75, 'x')),
         "command frame exceeds 64 KiB length prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(call(parse(c.args)), CallResult::rejected(c.want));
    }
    // Checked after the loop, so it covers all the cases: none of them even opened a connection.
    EXPECT_EQ(lane.connections(), 0);
}

TEST_F(SendCommandTest, AFrameJustUnderTheLengthPrefixLimitGoesOut) {
    // The pad is 65,535 - 26 - 75 = 65,434 bytes, which gives a body of 65,509 and a frame of
    // 65,535, the largest number 16 bits hold. One more byte of pad is the case refused in the
    // test above.
    const std::string args =
        fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}","command":"c","args":{{"p":"{}"}}}})", lane.port(),
                    test::kKeyB64, std::string(65'535 - 26 - 75, 'x'));
    EXPECT_TRUE(call(parse(args)).ok);
    ASSERT_EQ(lane.requests().size(), 1u);
    EXPECT_EQ(lane.requests()[0].frame_size, 65'535u);
}

TEST_F(SendCommandTest, SilenceTimesOutAndFreesTheLaneAtOnce) {
    // Only the command named first goes unanswered. For others the script returns nullopt, which
    // leaves the lane to its usual reply, so the second call can succeed.
    lane.set_script([](const LaneRequest& r) {
        return r.command == "first" ? std::optional<Reply>(Reply::silence()) : std::nullopt;
    });
    qorvi::testing::LogCapture captured;
    Value first = args_for(lane.port());
    first["command"] = "first";
    auto a = backend.call_async("lan_send_command", first);
    // The first request must have reached the device before the second call starts, or the second
    // might take the lane first.
    ASSERT_TRUE(lane.wait_for_requests(1));
    auto b = backend.call_async("lan_send_command", args_for(lane.port()));
    // Without this wait, the count of one request below would also hold if the second call had
    // simply not got going yet.
    ASSERT_TRUE(eventually([&] { return lane_waiters() == 1; }));
    EXPECT_EQ(lane.requests().size(), 1u);  // the second waits for the lane
    // The clock may move only once the time-out is pending. Time advanced before that would not
    // count towards it.
    ASSERT_TRUE(clock.wait_due_in(std::chrono::seconds(10)));

    // 9,990 of the 10,000 ms pass here, so 10 must be left. Finishing the call then runs the clock
    // over the remainder.
    clock.advance(std::chrono::milliseconds(9'990));
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(10)) << "the limit runs from the request";
    EXPECT_FALSE(test::ready(a));
    EXPECT_EQ(test::finish(a, clock),
              CallResult::rejected(fmt::format("TCP :{} timed out after 10000 ms", lane.port())));
    // No pause after a time-out: the second request reaches the device
    // without the virtual clock moving on.
    EXPECT_TRUE(lane.wait_for_requests(2));
    const std::string err = captured.take_err();
    EXPECT_THAT(
        err, ::testing::HasSubstr(fmt::format("[lan] 127.0.0.1:{} 'first' timed out after 10000 ms\n", lane.port())));
    // The second call was answered normally, so it still has its own pause to run through, which
    // is why finish needs the clock.
    EXPECT_TRUE(test::finish(b, clock).ok);
}

TEST_F(SendCommandTest, ARefusedConnectionFailsAfterThePause) {
    RefusingPort refusing;
    qorvi::testing::LogCapture captured;
    // Started without finishing, because the test looks at the pause while the call is still
    // inside it.
    auto f = backend.call_async("lan_send_command", args_for(refusing.port()));
    ASSERT_TRUE(clock.wait_due_in(std::chrono::milliseconds(200)));  // the refusal came; the pause began
    EXPECT_FALSE(test::ready(f));
    // Stops part of the way through, 150 of 200 ms, to show that the refusal is held back and not
    // reported as soon as it is known.
    clock.advance(std::chrono::milliseconds(150));
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(50));
    EXPECT_FALSE(test::ready(f));  // at least 200 ms pass before the answer
    // {"args":{},"command":"get_status","id":"<36>"} is 78 bytes; the frame 104.
    EXPECT_EQ(test::finish(f, clock),
              CallResult::rejected(
                  fmt::format("TCP :{} error: connection refused (os error 111) (sending 104 B)", refusing.port())));
    // The log and the answer describe the same failure in different words: the log puts the frame
    // size before the cause, the answer puts it after.
    EXPECT_THAT(captured.take_err(),
                ::testing::HasSubstr(fmt::format("[lan] 127.0.0.1:{} 'get_status' (104 B frame) failed: connection "
                                                 "refused (os error 111)\n",
                                                 refusing.port())));
}

TEST_F(SendCommandTest, AReplyUnderAnotherKeyIsLoggedOkThenRefused) {
    // The reply is a well-formed frame sealed under a key the caller does not have, so it arrives
    // whole and fails only when it is opened.
    lane.set_script([](const LaneRequest&) {
        return std::optional<Reply>(
            Reply::sealed_with(sim::lan::other_key(test::sim_key()), parse(R"({"status":"ok"})")));
    });
    qorvi::testing::LogCapture captured;
    EXPECT_EQ(call(args_for(lane.port())), CallResult::rejected("AES-GCM auth failed — frame dropped"));
    // The ok line reports that a reply arrived and is written even though opening it fails
    // afterwards. Its size is that of the sealed frame: 15 bytes of {"status":"ok"} and 26 more
    // make 41.
    EXPECT_THAT(captured.take_out(),
                ::testing::HasSubstr(fmt::format("[lan] 127.0.0.1:{} 'get_status' ok (41 B ack)\n", lane.port())));
}

TEST_F(SendCommandTest, AnEarlyCloseOrResetCarriesTheWordsTheInterfaceMatches) {
    // A stream that ends before any reply and one that ends after the length give the same cause,
    // so the caller cannot tell them apart. A reset keeps its own text. These strings are matched
    // elsewhere, so changing one changes behaviour.
    const struct {
        Reply reply;
        const char* cause;
    } cases[] = {
        {Reply::close(), "early eof"},
        {Reply::close_after_length(), "early eof"},
        {Reply::reset(), "connection reset by peer (os error 104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // Capturing c by reference is sound because the call below finishes within the same turn,
        // and the next turn installs a new script before it calls.
        lane.set_script([&](const LaneRequest&) { return std::optional<Reply>(c.reply); });
        EXPECT_EQ(call(args_for(lane.port())),
                  CallResult::rejected(fmt::format("TCP :{} error: {} (sending 104 B)", lane.port(), c.cause)));
    }
}

TEST_F(SendCommandTest, OneEndpointIsServedOneRequestAtATimeTwoEndpointsAtOnce) {
    LaneServer other{test::sim_key()};
    // Holds back the lane's answer in real time, independently of the virtual clock, so the test
    // decides when the first request is done.
    std::latch release(1);
    lane.set_script([&](const LaneRequest& r) {
        if (r.command == "held") release.wait();
        return std::nullopt;
    });
    Value held = args_for(lane.port());
    held["command"] = "held";
    auto a = backend.call_async("lan_send_command", held);
    // Fixes who owns the lane: the held request is at the device before the other two calls start.
    ASSERT_TRUE(lane.wait_for_requests(1));
    auto b = backend.call_async("lan_send_command", args_for(lane.port()));
    auto c = backend.call_async("lan_send_command", args_for(other.port()));
    // The other endpoint is not held up; the same endpoint is.
    EXPECT_TRUE(other.wait_for_requests(1));
    EXPECT_TRUE(test::finish(c, clock).ok);
    // A whole call to the other endpoint has finished by now, yet the second call to this one has
    // still not reached the device.
    EXPECT_EQ(lane.requests().size(), 1u);

    release.count_down();
    ASSERT_TRUE(lane.wait_for_replies(1));
    // The reply is out, and the pause of 200 ms that follows it is pending. The clock is not moved
    // yet, so the next two checks look at the lane inside that pause.
    ASSERT_TRUE(clock.wait_due_in(std::chrono::milliseconds(200)));
    EXPECT_EQ(lane_waiters(), 1u);
    EXPECT_EQ(lane.requests().size(), 1u);  // the first still holds the lane through its pause
    EXPECT_TRUE(test::finish(a, clock).ok);
    EXPECT_TRUE(test::finish(b, clock).ok);
    EXPECT_EQ(lane.commands(), (std::vector<std::string>{"held", "get_status"}));
}

TEST(SendCommandDefaults, WithoutTcpPortTheCallGoesTo5886) {
    // Held by pointer because construction may throw inside the try block while the lane must live
    // until the end of the test.
    std::unique_ptr<LaneServer> lane;
    try {
        lane = std::make_unique<LaneServer>(test::sim_key(), "127.0.0.4", 5886);
    } catch (const std::exception&) {
        GTEST_SKIP() << "127.0.0.4:5886 is taken on this machine";
    }
    testing::VirtualClock clock;
    testing::Backend backend;
    // tcpPort is given as an explicit null, which must count the same as leaving it out.
    auto f = backend.call_async(
        "lan_send_command",
        parse(fmt::format(R"({{"ip":"127.0.0.4","keyB64":"{}","command":"ping","tcpPort":null}})", test::kKeyB64)));
    EXPECT_TRUE(test::finish(f, clock).ok);
    EXPECT_EQ(lane->commands(), (std::vector<std::string>{"ping"}));
    EXPECT_TRUE(lane_lock("127.0.0.4:5886")->try_lock());  // the lane of that text, free again
}

}  // namespace
}  // namespace qorvi::lan_client
