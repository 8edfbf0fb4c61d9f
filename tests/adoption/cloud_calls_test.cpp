// The adoption calls to the cloud's v1 service, against the stand-in cloud:
// what it received and what the command answered.

#include "sim/cloud/server.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"
#include "support/harness_process.hpp"
#include "support/virtual_clock.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::adoption {
namespace {

using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using sim::cloud::Reply;

// These tests route canned replies on a local server, call an adoption command and compare both
// sides: the request the server recorded and the resolved value or error text the caller got. A
// route has to be in place before its call, and setting the same route again replaces the reply,
// which the table tests use to go through many replies on one path. The fixture runs commands
// inside the test process; the last test runs the harness program instead, so that it can search
// everything the program prints for a token and a private key.
core::Value parse(std::string_view text) { return core::parse_json(text).value(); }

constexpr const char* kClaim = R"({"model":"QV-4","claimed":false,"expires_at":"2026-02-01T00:00:00Z"})";
// Just the three members a device record must have; the other eight are optional.
constexpr const char* kRecordMinimal = R"({"device_id":"dev-1","serial_number":"S1","model":"QV-4"})";
// The answer to the minimal record: optional members that the cloud left out are present as null,
// not omitted.
constexpr const char* kRecordAnswer =
    R"({"device_id":"dev-1","serial_number":"S1","model":"QV-4","hw_rev":null,"fw_ver":null,"status":null,)"
    R"("iot_provisioned":null,"thing_name":null,"adopted_at":null,"last_seen":null,"label":null})";
// The same text covers any success reply whose body does not fit: empty, a member missing,
// repeated or of the wrong type, or text after the end.
constexpr const char* kDecode = "error decoding response body";

// The port is pasted in as raw JSON, so a caller can pass 1.5 or a quoted "1" as well as a number.
// The spare member stands for data the command does not know and must not pass on.
std::string credentials(std::string_view port, bool with_key = true) {
    return fmt::format(R"({{"thing_name":"thing-1","certificate_pem":"CERT",{}"ca_cert_pem":"CA",)"
                       R"("endpoint":"iot.example","port":{},"spare":{{"a":1}}}})",
                       with_key ? R"("private_key_pem":"KEY",)" : "", port);
}

// The server is declared before the back end because the back end's initializer needs its origin.
// Destruction runs the other way, so the server outlives the back end that talks to it.
class AdoptionCloudTest : public ::testing::Test {
protected:
    // A proxy setting inherited from the environment could divert requests meant for the local
    // server.
    void SetUp() override { qorvi::testing::clear_proxy_environment(); }

    CallResult call(std::string_view name, core::Value args) { return backend.call(name, std::move(args)); }
    // Returns a copy of the newest request. Calling it before any request has arrived would take
    // the back of an empty list.
    sim::cloud::Received last() const { return server.requests().back(); }

