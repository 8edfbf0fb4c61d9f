#include "platform/http/client.hpp"

#include "sim/cloud/server.hpp"
#include "support/cloud_env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qorvi::http {
namespace {

using sim::cloud::Reply;
using sim::cloud::Server;
using ::testing::ElementsAre;
using ::testing::Pair;

/// What one exchange gave: the status and body, or the failure text.
struct Outcome {
    // Stays 0 when send() itself fails, so a test can tell a failure before the head (0 and an
    // error) from one in the body (a real status and an error).
    int status = 0;
    std::string body;
    std::string error;
};

// Takes its arguments by value because a coroutine's frame outlives the expression that started
// it: callers pass temporaries, and references to those would dangle after the first suspension. A
// failure is turned into text in the Outcome rather than thrown, so the tests can compare exact
// messages.
asio::awaitable<Outcome> exchange(Trust trust, Request request, bool read_body = true) {
    auto response = co_await send(trust, std::move(request));
    if (!response) co_return Outcome{0, {}, response.error()};
    Outcome out{response->status(), {}, {}};
    // With read_body false the response is dropped with its body unread, and the Outcome holds the
    // status alone.
    if (read_body) {
        auto body = co_await response->read_body();
        if (body) {
            out.body = *body;
        } else {
            // The status set above is kept: a body that breaks off after a 200 gives status 200
            // together with an error.
            out.error = body.error();
        }
    }
    co_return out;
}

// GoogleTest builds a new fixture for each test, so changes to `trust` and routes on `server`
// don't carry over. Environment variables belong to the whole process and do carry over, which is
// why the proxy settings are cleared both before and after. Members are destroyed in reverse
// order, so the server goes before the runtime.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { qorvi::testing::clear_proxy_environment(); }
    void TearDown() override { qorvi::testing::clear_proxy_environment(); }

    Outcome call(Request request, bool read_body = true) {
        // Blocks the test thread until the coroutine has its result. `trust` is copied into the
        // coroutine here, so a test may change the member between two calls and the next call uses
        // the new value.
        return qorvi::testing::run(rt, exchange(trust, std::move(request), read_body));
    }

    runtime::Runtime rt{2, 1};
    Trust trust{.ca_bundle = "/etc/ssl/certs/ca-certificates.crt"};
    Server server;
};

TEST_F(ClientTest, SendsOnlyTheDefaultHeadersOnAConnectionOfItsOwn) {
    // The route holds the escaped form: the target must go out as written, with %20 neither
    // decoded nor escaped a second time.
    server.route("GET", "/plain?x=a%20b", Reply::json(200, R"({"a":1})"));
    auto got = call({.url = server.origin() + "/plain?x=a%20b"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"a":1})");
    // A large body: libcurl would otherwise ask for "Expect: 100-continue".
    const std::string big(2 * 1024 * 1024, 'x');
    server.route("POST", "/big", Reply::json(201, "{}"));
    got = call({.method = "POST",
                .url = server.origin() + "/big",
                .headers = {{"Content-Type", "application/json"}},
                .body = big});
    EXPECT_EQ(got.status, 201);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    EXPECT_EQ(seen[0].request_line, "GET /plain?x=a%20b HTTP/1.1");
    // ElementsAre demands this exact list in this order, so an added User-Agent or Accept-Encoding
    // would fail the test just as a missing Host would.
    EXPECT_THAT(seen[0].headers, ElementsAre(Pair("Host", host), Pair("Accept", "*/*")));
    EXPECT_EQ(seen[1].request_line, "POST /big HTTP/1.1");
    EXPECT_THAT(seen[1].headers,
                ElementsAre(Pair("Host", host), Pair("Accept", "*/*"), Pair("Content-Type", "application/json"),
                            Pair("Content-Length", std::to_string(big.size()))));
    EXPECT_EQ(seen[1].body, big);
    // Two calls to the same origin arrive on different connections, so nothing is kept alive from
    // one call for the next.
    EXPECT_NE(seen[0].connection, seen[1].connection);
}

// An empty POST still declares Content-Length: 0, while a DELETE without a body carries no length
// at all. Absence is checked with count(), which tells a header that was not sent from one sent
// with an empty value.
TEST_F(ClientTest, PostAndPutWithoutABodySendAnEmptyOneOfLengthZero) {
    server.route("POST", "/p", Reply::json(200, "{}"));
    server.route("DELETE", "/d", Reply::json(200, "{}"));
    call({.method = "POST", .url = server.origin() + "/p"});
    call({.method = "DELETE", .url = server.origin() + "/d"});
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[0].count("Content-Type"), 0u);
    EXPECT_EQ(seen[1].request_line, fmt::format("DELETE /d HTTP/1.1"));
    EXPECT_EQ(seen[1].count("Content-Length"), 0u);
}

