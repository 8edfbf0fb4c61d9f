// wait_for_cloud_auth_callback: the one redirect on 127.0.0.1, read once,
// answered with the page and split into path and query; its deadline in
// virtual time; the port already taken; a browser that goes early.

#include "sim/media/device_client.hpp"
#include "support/backend.hpp"
#include "support/free_port.hpp"
#include "support/harness_process.hpp"
#include "support/virtual_clock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qorvi::cloud {
namespace {

using core::Value;
using sim::media::RawConnection;
using testing::Backend;
using testing::CallResult;
using testing::VirtualClock;
using namespace std::chrono_literals;

// The browser's answer, byte for byte: the 123-byte page behind its head.
const std::string kPage =
    "<html><body><h2>Qorvi sign-in complete.</h2><p>You can close this tab and return to Qorvi Duzuzoz "
    "Urarud.</p></body></html>";
// Built from kPage, which must stay defined above it, since objects in one source file are
// initialized in order of definition. The length of 123 is written by hand, and the test on the
// size of kPage keeps the two in step.
const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 123\r\nConnection: close\r\n\r\n" +
    kPage;

// The port is a 16-bit parameter, so this helper can't express a port that is out of range; the
// test for that builds its arguments by hand.
Value args(std::uint16_t port, std::uint64_t timeout_ms) {
    Value a = Value::object();
    a["port"] = port;
    a["timeoutMs"] = timeout_ms;
    return a;
}

// Both members are set in every expected answer: a request without a query gives an empty string
// and not a missing member.
CallResult target(const char* path, const char* query) {
    Value v = Value::object();
    v["path"] = path;
    v["query"] = query;
    return CallResult::resolved(v);
}

const CallResult kInvalid = CallResult::rejected("Invalid callback request received.");
const CallResult kTimedOut = CallResult::rejected("Timed out waiting for cloud auth callback.");

// Members are constructed in the order they are declared and destroyed in reverse, so the virtual
// clock exists before the back end starts and outlives it. Reordering them would change that.
class AuthCallbackTest : public ::testing::Test {
protected:
    VirtualClock clock;
    Backend backend;
    // Held for the whole test: a case that has the back end listen on it
    // several times in a row finds it free each time, whatever else runs.
    testing::HeldLoopbackPort held_port;
    // Initialized from held_port, so it has to stay declared after it.
    std::uint16_t port = held_port.port();

    /// Starts the call and waits until its listener is bound (its deadline armed).
    std::future<CallResult> start(std::uint64_t timeout_ms = 300000) {
        auto answer = backend.call_async("wait_for_cloud_auth_callback", args(port, timeout_ms));
        // Without this wait a test could connect before the port listens, or advance the clock
        // before the deadline is set, and the wait would then start from the later time. It suits
        // only calls that arm a deadline.
        clock.wait_armed(1);
        return answer;
    }
    // Waits in real time, so a call that never answers becomes a test failure and does not block
    // the run in f.get(). A future gives its value once, so each answer can be fetched only once.
    static CallResult get(std::future<CallResult>& f) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the wait for the callback was not answered within 60 s of real time";
            return CallResult{};
        }
        return f.get();
    }
};

TEST(AuthCallbackPage, IsTheFixedPage) { EXPECT_EQ(kPage.size(), 123u); }

