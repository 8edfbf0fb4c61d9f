/*
 * Checks the command that asks the cloud for the latest firmware of a variant, a request made
 * outside /api and without a token. The fixture connects a back end to a simulated cloud, and each
 * test sets a route before it calls latest(), then compares the answer, the request or both. The
 * last test uses a back end of its own, aimed at a port where the connection is refused.
 */
#include "sim/cloud/server.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorvi::cloud {
namespace {

using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using sim::cloud::Reply;

// Holds the five members of a complete reply and neither optional one, so a successful answer must
// add release_notes and released_at as null.
constexpr const char* kLatest =
    R"({"version":"2.4.1","url":"https://cdn.example/fw.bin","variant":"v","sha256":"ab12","size":1048576})";

class FirmwareLatestTest : public ::testing::Test {
protected:
    // Runs after the members are built but before the first call, so that proxy settings of the
    // machine can't divert requests meant for the local server.
    void SetUp() override { qorvi::testing::clear_proxy_environment(); }

    // Passes the variant and nothing else; no accessToken is added.
    CallResult latest(std::string variant) {
        return backend.call("cloud_get_firmware_latest", {{"variant", std::move(variant)}});
    }

    sim::cloud::Server server;
    // Must stay below server: its initialiser reads server.origin(), and members are destroyed in
    // reverse order, so the back end goes first.
    Backend backend{BackendOptions{.origins = {{"cloud", server.origin()}}}};
};

TEST_F(FirmwareLatestTest, AsksOutsideTheApiRootWithoutAToken) {
    server.route("GET", "/firmware/latest?variant=qorvi-v2-esp32s3-secure", Reply::json(200, kLatest));
    EXPECT_EQ(latest("qorvi-v2-esp32s3-secure"),
              CallResult::resolved(core::parse_json(R"({"version":"2.4.1","url":"https://cdn.example/fw.bin",)"
                                                    R"("variant":"v","sha256":"ab12","size":1048576,)"
                                                    R"("release_notes":null,"released_at":null})")
                                       .value()));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /firmware/latest?variant=qorvi-v2-esp32s3-secure HTTP/1.1");
    EXPECT_EQ(seen[0].count("Authorization"), 0u);
    EXPECT_EQ(seen[0].body, "");
}

// Encoding works on UTF-8 bytes, so one letter, c3 bc, becomes %C3%BC, while the unreserved marks
// -._~ stay as they are. A bare # would start a fragment and cut the variant off. An empty variant
// still sends "variant=".
TEST_F(FirmwareLatestTest, TheVariantIsPercentEncodedIntoTheQuery) {
    const struct {
        const char* variant;
        const char* target;
    } cases[] = {
        {" ", "/firmware/latest?variant=%20"},           {"/", "/firmware/latest?variant=%2F"},
        {"\xc3\xbc", "/firmware/latest?variant=%C3%BC"}, {"-._~", "/firmware/latest?variant=-._~"},
        {"?", "/firmware/latest?variant=%3F"},           {"#", "/firmware/latest?variant=%23"},
        {"%", "/firmware/latest?variant=%25"},           {"", "/firmware/latest?variant="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        server.route("GET", c.target, Reply::json(200, kLatest));
        EXPECT_TRUE(latest(c.variant).ok.has_value());
        EXPECT_EQ(server.requests().back().target, c.target);
    }
}

// A 404 becomes the fixed text not_found. Other refusals use the standard phrase for the code, not
// the server's: 500 "Fine" reads Internal Server Error. A 300 is refused without following its
// Location. Success isn't limited to 200, as the 299 shows, but the body must be one complete
// object with nothing after it.
TEST_F(FirmwareLatestTest, StatusAndBodyDecideTheAnswer) {
    const struct {
        const char* what;
        Reply reply;
        CallResult want;
    } cases[] = {
        {"404, whatever the server calls it", Reply::json(404, "{}", "Totally Fine"),
         CallResult::rejected("not_found")},
        {"500 with a phrase of its own", Reply::json(500, "oops", "Fine"),
         CallResult::rejected("HTTP 500 Internal Server Error")},
        {"418", Reply::json(418, ""), CallResult::rejected("HTTP 418 I'm a teapot")},
        {"599", Reply::json(599, ""), CallResult::rejected("HTTP 599 <unknown status code>")},
        {"300 with a Location", Reply::redirect(300, "/elsewhere"), CallResult::rejected("HTTP 300 Multiple Choices")},
        {"empty body", Reply::json(200, ""), CallResult::rejected("error decoding response body")},
        {"trailing text", Reply::json(200, std::string(kLatest) + " x"),
         CallResult::rejected("error decoding response body")},
        {"no sha256", Reply::json(200, R"({"version":"1","url":"u","variant":"v","size":1})"),
         CallResult::rejected("error decoding response body")},
        {"short body", Reply{.body = kLatest, .fault = Reply::Fault::short_body},
         CallResult::rejected("error decoding response body")},
        {"299 with extra keys and optionals",
         Reply::json(299, R"({"extra":{"x":1},"version":"1","url":"u","variant":"v","sha256":"s","size":0,)"
                          R"("release_notes":"n","released_at":-3})"),
         CallResult::resolved(core::parse_json(R"({"version":"1","url":"u","variant":"v","sha256":"s","size":0,)"
                                               R"("release_notes":"n","released_at":-3})")
                                  .value())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one target, so the route must be set anew before each call.
        server.route("GET", "/firmware/latest?variant=v", c.reply);
        EXPECT_EQ(latest("v"), c.want);
    }
}

TEST_F(FirmwareLatestTest, ARefusedConnectionNamesTheUrl) {
    const auto port = qorvi::testing::refused_port();
    // The fixture's own back end points at a running server, so this needs a second one.
    Backend offline{BackendOptions{.origins = {{"cloud", fmt::format("http://127.0.0.1:{}", port)}}}};
    // The URL in the error is the encoded one: "a b" appears as a%20b.
    EXPECT_EQ(offline.call("cloud_get_firmware_latest", {{"variant", "a b"}}),
              CallResult::rejected(fmt::format(
                  "error sending request for url (http://127.0.0.1:{}/firmware/latest?variant=a%20b)", port)));
}

}  // namespace
}  // namespace qorvi::cloud