// Each request here has to be refused before anything is dialled. The NUL case builds its string
// with an explicit length of 3, since a plain literal would end at the NUL and leave the harmless
// value "a". The ftp case points at the live server's port, so a client that dialled it regardless
// of the scheme would show up in the connection count.
TEST_F(ClientTest, UnbuildableRequestsSendNothing) {
    const struct {
        const char* what;
        Request request;
    } cases[] = {
        {"line feed in a token",
         {.url = server.origin() + "/t", .headers = {{"Authorization", "Bearer abc\nX-Injected: 1"}}}},
        {"carriage return", {.url = server.origin() + "/t", .headers = {{"Authorization", "Bearer a\rb"}}}},
        {"NUL", {.url = server.origin() + "/t", .headers = {{"Authorization", std::string("a\0b", 3)}}}},
        {"other scheme", {.url = fmt::format("ftp://127.0.0.1:{}/t", server.port())}},
        {"file scheme", {.url = "file:///etc/hostname"}},
        {"no address", {.url = "not a url"}},
        {"no host", {.url = "http://"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(c.request).error, "builder error");
    }
    EXPECT_TRUE(server.requests().empty());
    // Stricter than the check on requests: a connection that was opened and then dropped without a
    // request would show only here.
    EXPECT_EQ(server.connections(), 0);
}

// The counterpart of the refused values above: a tab is a control byte that HTTP permits inside a
// field value, and the bytes C3 and BC lie above 0x7F. Both must arrive unchanged, not escaped or
// stripped.
TEST_F(ClientTest, TabsAndBytesAboveAsciiAreFineInAHeaderValue) {
    server.route("GET", "/t", Reply::json(200, "{}"));
    EXPECT_EQ(call({.url = server.origin() + "/t", .headers = {{"Authorization", "Bearer a\tb\xc3\xbc"}}}).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer a\tb\xc3\xbc");
}

// Two failures at different points, a connect that fails and a server that gives no answer, end in
// the same message. The URL in it is the full one, query included.
TEST_F(ClientTest, TransportFailuresNameTheRequestUrl) {
    const auto port = qorvi::testing::refused_port();
    EXPECT_EQ(call({.url = fmt::format("http://127.0.0.1:{}/x?y=1", port)}).error,
              fmt::format("error sending request for url (http://127.0.0.1:{}/x?y=1)", port));

    server.route("GET", "/gone", Reply{.fault = Reply::Fault::no_answer});
    EXPECT_EQ(call({.url = server.origin() + "/gone"}).error,
              fmt::format("error sending request for url ({}/gone)", server.origin()));
}

// The head has arrived by the time the body falls short, so send() succeeds and the failure comes
// from read_body(). That is why the status is 200 and the error speaks of decoding, not of
// sending.
TEST_F(ClientTest, ABodyShorterThanItsLengthIsADecodeError) {
    server.route("GET", "/short", Reply{.body = R"({"a":)", .fault = Reply::Fault::short_body});
    auto got = call({.url = server.origin() + "/short"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.error, "error decoding response body");
}

TEST_F(ClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    // Builds a chain in which /r/0 to /r/10 each redirect to the next number and /r/11 answers.
    // Even numbers use 307 and odd ones 302, so the count has to run across both kinds.
    for (int i = 0; i < 11; ++i) {
        server.route("GET", fmt::format("/r/{}", i), Reply::redirect(i % 2 ? 302 : 307, fmt::format("/r/{}", i + 1)));
    }
    server.route("GET", "/r/11", Reply::json(200, R"("end")"));
    // From /r/1 the chain has ten redirects, /r/1 to /r/10, and then the answer at /r/11: eleven
    // requests in all.
    auto ten = call({.url = server.origin() + "/r/1"});
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body, R"("end")");
    EXPECT_EQ(server.requests().size(), 11u);

    // From /r/0 there are eleven redirects. The one that /r/10 answers with is the eleventh and is
    // refused, so the message names /r/10, the last URL asked, and not the /r/11 it pointed to.
    EXPECT_EQ(call({.url = server.origin() + "/r/0"}).error,
              fmt::format("error following redirect for url ({}/r/10)", server.origin()));
    // Eleven more requests, /r/0 to /r/10. A 23rd would mean that the refused redirect had been
    // followed after all.
    EXPECT_EQ(server.requests().size(), 22u);
}

// After 301, 302 and 303 a POST becomes a GET and loses its body, and the Content-Type that
// described the body must go with it. After 307 and 308 the method, the body and its type are all
// sent again.
TEST_F(ClientTest, RedirectMethodRules) {
    const struct {
        int status;
        const char* want_method;
        bool keeps_body;
    } cases[] = {
        {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A server for each case keeps the indices simple: seen[0] is the POST to /from and
        // seen[1] the followed request.
        Server s;
        s.route("POST", "/from", Reply::redirect(c.status, "/to"));
        s.route(c.want_method, "/to", Reply::json(200, "{}"));
        auto got = qorvi::testing::run(rt, exchange(trust, {.method = "POST",
                                                            .url = s.origin() + "/from",
                                                            .headers = {{"Content-Type", "application/json"}},
                                                            .body = R"({"k":1})"}));
        EXPECT_EQ(got.status, 200);
        auto seen = s.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, c.want_method);
        EXPECT_EQ(seen[1].body, c.keeps_body ? R"({"k":1})" : "");
        EXPECT_EQ(seen[1].count("Content-Type"), c.keeps_body ? 1u : 0u);
    }
}

// A 300 offers a choice, so it is handed to the caller as an ordinary answer even though it
// carries a Location. The single request shows that /elsewhere was not tried.
TEST_F(ClientTest, MultipleChoicesIsNeverFollowed) {
    server.route("GET", "/choose", Reply::redirect(300, "/elsewhere"));
    EXPECT_EQ(call({.url = server.origin() + "/choose"}).status, 300);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The path is /here, then /away on the same origin, then /landing on the other server. The first
// hop must keep the token and the second must drop it, so the decision has to be made anew at each
// hop.
TEST_F(ClientTest, TheTokenStaysWithTheOriginItWasMeantFor) {
    Server other(Server::Options{.address = "127.0.0.2"});
    other.route("GET", "/landing", Reply::json(200, "{}"));
    server.route("GET", "/away", Reply::redirect(302, other.origin() + "/landing"));
    server.route("GET", "/here", Reply::redirect(307, "/away"));
    auto got = call({.url = server.origin() + "/here", .headers = {{"Authorization", "Bearer secret"}}});
    EXPECT_EQ(got.status, 200);
    auto first = server.requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(first[1].header("Authorization"), "Bearer secret");  // same origin: kept
    auto second = other.requests();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].count("Authorization"), 0u);
}

// An origin is scheme, host and port together, and the cases below cross it in different ways.
// Each is tried with both credentials, while an ordinary header must survive the same redirect.
TEST_F(ClientTest, NoCredentialFollowsARedirectThatLeavesTheOrigin) {
    const auto ca = sim::cloud::TestCa::make();
    qorvi::testing::TempDir dir;
    const auto ca_file = dir.path() / "ca.pem";
    ca.write_ca(ca_file);
    trust.extra_ca = ca_file;
    // The options hold a pointer to `ca`, so `ca` is declared first and outlives the server.
    Server tls(Server::Options{.tls = &ca});
    Server other_port;
    server.route("GET", "/landing", Reply::json(200, "{}"));
    other_port.route("GET", "/landing", Reply::json(200, "{}"));
    // Reaches the same server on the same port under another host name. The client has to compare
    // the names: that both lead to one machine does not make them one origin.
    const std::string same_port_by_name = fmt::format("http://localhost:{}", server.port());

    const struct {
        const char* name;
        Server& first;
        std::string to;  // the origin the first server sends the client to
        Server& second;  // the server that gets the followed request
    } cases[] = {
        {"another host, same port", server, same_port_by_name, server},
        {"another port, same host", server, other_port.origin(), other_port},
        {"https to http", tls, server.origin(), server},
    };
    // One standard header and one vendor-style header, so a client that strips just Authorization
    // would fail the second row.
    const std::pair<const char*, const char*> credentials[] = {
        {"Authorization", "Bearer secret"},
        {"xi-api-key", "sk-secret"},
    };
    for (const auto& c : cases) {
        for (const auto& [header, value] : credentials) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, header));
            // The route for /away is set again in each pass because the target differs: the first
            // two cases both start at `server` but lead to different origins.
            c.first.route("GET", "/away", Reply::redirect(307, c.to + "/landing"));
            // The servers are reused, so requests from earlier passes are still in the record. In
            // the first case one server plays both parts and gains two requests, /away and
            // /landing; in the others the second server gains one. Hence the check below is for
            // more than before, not for an exact number.
            const auto seen_before = c.second.requests().size();
            auto got = call({.url = c.first.origin() + "/away", .headers = {{header, value}, {"X-Other", "kept"}}});
            EXPECT_EQ(got.status, 200) << got.error;
            const auto seen = c.second.requests();
            ASSERT_GT(seen.size(), seen_before);
            // The followed request is the last to arrive in every case, also where the same server
            // saw /away just before it.
            const auto& followed = seen.back();
            EXPECT_EQ(followed.target, "/landing");
            EXPECT_EQ(followed.count(header), 0u);
            EXPECT_EQ(followed.header("X-Other"), "kept");
        }
    }
}