    sim::cloud::Server server;
    Backend backend{BackendOptions{.origins = {{"cloud", server.origin()}}}};
};

TEST_F(AdoptionCloudTest, ClaimInfoIsAGetWithoutATokenUnderV1) {
    server.route("GET", "/v1/claims/ABC-123", Reply::json(200, kClaim));
    EXPECT_EQ(call("adoption_get_claim_info", {{"claimCode", "ABC-123"}}), CallResult::resolved(parse(kClaim)));
    EXPECT_EQ(last().request_line, "GET /v1/claims/ABC-123 HTTP/1.1");
    // The command takes no token and sends no header at all, which differs from an empty token:
    // redeem then sends "Bearer " with nothing after it.
    EXPECT_EQ(last().count("Authorization"), 0u);
}

TEST_F(AdoptionCloudTest, APathArgumentStaysOneSegment) {
    // In the first code the characters / ? # space and % become %2F %3F %23 %20 and %25, so none
    // of them can start a new segment, a query or a fragment. An empty code leaves an empty last
    // segment.
    const struct {
        const char* code;
        const char* target;
    } cases[] = {
        {"a/b?c#d e%", "/v1/claims/a%2Fb%3Fc%23d%20e%25"},
        {"", "/v1/claims/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        server.route("GET", c.target, Reply::json(200, kClaim));
        EXPECT_TRUE(call("adoption_get_claim_info", {{"claimCode", c.code}}).ok.has_value());
        EXPECT_EQ(last().target, c.target);
    }
    // An empty code in the middle of the path leaves two slashes in a row; they must not be
    // merged, or the path would name another route.
    server.route("POST", "/v1/claims//redeem", Reply::json(200, kRecordMinimal));
    EXPECT_TRUE(call("adoption_redeem_claim", {{"claimCode", ""}, {"label", "L"}, {"accessToken", "t"}}).ok);
    EXPECT_EQ(last().target, "/v1/claims//redeem");
}

TEST_F(AdoptionCloudTest, StatusOutsideSuccessIsTheV1ErrorWithTheBodyVerbatim) {
    // Any 2xx status counts as success, so 299 is decoded and 300 is an error. The phrase in the
    // error comes from the status number, not from the server: the 404 sent with "Gone Fishing"
    // still reads Not Found, and 599 has no known phrase. The invalid byte FF turns into U+FFFD,
    // the bytes EF BF BD. Its literal is split because \xffb would be read as one escape. An error
    // body that breaks off counts as empty, so "par" is dropped but the status is still reported.
    const struct {
        const char* what;
        Reply reply;
        CallResult want;
    } cases[] = {
        {"201", Reply::json(201, kClaim), CallResult::resolved(parse(kClaim))},
        {"299", Reply::json(299, kClaim), CallResult::resolved(parse(kClaim))},
        {"300", Reply::json(300, "pick one"), CallResult::rejected("V1 API error 300 Multiple Choices: pick one")},
        {"404 with a JSON body", Reply::json(404, "{ \"error\" : \"no such code\" }\n", "Gone Fishing"),
         CallResult::rejected("V1 API error 404 Not Found: { \"error\" : \"no such code\" }\n")},
        {"500 empty", Reply::json(500, ""), CallResult::rejected("V1 API error 500 Internal Server Error: ")},
        {"599", Reply::json(599, "x"), CallResult::rejected("V1 API error 599 <unknown status code>: x")},
        {"invalid UTF-8",
         Reply::json(400,
                     "a\xff"
                     "b"),
         CallResult::rejected("V1 API error 400 Bad Request: a\xEF\xBF\xBD"
                              "b")},
        {"error body cut short", Reply{.status = 502, .reason = "x", .body = "par", .fault = Reply::Fault::short_body},
         CallResult::rejected("V1 API error 502 Bad Gateway: ")},
        {"204 empty", Reply::json(204, ""), CallResult::rejected(kDecode)},
        {"extra object member", Reply::json(200, R"({"zz":{"a":[1]},"model":"M","claimed":true,"expires_at":"e"})"),
         CallResult::resolved(parse(R"({"model":"M","claimed":true,"expires_at":"e"})"))},
        {"no expires_at", Reply::json(200, R"({"model":"M","claimed":true})"), CallResult::rejected(kDecode)},
        {"claimed as a string", Reply::json(200, R"({"model":"M","claimed":"true","expires_at":"e"})"),
         CallResult::rejected(kDecode)},
        {"array form", Reply::json(200, R"(["M",true,"e"])"), CallResult::rejected(kDecode)},
        {"trailing text", Reply::json(200, std::string(kClaim) + "]"), CallResult::rejected(kDecode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the reply of the round before on the same path.
        server.route("GET", "/v1/claims/C", c.reply);
        EXPECT_EQ(call("adoption_get_claim_info", {{"claimCode", "C"}}), c.want);
    }
}

TEST_F(AdoptionCloudTest, RedeemPostsTheLabelWithTheBearer) {
    server.route("POST", "/v1/claims/C%201/redeem", Reply::json(200, kRecordMinimal));
    // An empty label and an empty token are sent as they are, not refused.
    EXPECT_EQ(call("adoption_redeem_claim", {{"claimCode", "C 1"}, {"label", ""}, {"accessToken", ""}}),
              CallResult::resolved(parse(kRecordAnswer)));
    EXPECT_EQ(last().request_line, "POST /v1/claims/C%201/redeem HTTP/1.1");
    EXPECT_EQ(last().header("Authorization"), "Bearer ");
    EXPECT_EQ(last().header("Content-Type"), "application/json");
    // The claim code travels in the path only, and the token in the header only.
    EXPECT_EQ(last().body, R"({"label":""})");
}

TEST_F(AdoptionCloudTest, RegisterSendsTheFourMembersSortedAndReadsTheRecord) {
    // The full record arrives in reverse order with an unknown member, which the answer drops.
    // Optional members may be missing but not mistyped, as iot_provisioned shows, and a required
    // one may not be null. A repeated device_id is refused rather than letting one of the two win.
    const struct {
        const char* what;
        Reply reply;
        CallResult want;
    } cases[] = {
        {"three members", Reply::json(201, kRecordMinimal), CallResult::resolved(parse(kRecordAnswer))},
        {"every member",
         Reply::json(200, R"({"label":"L","last_seen":"t2","adopted_at":"t1","thing_name":"th",)"
                          R"("iot_provisioned":true,"status":"ok","fw_ver":"2","hw_rev":"b",)"
                          R"("model":"M","serial_number":"S","device_id":"d","more":{"x":1}})"),
         CallResult::resolved(parse(R"({"device_id":"d","serial_number":"S","model":"M","hw_rev":"b","fw_ver":"2",)"
                                    R"("status":"ok","iot_provisioned":true,"thing_name":"th","adopted_at":"t1",)"
                                    R"("last_seen":"t2","label":"L"})"))},
        {"iot_provisioned as a string",
         Reply::json(200, R"({"device_id":"d","serial_number":"S","model":"M","iot_provisioned":"true"})"),
         CallResult::rejected(kDecode)},
        {"model null", Reply::json(200, R"({"device_id":"d","serial_number":"S","model":null})"),
         CallResult::rejected(kDecode)},
        {"device_id twice", Reply::json(200, R"({"device_id":"d","device_id":"e","serial_number":"S","model":"M"})"),
         CallResult::rejected(kDecode)},
        {"204 empty", Reply::json(204, ""), CallResult::rejected(kDecode)},
        {"409 text", Reply::json(409, "already registered"),
         CallResult::rejected("V1 API error 409 Conflict: already registered")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("POST", "/v1/devices", c.reply);
        EXPECT_EQ(
            call("adoption_register_device",
                 {{"serialNumber", ""}, {"provisioningId", ""}, {"model", ""}, {"label", ""}, {"accessToken", "tok"}}),
            c.want);
        // Checked for error replies too, since the request does not depend on the answer. The
        // camel-case arguments become snake-case members sorted by name, and empty texts stay in
        // the body.
        EXPECT_EQ(last().body, R"({"label":"","model":"","provisioning_id":"","serial_number":""})");
        EXPECT_EQ(last().header("Authorization"), "Bearer tok");
    }
    // The route still holds the last reply of the table, the 409, so this call is rejected. Its
    // result is dropped because only the body it sent matters: the quotes in the label must arrive
    // escaped.
    call("adoption_register_device", {{"serialNumber", "S9"},
                                      {"provisioningId", "p-1"},
                                      {"model", "QV-4"},
                                      {"label", "Lab \"1\""},
                                      {"accessToken", "tok"}});
    EXPECT_EQ(last().body, R"({"label":"Lab \"1\"","model":"QV-4","provisioning_id":"p-1","serial_number":"S9"})");
}

TEST_F(AdoptionCloudTest, IotCredentialsAnswerFiveMembersAndNoPrivateKey) {
    const std::string target = "/v1/devices/a%2Fb%3F/iot-credentials";
    // The device id a/b? is encoded into one segment, like a claim code.
    server.route("POST", target, Reply::json(200, credentials("8883")));
    auto got = call("adoption_get_iot_credentials_public", {{"deviceId", "a/b?"}, {"accessToken", "tok"}});
    ASSERT_TRUE(got.ok.has_value()) << got;
    // Compares the serialized text, which fixes the member order too and leaves no room for the
    // private key or the spare member.
    EXPECT_EQ(
        core::compact(*got.ok),
        R"({"thing_name":"thing-1","certificate_pem":"CERT","ca_cert_pem":"CA","endpoint":"iot.example","port":8883})");
    EXPECT_EQ(last().request_line, "POST " + target + " HTTP/1.1");
    EXPECT_EQ(last().header("Authorization"), "Bearer tok");
    // The request is a POST without a body; the path and the token say everything.
    EXPECT_EQ(last().body, "");

    // The port has to be a whole number that fits 16 bits: 65535 passes and 65536 does not. The
    // private key is never answered, yet a reply without it is refused as incomplete.
    const struct {
        const char* what;
        std::string body;
        bool accepted;
    } cases[] = {
        {"port 65535", credentials("65535"), true},    {"port 65536", credentials("65536"), false},
        {"port -1", credentials("-1"), false},         {"port 1.5", credentials("1.5"), false},
        {"port as text", credentials("\"1\""), false}, {"no private key", credentials("1", false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("POST", target, Reply::json(200, c.body));
        auto answer = call("adoption_get_iot_credentials_public", {{"deviceId", "a/b?"}, {"accessToken", "tok"}});
        if (c.accepted) {
            // The one accepted row has port 65535, hence the literal.
            EXPECT_EQ(answer.ok.value().at("port"), 65535);
        } else {
            EXPECT_EQ(answer, CallResult::rejected(kDecode));
        }
    }
    server.route("POST", target, Reply::json(404, "no device"));
    EXPECT_EQ(call("adoption_get_iot_credentials_public", {{"deviceId", "a/b?"}, {"accessToken", "tok"}}),
              CallResult::rejected("V1 API error 404 Not Found: no device"));
}

TEST_F(AdoptionCloudTest, EventsCarryTheWallClockStamp) {
    // This stamp is 2026-01-01 00:00:00.123 UTC in milliseconds since 1970.
    qorvi::testing::VirtualClock clock(1'767'225'600'123);
    server.route("POST", "/v1/telemetry/event", Reply::json(204, ""));
    // The stamp is the wall clock in milliseconds with "ms" after it. A time before 1970, here by
    // one day, is held at 0ms instead of going negative. A missing and a null deviceId both leave
    // device_id out, while an empty text is sent as an empty member.
    const struct {
        const char* what;
        std::int64_t wall_ms;
        core::Value args;
        const char* body;
    } cases[] = {
        {"no device",
         1'767'225'600'123,
         {{"event", "opened"}, {"accessToken", "t"}},
         R"({"event":"opened","occurred_at":"1767225600123ms"})"},
        {"device null",
         5,
         {{"event", ""}, {"deviceId", nullptr}, {"accessToken", "t"}},
         R"({"event":"","occurred_at":"5ms"})"},
        {"device empty",
         0,
         {{"event", "e"}, {"deviceId", ""}, {"accessToken", "t"}},
         R"({"device_id":"","event":"e","occurred_at":"0ms"})"},
        {"before 1970",
         -86'400'000,
         {{"event", "e"}, {"deviceId", "d"}, {"accessToken", "t"}},
         R"({"device_id":"d","event":"e","occurred_at":"0ms"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the call, because the stamp is taken while the command runs.
        clock.set_wall_ms(c.wall_ms);
        // The reply is an empty 204, which the decoding commands refuse; this one answers null.
        EXPECT_EQ(call("adoption_post_event", c.args), CallResult::resolved(nullptr));
        EXPECT_EQ(last().request_line, "POST /v1/telemetry/event HTTP/1.1");
        EXPECT_EQ(last().body, c.body);
        EXPECT_EQ(last().header("Content-Type"), "application/json");
    }
}

TEST_F(AdoptionCloudTest, AnEventAnswerIsNeverDecoded) {
    // With a success status the body does not matter, so HTML and a body that breaks off both
    // resolve to null. An error status is still reported with its text.
    const struct {
        const char* what;
        Reply reply;
        CallResult want;
    } cases[] = {
        {"200 not JSON", Reply::json(200, "<html>"), CallResult::resolved(nullptr)},
        {"200 cut short", Reply{.body = "xx", .fault = Reply::Fault::short_body}, CallResult::resolved(nullptr)},
        {"401 text", Reply::json(401, "token expired"),
         CallResult::rejected("V1 API error 401 Unauthorized: token expired")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("POST", "/v1/telemetry/event", c.reply);
        EXPECT_EQ(call("adoption_post_event", {{"event", "e"}, {"accessToken", "t"}}), c.want);
    }
}

TEST_F(AdoptionCloudTest, ClientFailuresPassUnchanged) {
    // A line break is not allowed in a header value, so building the request fails and nothing is
    // sent. Without that check the token could add a header of its own.
    EXPECT_EQ(call("adoption_redeem_claim", {{"claimCode", "C"}, {"label", "L"}, {"accessToken", "a\nX-Evil: 1"}}),
              CallResult::rejected("builder error"));
    EXPECT_TRUE(server.requests().empty());
    const auto port = qorvi::testing::refused_port();
    Backend offline{BackendOptions{.origins = {{"cloud", fmt::format("http://127.0.0.1:{}", port)}}}};
    // The error names the full URL with the path already encoded: the space in the code shows as
    // %20.
    EXPECT_EQ(
        offline.call("adoption_get_claim_info", {{"claimCode", "x y"}}),
        CallResult::rejected(fmt::format("error sending request for url (http://127.0.0.1:{}/v1/claims/x%20y)", port)));
    // A missing argument is refused before anything is sent.
    EXPECT_TRUE(call("adoption_post_event", {{"event", "e"}}).err.has_value());
    // Still empty, since the offline back end had another origin and the event call lacked its
    // accessToken.
    EXPECT_TRUE(server.requests().empty());
}

TEST(AdoptionCloudHarness, TheSixCommandsAnswerAndNoSecretReachesTheOutput) {
    qorvi::testing::clear_proxy_environment();
    // The two marker texts occur nowhere else in the calls or replies, so finding one in the
    // output can only mean that it leaked.
    constexpr const char* kToken = "TOKEN-MARK-5d1e";
    constexpr const char* kKey = "PRIVATE-KEY-MARK-77ac";
    sim::cloud::Server server;
    server.route("GET", "/v1/claims/C", Reply::json(200, kClaim));
    server.route("POST", "/v1/claims/C/redeem", Reply::json(200, kRecordMinimal));
    server.route("POST", "/v1/devices", Reply::json(201, kRecordMinimal));
    server.route("POST", "/v1/devices/dev-1/iot-credentials",
                 Reply::json(200, fmt::format(R"({{"thing_name":"t","certificate_pem":"c","private_key_pem":"{}",)"
                                              R"("ca_cert_pem":"a","endpoint":"e","port":1}})",
                                              kKey)));
    // The event is answered with an error, so the search below also covers a command that fails
    // while it holds the token.
    server.route("POST", "/v1/telemetry/event", Reply::json(401, "bad token"));
    // The route includes the query, which has to match as well.
    server.route("GET", "/firmware/latest?variant=v",
                 Reply::json(200, R"({"version":"1","url":"u","variant":"v","sha256":"s","size":2})"));

    // The arguments are pasted in as JSON text, so each caller passes a whole object, braces
    // included.
    const auto line = [](int id, std::string_view cmd, std::string args) {
        return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args);
    };
    // One member without braces, to be spliced into the argument objects of the four commands that
    // take a token.
    const std::string tok = fmt::format(R"("accessToken":"{}")", kToken);
    auto run = qorvi::testing::run_harness(
        {line(1, "adoption_get_claim_info", R"({"claimCode":"C"})"),
         line(2, "adoption_redeem_claim", fmt::format(R"({{"claimCode":"C","label":"L",{}}})", tok)),
         line(3, "adoption_register_device",
              fmt::format(R"({{"serialNumber":"S","provisioningId":"P","model":"M","label":"L",{}}})", tok)),
         line(4, "adoption_get_iot_credentials_public", fmt::format(R"({{"deviceId":"dev-1",{}}})", tok)),
         line(5, "adoption_post_event", fmt::format(R"({{"event":"e",{}}})", tok)),
         line(6, "cloud_get_firmware_latest", R"({"variant":"v"})")},
        {"--origin", "cloud=" + server.origin()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(fmt::format(R"({{"id":1,"ok":{}}})", kClaim)));
    EXPECT_EQ(run.answer(2), parse(fmt::format(R"({{"id":2,"ok":{}}})", kRecordAnswer)));
    EXPECT_EQ(run.answer(3), parse(fmt::format(R"({{"id":3,"ok":{}}})", kRecordAnswer)));
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":{"thing_name":"t","certificate_pem":"c","ca_cert_pem":"a",)"
                                   R"("endpoint":"e","port":1}})"));
    EXPECT_EQ(run.answer(5), parse(R"({"id":5,"err":"V1 API error 401 Unauthorized: bad token"})"));
    EXPECT_EQ(run.answer(6), parse(R"({"id":6,"ok":{"version":"1","url":"u","variant":"v","sha256":"s","size":2,)"
                                   R"("release_notes":null,"released_at":null}})"));
    // One request for each command, so none was repeated, not even the one answered with 401.
    EXPECT_EQ(server.requests().size(), 6u);
    // The token went in with calls 2 to 5 and the key came back in the reply to call 4; neither
    // may appear on either stream, whether in an answer or in a log line.
    for (const char* secret : {kToken, kKey}) {
        EXPECT_EQ(run.stdout_text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(run.stderr_text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace qorvi::adoption