// Each row is one connection to a new listener on the same port. The target is the second word of
// the first line, split at its first question mark, so "/a?b?c" gives "/a" and "b?c". Words may be
// separated by several blanks or by Unicode white space, percent escapes stay as sent, and each
// invalid byte in the sample becomes U+FFFD. Only an exact upper-case GET with a target is
// accepted.
TEST_F(AuthCallbackTest, FirstConnectionIsReadOnceAndAnswered) {
    const struct {
        const char* name;
        std::string sent;
        CallResult want;
    } cases[] = {
        {"query", "GET /auth/callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         target("/auth/callback", "code=abc&state=xyz")},
        {"no query", "GET /auth/callback HTTP/1.1\r\n\r\n", target("/auth/callback", "")},
        {"second ? stays", "GET /a?b?c HTTP/1.1\r\n\r\n", target("/a", "b?c")},
        {"empty path", "GET ?x HTTP/1.1\r\n\r\n", target("", "x")},
        {"two spaces", "GET  /auth/callback?code=1 HTTP/1.1\r\n\r\n", target("/auth/callback", "code=1")},
        {"unicode white space", "GET \u3000/x\u00a0HTTP/1.1\r\n\r\n", target("/x", "")},
        {"percent escape kept",
         "GET /auth/callback?error=access_denied&error_description=User%20cancelled HTTP/1.1\r\n",
         target("/auth/callback", "error=access_denied&error_description=User%20cancelled")},
        {"favicon first", "GET /favicon.ico HTTP/1.1\r\n\r\n", target("/favicon.ico", "")},
        {"no line feed", "GET /only", target("/only", "")},
        {"invalid UTF-8", "GET /caf\xff?q=\xc3 HTTP/1.1\r\n\r\n", target("/caf\uFFFD", "q=\uFFFD")},
        {"POST", "POST /auth/callback?code=abc HTTP/1.1\r\n\r\n", kInvalid},
        {"lower-case get", "get /auth/callback?code=abc HTTP/1.1\r\n\r\n", kInvalid},
        {"GET alone", "GET\r\n\r\n", kInvalid},
        {"GET and blanks", "GET \t  \r\n\r\n", kInvalid},
        {"leading line feed", "\nGET /auth/callback HTTP/1.1\r\n", kInvalid},
        {"nothing sent", "", kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = start();
        RawConnection browser("127.0.0.1", port);
        ASSERT_TRUE(browser.ok());
        browser.send(c.sent);
        // Ends the sending side while the reading side stays open for the answer. The rows without
        // a line feed, such as "GET /only" and the empty one, need this end to show that nothing
        // more will come.
        browser.shut_write();
        const std::string received = browser.read_to_end();
        EXPECT_EQ(get(answer), c.want);
        // The page only for a request that was taken; nothing otherwise.
        EXPECT_EQ(received, c.want.ok ? kAnswer : "");
        // Every outcome closes the listener before the answer.
        EXPECT_TRUE(sim::media::refuses_connections("127.0.0.1", port));
    }
}

// The request is longer than the limit, so the cut falls inside the path and the rest of the line
// is never seen. "GET /" takes 5 of the 4096 bytes, which leaves 4091 of the 6000 letters.
TEST_F(AuthCallbackTest, OnlyTheFirst4096BytesAreRead) {
    auto answer = start();
    RawConnection browser("127.0.0.1", port);
    browser.send("GET /" + std::string(6000, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser.read_to_end(), kAnswer);
    const CallResult got = get(answer);
    ASSERT_TRUE(got.ok) << got;
    EXPECT_EQ((*got.ok)["path"], "/" + std::string(4091, 'a'));
}

TEST_F(AuthCallbackTest, WaitsTheLargerOfTimeoutAndOneSecondFromTheBind) {
    // The wait is the larger of the argument and 1000 ms: 0 and 999 are raised to 1000, while 1001
    // is kept.
    const struct {
        std::uint64_t timeout_ms;
        std::chrono::milliseconds waits;
    } cases[] = {{0, 1000ms}, {999, 1000ms}, {1000, 1000ms}, {1001, 1001ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        auto answer = start(c.timeout_ms);
        // Stops one millisecond short, where the call must be unanswered with its one deadline
        // still armed; the next millisecond must end it.
        clock.advance(c.waits - 1ms);
        EXPECT_FALSE(testing::ready(answer));
        EXPECT_EQ(clock.armed(), 1u);
        clock.advance(1ms);
        EXPECT_EQ(get(answer), kTimedOut);
        EXPECT_TRUE(sim::media::refuses_connections("127.0.0.1", port));
    }
}

TEST_F(AuthCallbackTest, AConnectionThatSendsNothingEndsAtTheSameDeadline) {
    auto answer = start(5000);
    // The browser neither sends nor closes its sending side, so the deadline is the only thing
    // that can end the read.
    RawConnection browser("127.0.0.1", port);
    ASSERT_TRUE(browser.ok());
    // The read waits on the deadline that the accept had.
    clock.wait_armed(1);
    clock.advance(5000ms);
    EXPECT_EQ(get(answer), kTimedOut);
    // A connection that times out is closed without the page, which is sent only for an accepted
    // request.
    EXPECT_EQ(browser.read_to_end(), "");
}

TEST_F(AuthCallbackTest, AnEnormousTimeoutKeepsWaiting) {
    // The timeout is 2^64 - 1 ms, the largest the argument can hold. The fixture's start() can't
    // be used here because it waits for a deadline to be armed.
    auto answer = backend.call_async("wait_for_cloud_auth_callback", args(port, 18446744073709551615ull));
    // A wait without a deadline arms nothing: find the listener by connecting.
    std::optional<RawConnection> browser;
    // Tries at most 2000 times with 5 ms between refused attempts, about ten seconds in all, so a
    // listener that never comes up fails the test and does not hang it.
    for (int i = 0; i < 2000 && !(browser && browser->ok()); ++i) {
        browser.emplace("127.0.0.1", port);
        // The listener binds on its own task; until then a connect is refused.
        if (!browser->ok()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(browser->ok());
    // A hundred years pass on the virtual clock, and the call must still accept the request that
    // follows.
    clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(testing::ready(answer));
    browser->send("GET /auth/callback?code=late HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser->read_to_end(), kAnswer);
    EXPECT_EQ(get(answer), target("/auth/callback", "code=late"));
}

TEST_F(AuthCallbackTest, APortAlreadyTakenFailsAtOnce) {
    // Another program's listener on the port; it shares the port with the
    // fixture's hold the way the back end's listener does.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Needed for the bind to succeed beside the fixture's own hold on the port.
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening is what makes the port unavailable: on Linux, sockets with SO_REUSEADDR can share
    // a port only while none of them listens.
    ASSERT_EQ(::listen(held, 1), 0);
    EXPECT_EQ(backend.call("wait_for_cloud_auth_callback", args(port, 300000)),
              CallResult::rejected("Failed to open localhost callback listener: Address already in use (os error 98)"));
    // The bind failed before any deadline was set, so no timer is left behind.
    EXPECT_EQ(clock.armed(), 0u);
    ::close(held);
}

TEST_F(AuthCallbackTest, ASecondCallOnAListeningPortIsRefused) {
    // start() returns only once the first listener is bound, so it is certain which of the two
    // calls is refused.
    auto first = start();
    EXPECT_EQ(backend.call("wait_for_cloud_auth_callback", args(port, 300000)),
              CallResult::rejected("Failed to open localhost callback listener: Address already in use (os error 98)"));
    // Ends the first call by its own deadline, which also shows that the refused second call did
    // not disturb it.
    clock.advance(300000ms);
    EXPECT_EQ(get(first), kTimedOut);
}

TEST_F(AuthCallbackTest, ABrowserThatClosesBeforeTheAnswerStillGivesTheTarget) {
    auto answer = start();
    {
        RawConnection browser("127.0.0.1", port);
        // The browser is destroyed at the end of this block without reading the answer. The
        // request has been sent by then, so the target must be returned even if the page can't be
        // delivered.
        browser.send("GET /auth/callback?code=abc&state=xyz HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(get(answer), target("/auth/callback", "code=abc&state=xyz"));
}

TEST_F(AuthCallbackTest, ASignInSoonAfterTheLastOneBindsAgain) {
    // The last connection's socket may still be in TIME_WAIT on the port.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = start();
        RawConnection browser("127.0.0.1", port);
        browser.send("GET /auth/callback?code=abc HTTP/1.1\r\n\r\n");
        // Reading to the end means that the back end closes first, and the side that closes first
        // is the one whose port goes into TIME_WAIT. The second round then has to bind in spite of
        // it.
        EXPECT_EQ(browser.read_to_end(), kAnswer);
        EXPECT_EQ(get(answer), target("/auth/callback", "code=abc"));
    }
}

TEST_F(AuthCallbackTest, ArgumentsOutOfRangeAreRejectedBeforeAnyWork) {
    Value too_big = Value::object();
    // 70000 does not fit in 16 bits, whose largest value is 65535. Passed through args() it would
    // wrap to 4464, a valid port, and the check would not be reached.
    too_big["port"] = 70000;
    too_big["timeoutMs"] = 1000;
    const CallResult got = backend.call("wait_for_cloud_auth_callback", too_big);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err->find("expected u16"), std::string::npos) << *got.err;
    EXPECT_EQ(clock.armed(), 0u);
}

TEST(AuthCallbackHarness, TheCommandAnswersThroughTheHarness) {
    const testing::HeldLoopbackPort held;
    const auto port = held.port();
    // The timeout of 0 is raised to one second, which passes on the harness's virtual clock, so
    // the command ends by its timeout without a browser.
    const auto run = testing::run_harness(
        {testing::harness_call(1, "wait_for_cloud_auth_callback", core::compact(args(port, 0)))}, {"--virtual-time"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1)["err"], "Timed out waiting for cloud auth callback.");
}

}  // namespace
}  // namespace qorvi::cloud