// A redirect target has to pass the same scheme rule as a URL given by the caller, and fails with
// the same text. Otherwise a server could point the client at a local file.
TEST_F(ClientTest, ARedirectToAnotherSchemeIsABuilderError) {
    server.route("GET", "/file", Reply::redirect(302, "file:///etc/hostname"));
    server.route("GET", "/ftp", Reply::redirect(301, "ftp://127.0.0.1/x"));
    EXPECT_EQ(call({.url = server.origin() + "/file"}).error, "builder error");
    EXPECT_EQ(call({.url = server.origin() + "/ftp"}).error, "builder error");
    // One request per call: the redirect answers were fetched, and nothing followed them.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, UpperCaseHttpProxyIsHonoured) {
    // The stand-in takes the proxy's part: the request names the target in
    // absolute form, and the target address itself is never dialled.
    Server proxy;
    proxy.route("GET", "http://127.0.0.9:9/through", Reply::json(200, R"("proxied")"));
    ::setenv("HTTP_PROXY", proxy.origin().c_str(), 1);
    auto got = call({.url = "http://127.0.0.9:9/through"});
    EXPECT_EQ(got.body, R"("proxied")");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].request_line, "GET http://127.0.0.9:9/through HTTP/1.1");

    ::setenv("NO_PROXY", "127.0.0.9", 1);
    EXPECT_THAT(call({.url = "http://127.0.0.9:9/through"}).error, ::testing::StartsWith("error sending request"));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// The same server and URL are tried twice, with the added CA as the one difference, so the second
// success can be put down to that CA.
TEST_F(ClientTest, TlsIsTrustedOnlyWithTheAddedCa) {
    const auto ca = sim::cloud::TestCa::make();
    qorvi::testing::TempDir dir;
    const auto ca_file = dir.path() / "ca.pem";
    ca.write_ca(ca_file);
    Server tls(Server::Options{.tls = &ca});
    tls.route("GET", "/secure", Reply::json(200, R"("tls")"));

    EXPECT_EQ(call({.url = tls.origin() + "/secure"}).error,
              fmt::format("error sending request for url ({}/secure)", tls.origin()));
    // The handshake fails before any HTTP is sent, so the server has no request on record although
    // it was dialled.
    EXPECT_TRUE(tls.requests().empty());

    trust.extra_ca = ca_file;
    auto got = call({.url = tls.origin() + "/secure"});
    EXPECT_EQ(got.body, R"("tls")");
    ASSERT_EQ(tls.requests().size(), 1u);
}

TEST_F(ClientTest, EveryTlsCallMakesAFullHandshakeOfItsOwn) {
    // The stand-in issues session tickets: a client that kept one (or a
    // session) from an earlier call would resume it.
    const auto ca = sim::cloud::TestCa::make();
    qorvi::testing::TempDir dir;
    trust.extra_ca = dir.path() / "ca.pem";
    ca.write_ca(*trust.extra_ca);
    Server tls(Server::Options{.tls = &ca});
    tls.route("GET", "/t", Reply::json(200, "{}"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call({.url = tls.origin() + "/t"}).status, 200);
    const auto seen = tls.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(seen[i].resumed);
        // Connections are numbered from 1, so requests 0, 1 and 2 must have come on connections 1,
        // 2 and 3: one for each call, in order.
        EXPECT_EQ(seen[i].connection, static_cast<int>(i) + 1);
    }
}

/// Counts the opens of a file through inotify: the kernel's own record of
/// every open, whoever made it. The closes are watched too, only so that two
/// opens in a row are not merged into one event.
class OpenCounter {
public:
    // Non-blocking, because take() reads until the queue is empty; on a blocking descriptor its
    // last read would wait for an event that may never come.
    explicit OpenCounter(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The watch is tied to the file's inode, not to its name. Once another file is renamed
        // over the path, this counter goes on watching the old one, and a new counter is needed
        // for the new file.
        if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() {
        // Closing the inotify descriptor also removes its watch.
        if (fd_ >= 0) ::close(fd_);
    }
    // False when either the inotify instance or the watch could not be set up. Tests assert it
    // first, since take() would then return 0 and look like a file that nobody opened.
    bool watching() const { return watch_ >= 0; }
    /// Opens since the last count.
    int take() {
        int opens = 0;
        // Aligned for inotify_event because the records are read in place through a cast pointer.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // The usual way out is an empty queue, which a non-blocking read reports as -1. Other
            // read errors also end the count here.
            if (n <= 0) return opens;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens;
                // Records vary in length: a fixed part, then `len` bytes of name. For a watch on a
                // file itself the name is empty, so an open followed by a close takes two steps of
                // 16 bytes and counts as one open.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    int watch_ = -1;
};

/// Replaces a file the way a deployment does: a new file renamed over it.
void replace_file(const std::filesystem::path& path, const sim::cloud::TestCa& ca) {
    // The new file is written beside the old one because rename() replaces atomically only within
    // a filesystem. A reader finds either the old file or the whole new one, never half of it, and
    // the path ends up with a new inode.
    const auto next = path.string() + ".next";
    ca.write_ca(next);
    std::filesystem::rename(next, path);
}

// Four servers, each with its own reason to be accepted or refused, are tried under three states
// of the trust files. Only the first may ever pass in the table: the others have an unlisted
// self-signed certificate, an unknown issuer, or a trusted issuer but an address the certificate
// does not name.
TEST_F(ClientTest, TheSharedRootsTrustWhatTheirFilesSay) {
    const auto ca = sim::cloud::TestCa::make();
    const auto other_ca = sim::cloud::TestCa::make();
    const auto self_signed = sim::cloud::TestCa::make_self_signed();
    // The certificate names 127.0.0.1 and 127.0.0.2 only.
    Server good(Server::Options{.tls = &ca});
    Server own(Server::Options{.tls = &self_signed});
    Server unknown(Server::Options{.tls = &other_ca});
    Server wrong_host(Server::Options{.address = "127.0.0.3", .tls = &ca});
    const struct {
        const char* name;
        Server* server;
    } servers[] = {{"good", &good}, {"self-signed", &own}, {"unknown CA", &unknown}, {"wrong host", &wrong_host}};
    for (const auto& [name, server] : servers) server->route("GET", "/t", Reply::json(200, R"("tls")"));

    enum class Files { bundle_only, bundle_and_ca_file, ca_file_replaced };
    const struct {
        const char* name;
        Files files;
        // Read by index, so this order and that of `servers` must change together.
        bool accepted[4];  // in the order of `servers`
    } modes[] = {
        {"the bundle alone", Files::bundle_only, {false, false, false, false}},
        {"the bundle and the CA file", Files::bundle_and_ca_file, {true, false, false, false}},
        {"the CA file replaced between calls", Files::ca_file_replaced, {true, false, false, false}},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        qorvi::testing::TempDir dir;
        const auto ca_file = dir.path() / "ca.pem";
        // The fixture's trust is shared by all modes; without the reset a mode would start with
        // the CA path of the one before.
        trust.extra_ca.reset();
        if (mode.files == Files::bundle_and_ca_file) ca.write_ca(ca_file);
        if (mode.files == Files::ca_file_replaced) {
            // First the other CA is trusted, and its server accepted...
            other_ca.write_ca(ca_file);
            trust.extra_ca = ca_file;
            // The one call that `unknown` may answer in this test. It is the 1 in the count at the
            // end.
            EXPECT_EQ(call({.url = unknown.origin() + "/t"}).body, R"("tls")");
            // While the file names the other CA, our own server must be refused; its acceptance
            // later is then due to the replaced file.
            EXPECT_NE(call({.url = good.origin() + "/t"}).error, "");
            // ...then the file names ours instead, and the next call knows it.
            replace_file(ca_file, ca);
        }
        if (mode.files != Files::bundle_only) trust.extra_ca = ca_file;
        // Each twice: the second call is answered from the shared roots.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < std::size(servers); ++i) {
                SCOPED_TRACE(servers[i].name);
                const auto url = servers[i].server->origin() + "/t";
                auto got = call({.url = url});
                if (mode.accepted[i]) {
                    EXPECT_EQ(got.status, 200);
                    EXPECT_EQ(got.body, R"("tls")");
                } else {
                    EXPECT_EQ(got.error, fmt::format("error sending request for url ({})", url));
                }
            }
        }
    }
    // Refusals happen in the handshake, so these servers never get as far as a request, in any
    // mode or round.
    EXPECT_TRUE(own.requests().empty());
    EXPECT_TRUE(wrong_host.requests().empty());
    EXPECT_EQ(unknown.requests().size(), 1u);
}

TEST_F(ClientTest, TheRootsAreReadOnceForManyCallsAndAgainWhenTheirFileChanges) {
    const auto ca = sim::cloud::TestCa::make();
    qorvi::testing::TempDir dir;
    const auto bundle = dir.path() / "bundle.pem";
    const auto ca_file = dir.path() / "ca.pem";
    // A private copy of the bundle, because any other process that opened the system's file would
    // be counted too.
    std::filesystem::copy_file(trust.ca_bundle, bundle);
    ca.write_ca(ca_file);
    trust = Trust{.ca_bundle = bundle, .extra_ca = ca_file};
    Server tls(Server::Options{.tls = &ca});
    tls.route("GET", "/t", Reply::json(200, "{}"));

    // Set up after the copy and the write above, so the test's own opens of the two files are not
    // counted.
    OpenCounter bundle_opens(bundle), ca_opens(ca_file);
    ASSERT_TRUE(bundle_opens.watching() && ca_opens.watching());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call({.url = tls.origin() + "/t"}).status, 200);
    // Calls at the same moment share the one parse as well.
    std::vector<std::future<Outcome>> together;
    for (int i = 0; i < 4; ++i)
        together.push_back(qorvi::testing::start(rt, exchange(trust, {.url = tls.origin() + "/t"})));
    // Every call has to finish before the counts are taken; an open made later would slip into the
    // next count.
    for (auto& f : together) EXPECT_EQ(f.get().status, 200);
    // One open of each file for nine calls: five in a row and four started together.
    EXPECT_EQ(bundle_opens.take(), 1);
    EXPECT_EQ(ca_opens.take(), 1);

    // A new CA file is read once more, with the bundle; the old one never again.
    replace_file(ca_file, ca);
    // The old counter stays with the replaced inode, so the new file needs its own, placed after
    // the rename and before the next call.
    OpenCounter new_ca_opens(ca_file);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call({.url = tls.origin() + "/t"}).status, 200);
    EXPECT_EQ(new_ca_opens.take(), 1);
    // take() started this count afresh, so the 1 is a second read: a change in the CA file alone
    // causes the bundle to be read again with it.
    EXPECT_EQ(bundle_opens.take(), 1);
    EXPECT_EQ(ca_opens.take(), 0);
    // 5 in a row, 4 together and 3 after the replacement make 12, so each call did reach the
    // server.
    EXPECT_EQ(tls.requests().size(), 12u);
}

TEST_F(ClientTest, TwoRuntimesVerifyAtOnceAgainstRootsJustParsed) {
    // Two runtimes: two driver threads, whose handshakes verify against the
    // one shared store of these files at the same moment, each round's the
    // first against a store just parsed (a CA file of its own), for a
    // certificate the roots vouch for and two they do not.
    const auto ca = sim::cloud::TestCa::make();
    const auto other_ca = sim::cloud::TestCa::make();
    Server good(Server::Options{.tls = &ca});
    Server wrong_host(Server::Options{.address = "127.0.0.3", .tls = &ca});
    Server unknown(Server::Options{.tls = &other_ca});
    const struct {
        Server& server;
        bool accepted;
    } servers[] = {{good, true}, {wrong_host, false}, {unknown, false}};
    for (const auto& s : servers) s.server.route("GET", "/t", Reply::json(200, "{}"));
    runtime::Runtime other{2, 1};
    constexpr int kRounds = 30;
    constexpr int kCallsEach = 2;  // to each server, from each runtime
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round + 1);
        qorvi::testing::TempDir dir;
        const auto ca_file = dir.path() / "ca.pem";
        ca.write_ca(ca_file);
        // Placed after write_ca(), so the count at the end of the round holds just the opens made
        // by the client.
        OpenCounter opens(ca_file);
        ASSERT_TRUE(opens.watching());
        const Trust shared{.ca_bundle = trust.ca_bundle, .extra_ca = ca_file};
        // Each future is kept with the result expected of it, since the calls to the three servers
        // are interleaved.
        std::vector<std::pair<std::future<Outcome>, bool>> calls;
        for (int i = 0; i < kCallsEach; ++i) {
            for (const auto& s : servers) {
                for (runtime::Runtime* r : {&rt, &other}) {
                    // All calls of a round are started before the first is waited for. That is 2 x
                    // 3 x 2 = 12 a round, half of them on each runtime, and the overlap is the
                    // point of the test.
                    calls.emplace_back(qorvi::testing::start(*r, exchange(shared, {.url = s.server.origin() + "/t"})),
                                       s.accepted);
                }
            }
        }
        for (auto& [call, accepted] : calls) {
            ASSERT_EQ(call.wait_for(qorvi::testing::kRunLimit), std::future_status::ready);
            const auto got = call.get();
            if (accepted) {
                EXPECT_EQ(got.status, 200) << got.error;
            } else {
                EXPECT_THAT(got.error, ::testing::StartsWith("error sending request for url"));
            }
        }
        // One parse, shared by both runtimes' calls.
        EXPECT_EQ(opens.take(), 1);
    }
    // 30 rounds x 2 calls x 2 runtimes = 120 requests, all at the one server that the roots vouch
    // for.
    EXPECT_EQ(good.requests().size(), static_cast<std::size_t>(kRounds * kCallsEach * 2));
    EXPECT_TRUE(wrong_host.requests().empty());
    EXPECT_TRUE(unknown.requests().empty());
}

// The silence can begin at any stage: before the handshake, before the head or within the body.
// The same 30 s limit must end the call each time, with the same error.
TEST_F(ClientTest, ASilentServerEndsTheTransferAtTheIdleLimit) {
    qorvi::testing::VirtualClock clock;
    const auto ca = sim::cloud::TestCa::make();
    qorvi::testing::TempDir dir;
    ca.write_ca(dir.path() / "ca.pem");
    trust.extra_ca = dir.path() / "ca.pem";
    Server silent(Server::Options{.silent = true});
    Server silent_tls(Server::Options{.tls = &ca, .silent = true});
    server.route("GET", "/hang", Reply{.fault = Reply::Fault::hang});
    server.route("GET", "/stall", Reply{.body = "part of it", .fault = Reply::Fault::stall});
    // How far the server gets before it falls silent. This decides which sign the test waits for
    // before it moves the clock.
    enum class Silence { no_byte, no_head, mid_body };
    const struct {
        const char* name;
        Server& server;
        const char* target;
        Silence silence;
    } cases[] = {
        {"accepts and sends nothing", silent, "/x", Silence::no_byte},
        {"accepts and sends no handshake", silent_tls, "/x", Silence::no_byte},
        {"reads the request and answers nothing", server, "/hang", Silence::no_head},
        {"stops in the middle of the body", server, "/stall", Silence::mid_body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call starts, because `server` serves two of the cases and its counts
        // carry over.
        const int connections = c.server.connections();
        const std::size_t requests = c.server.requests().size();
        // Set once send() has succeeded, so the test knows that the head is through and the rest
        // of the wait concerns the body. In the other cases it is never set and nobody waits for
        // it.
        std::promise<int> head;
        auto head_seen = head.get_future();
        // The coroutine reaches its captures through this lambda object, which must therefore
        // outlive it. Being a named local of the loop body it does, as the result is collected
        // before the pass ends.
        auto task = [&]() -> asio::awaitable<std::string> {
            Request request{.url = c.server.origin() + c.target, .idle_limit = std::chrono::seconds(30)};
            auto response = co_await send(trust, std::move(request));
            if (!response) co_return response.error();
            head.set_value(response->status());
            auto body = co_await response->read_body();
            std::string out = body ? "body: " + *body : body.error();
            co_return out;
        };
        auto got = qorvi::testing::start(rt, task());
        // Virtual time stands still until the server has gone as far as it
        // ever will; it then says that nothing more is coming.
        if (c.silence == Silence::mid_body) {
            ASSERT_EQ(head_seen.wait_for(qorvi::testing::kRunLimit), std::future_status::ready)
                << "no head within " << qorvi::testing::kRunLimit.count() << " s of real time";
            EXPECT_EQ(head_seen.get(), 200);
        } else if (c.silence == Silence::no_head) {
            ASSERT_TRUE(c.server.wait_for_requests(requests + 1));
        } else {
            ASSERT_TRUE(qorvi::testing::eventually([&] { return c.server.connections() > connections; }))
                << "no connection within 60 s of real time";
        }
        clock.wait_at_rest();
        // The limit armed, not caught while a byte re-arms it, and the
        // stand-in's word that nothing more is coming.
        clock.wait_due_in(std::chrono::seconds(30), 1);
        clock.wait_may_jump();
        // 30 s from the last byte, and nothing but silence to come.
        clock.cross_silence_limit(std::chrono::seconds(30));
        EXPECT_EQ(qorvi::testing::result_of(got, "the call, after its silence limit passed,"), kIdleError);
        // The finished call must leave no timer behind; the next case relies on this when it waits
        // for exactly one.
        EXPECT_EQ(clock.armed(), 0u);
    }
}

// A limit that counted from the start of the request would end this call at 30 s and give the
// error text. Each chunk comes 20 s after the last, so one that starts again with every byte never
// runs out.
TEST_F(ClientTest, TheIdleLimitCountsFromTheLastByte) {
    qorvi::testing::VirtualClock clock;
    // Six chunks (the last one empty) 20 s apart: 100 s in all, more than
    // three times the limit, and never 30 s without a byte.
    Reply slow{.body = "aaaaabbbbbcccccdddddeeeee"};
    slow.chunked = 5;
    slow.pause = std::chrono::seconds(20);
    server.route("GET", "/slow", slow);
    auto task = [&]() -> asio::awaitable<std::string> {
        Request request{.url = server.origin() + "/slow", .idle_limit = std::chrono::seconds(30)};
        auto response = co_await send(trust, std::move(request));
        if (!response) co_return response.error();
        auto body = co_await response->read_body();
        std::string out = body ? *body : body.error();
        co_return out;
    };
    const auto started = core::Clock::now();
    auto got = qorvi::testing::start(rt, task());
    EXPECT_EQ(qorvi::testing::finish(got, clock, std::chrono::seconds(1)), "aaaaabbbbbcccccdddddeeeee");
    // Six chunks have five pauses between them, 5 x 20 s = 100 s of virtual time. Without this
    // check the test would also pass if the server had not paused at all.
    EXPECT_GE(core::Clock::now() - started, std::chrono::seconds(100));
}

// Both limits are set on each request. The bytes come every 25 s and keep the 30 s silence limit
// from firing, so what ends the second case can only be the total limit.
TEST_F(ClientTest, TheTimeLimitCountsFromTheRequestHoweverTheBytesCome) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    qorvi::testing::VirtualClock clock;
    // One byte every 25 s, never 30 s of silence: the three bytes and the
    // chunked body's end come at 0, 25, 50 and 75 s.
    Reply trickle{.body = "abc"};
    trickle.chunked = 1;
    trickle.pause = seconds(25);
    server.route("GET", "/trickle", trickle);
    const struct {
        const char* name;
        seconds limit;
        std::string want;
        seconds ends_at;
    } cases[] = {
        {"a body that ends within it", seconds(80), "body: abc", seconds(75)},
        // Last: the stand-in may still be in its pause when the case ends.
        {"a body that takes longer", seconds(60), std::string(kTimeLimitError), seconds(60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock runs on from case to case, so each one measures from its own start.
        const auto started = core::Clock::now();
        auto task = [&]() -> asio::awaitable<std::string> {
            Request request{.url = server.origin() + "/trickle", .idle_limit = seconds(30), .total_limit = c.limit};
            auto response = co_await send(trust, std::move(request));
            if (!response) co_return response.error();
            auto body = co_await response->read_body();
            std::string out = body ? "body: " + *body : body.error();
            co_return out;
        };
        auto got = qorvi::testing::start(rt, task());
        // Three waits are armed: the stand-in's pause, the silence limit and
        // the time limit. Until the byte before has re-armed the silence
        // limit, that one falls 5 s after the step.
        for (int step = 0; step < 2; ++step) {
            // Waiting for the nearest wait to be 25 s off proves that the last byte was handled:
            // before that, the old silence limit would be due in 30 - 25 = 5 s. Stepping too early
            // would set it off by mistake.
            clock.wait_due_in(seconds(25), 3);
            clock.advance(seconds(25));
        }
        // At 50 s: the limit 10 or 30 s off, the body's end 25 s.
        const milliseconds next = std::min(seconds(25), c.limit - seconds(50));
        clock.wait_due_in(next, 3);
        // Stops one millisecond short, to show that the call has not ended early, and then takes
        // the last millisecond.
        clock.advance(next - milliseconds(1));
        EXPECT_FALSE(qorvi::testing::ready(got));
        clock.advance(milliseconds(1));
        ASSERT_EQ(got.wait_for(std::chrono::minutes(2)), std::future_status::ready)
            << "no answer within 2 minutes of real time after the last step";
        EXPECT_EQ(got.get(), c.want);
        // An exact match is possible because only the test moves the clock: 50 s plus 25 s or 10 s
        // gives 75 s or 60 s.
        EXPECT_EQ(core::Clock::now() - started, c.ends_at);
        // Neither limit stays armed once the request has ended; only the
        // stand-in's pause before the body's end may be.
        EXPECT_LE(clock.armed(), c.ends_at < seconds(75) ? 1u : 0u);
    }
}

// The limit is inclusive: 65536 bytes pass and 65537 do not. A declared length over the limit is
// refused at the head, while a chunked body declares none and can be refused only once too much of
// it has come.
TEST_F(ClientTest, ABodyPastTheLimitIsRefused) {
    constexpr std::uint64_t kLimit = 64 * 1024;
    const std::string exact(kLimit, 'b');
    const std::string over = exact + "b";
    // Sent in pieces of 4096 bytes: the exact body takes 16 full chunks, and the one that is over
    // has a single byte left for a 17th.
    auto chunked = [](std::string body) {
        Reply r{.body = std::move(body)};
        r.chunked = 4096;
        return r;
    };
    Reply declared_huge{.body = "b"};
    // 16 GiB, declared in the head. The refusal has to come from that number, without reading the
    // body to find out.
    declared_huge.streamed = 16ull * 1024 * 1024 * 1024;
    Reply endless = chunked("b");
    // Has neither a declared length nor an end, so the call returns only if the client itself
    // stops at the limit.
    endless.streamed = Reply::kEndless;
    // A redirect's own declared body is none of the limit's business.
    Reply redirect = Reply::redirect(302, "/exact");
    redirect.headers.emplace_back("Content-Length", "999999999999");
    server.route("GET", "/exact", Reply{.body = exact});
    server.route("GET", "/exact-chunked", chunked(exact));
    server.route("GET", "/over", Reply{.body = over});
    server.route("GET", "/over-chunked", chunked(over));
    server.route("GET", "/huge", declared_huge);
    server.route("GET", "/endless", endless);
    server.route("GET", "/redirect", redirect);
    const struct {
        const char* target;
        bool refused_at_head;  // send() fails: nothing of the body is read
        bool refused;  // else the body read fails
    } cases[] = {
        {"/exact", false, false},    {"/exact-chunked", false, false},
        {"/over", true, true},       {"/over-chunked", false, true},
        {"/huge", true, true},       {"/endless", false, true},
        {"/redirect", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Both ways of reading a body must keep the same limit, so every target is fetched twice.
        for (bool piecewise : {false, true}) {
            SCOPED_TRACE(piecewise ? "read_some" : "read_body");
            auto task = [&]() -> asio::awaitable<Outcome> {
                Request request{.url = server.origin() + c.target, .max_body = kLimit};
                auto response = co_await send(trust, std::move(request));
                if (!response) co_return Outcome{0, {}, response.error()};
                Outcome out{response->status(), {}, {}};
                // Works as a switch as well as a loop: in piecewise mode it is left only by
                // co_return, and otherwise it is skipped and the whole body is read below.
                while (piecewise) {
                    auto piece = co_await response->read_some();
                    if (!piece) co_return Outcome{out.status, out.body, piece.error()};
                    // read_some() answers on two levels: the outer one is empty on failure, the
                    // inner one at the regular end of the body.
                    if (!*piece) co_return out;
                    out.body += **piece;
                    // Never more than the limit is held.
                    EXPECT_LE(out.body.size(), kLimit);
                }
                auto body = co_await response->read_body();
                if (!body) co_return Outcome{out.status, {}, body.error()};
                out.body = *body;
                co_return out;
            };
            const auto got = qorvi::testing::run(rt, task());
            if (!c.refused) {
                EXPECT_EQ(got.status, 200);
                EXPECT_EQ(got.body, exact);
                EXPECT_EQ(got.error, "");
            } else {
                EXPECT_EQ(got.error, kTooLargeError);
                // Status 0 means that send() failed and no response was handed out; 200 means that
                // the head was accepted and the body refused later.
                EXPECT_EQ(got.status, c.refused_at_head ? 0 : 200);
            }
        }
    }
}

TEST_F(ClientTest, ManyCallsRunAtOnceAndAHangingOneHoldsNoWorker) {
    // One worker thread: the hanging call must not keep it from the others.
    runtime::Runtime one{1, 1};
    server.route("GET", "/hang", Reply{.fault = Reply::Fault::hang});
    server.route("GET", "/quick", Reply::json(200, "{}"));
    auto hanging = qorvi::testing::start(one, exchange(trust, {.url = server.origin() + "/hang"}));
    // The quick calls start only after the server has the hanging request, so they really run
    // beside it and not ahead of it.
    ASSERT_TRUE(server.wait_for_requests(1));
    std::vector<std::future<Outcome>> quick;
    for (int i = 0; i < 8; ++i)
        quick.push_back(qorvi::testing::start(one, exchange(trust, {.url = server.origin() + "/quick"})));
    for (auto& f : quick) {
        EXPECT_EQ(qorvi::testing::result_of(f, "a quick call beside the hanging one").status, 200);
    }
    // A wait of zero just looks: the hanging call must still be pending, or the quick ones would
    // have proved nothing.
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The runtime goes with the hanging call still open.
}

TEST_F(ClientTest, ARuntimeThatGoesEndsItsOwnCallsAndNoOther) {
    server.route("GET", "/hang", Reply{.fault = Reply::Fault::hang});
    server.route("GET", "/stall", Reply{.body = "part of it", .fault = Reply::Fault::stall});
    server.route("GET", "/quick", Reply::json(200, "{}"));
    // Held in an optional so that the test can destroy it at a chosen moment with reset(), while
    // the fixture's runtime lives on.
    std::optional<runtime::Runtime> other(std::in_place, 1, 1);
    // Its calls wait at each step when it goes: for a head, for the rest of
    // a body read whole, and for the next piece of one read in pieces.
    std::promise<void> body_begun, piece_begun;
    auto whole = [&]() -> asio::awaitable<int> {
        Request request{.url = server.origin() + "/stall"};
        auto response = co_await send(trust, std::move(request));
        if (!response) co_return 0;
        // Set just before the read, as nothing can be reported from within it: the body stalls and
        // the read would not return.
        body_begun.set_value();
        co_await response->read_body();
        co_return 1;
    };
    auto pieces = [&]() -> asio::awaitable<int> {
        Request request{.url = server.origin() + "/stall"};
        auto response = co_await send(trust, std::move(request));
        if (!response) co_return 0;
        auto first = co_await response->read_some();
        // Set after the first piece, so the next read is the one left waiting for the stalled
        // rest. It comes before the check for failure, so a failed first read does not leave the
        // test waiting for the signal.
        piece_begun.set_value();
        if (!first || !*first) co_return 0;
        co_await response->read_some();
        co_return 1;
    };
    auto head = [&]() -> asio::awaitable<int> {
        Request request{.url = server.origin() + "/hang"};
        co_await send(trust, std::move(request));
        co_return 1;
    };
    std::vector<std::future<int>> open;
    open.push_back(qorvi::testing::start(*other, whole()));
    open.push_back(qorvi::testing::start(*other, pieces()));
    open.push_back(qorvi::testing::start(*other, head()));
    ASSERT_EQ(body_begun.get_future().wait_for(qorvi::testing::kRunLimit), std::future_status::ready)
        << "the body read whole had not begun within " << qorvi::testing::kRunLimit.count() << " s of real time";
    ASSERT_EQ(piece_begun.get_future().wait_for(qorvi::testing::kRunLimit), std::future_status::ready)
        << "the body read in pieces had not begun within " << qorvi::testing::kRunLimit.count() << " s of real time";
    // The call to /hang has no signal of its own, since it gets no head; the server's count of
    // three requests shows that it too is under way.
    ASSERT_TRUE(server.wait_for_requests(3));

    other.reset();
    // Its tasks went with it, never answered.
    for (auto& task : open) {
        // No waiting allowed: when reset() returns, the tasks must already be gone and their
        // futures ready.
        ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        // A promise destroyed without a value makes get() throw future_error. A value of 0 or 1
        // here would mean that the coroutine had run on to its end.
        EXPECT_THROW(task.get(), std::future_error);
    }
    // The calls of this runtime go on as before.
    EXPECT_EQ(call({.url = server.origin() + "/quick"}).status, 200);
}

/// A call whose body is read to its end, whole or piece by piece: its status.
asio::awaitable<int> read_to_end(Trust trust, Request request, bool in_pieces) {
    auto response = co_await send(trust, std::move(request));
    // No head, so there is no status to give; 0 cannot be mistaken for a real one.
    if (!response) co_return 0;
    if (!in_pieces) {
        co_await response->read_body();
        co_return response->status();
    }
    for (;;) {
        auto piece = co_await response->read_some();
        // A failed read and the regular end both finish the loop. Pieces are dropped as they come,
        // so the body is drained and not collected.
        if (!piece || !*piece) co_return response->status();
    }
}

// Destroys a runtime at many points of its calls' lives, in 3 kinds x 4 delays x 6 rounds = 72
// runs of three calls each. What is tested is that the destructor returns and leaves no future
// pending, whatever the calls were doing.
TEST_F(ClientTest, ARuntimeThatGoesWhileItsCallsSocketsAreReadyGoesAtOnce) {
    // More than the sockets' buffers hold: the client's socket stays ready
    // for reading while the body comes, and it comes at once.
    server.route("GET", "/big", Reply{.body = std::string(3 * 1024 * 1024, 'z')});
    server.route("GET", "/quick", Reply::json(200, "{}"));
    enum class Kind { just_started, whole, pieces };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {
        {"calls just started", Kind::just_started},
        {"a 3 MiB answer read whole", Kind::whole},
        {"one read in pieces", Kind::pieces},
    };
    // Spread out so that the runtime goes at different stages of the calls, from barely started to
    // well into or past the transfer. All rounds together sleep for 125 ms x 6 x 3 = 2.25 s.
    constexpr int kDelaysMs[] = {0, 5, 20, 100};
    constexpr int kRounds = 6;
    constexpr int kCalls = 3;
    // A runtime goes in a few milliseconds; the bound turns one that never
    // goes into a failure that says so, on a machine at load 40 too.
    constexpr auto kGoLimit = std::chrono::seconds(60);
    for (const auto& k : kinds) {
        for (const int delay : kDelaysMs) {
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(fmt::format("{}, the runtime destroyed {} ms after they started, round {}", k.name, delay,
                                         round + 1));
                // Held by pointer so that its ownership can be moved into the timed destruction
                // below.
                auto other = std::make_unique<runtime::Runtime>(1, 1);
                std::vector<std::future<int>> calls;
                for (int i = 0; i < kCalls; ++i) {
                    const auto target = k.kind == Kind::just_started ? "/quick" : "/big";
                    calls.push_back(qorvi::testing::start(
                        *other, read_to_end(trust, {.url = server.origin() + target}, k.kind == Kind::pieces)));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                ASSERT_TRUE(qorvi::testing::destroyed_within(std::move(other), kGoLimit))
                    << "the runtime was not gone within " << kGoLimit.count()
                    << " s of real time: its destructor never returned";
                // Each call either ended before its runtime went or went with it.
                for (auto& c : calls) EXPECT_EQ(c.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            }
        }
    }
    // The calls of this runtime go on as before.
    EXPECT_EQ(call({.url = server.origin() + "/quick"}).status, 200);
}

}  // namespace
}  // namespace qorvi::http
