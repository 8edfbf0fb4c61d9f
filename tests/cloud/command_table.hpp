#pragma once
// A cloud command test as a table: each row calls one command through the
// back end against the stand-in cloud with one scripted reply, and states
// the exact request that reached the stand-in (method, target as sent,
// selected headers, body bytes) and the exact answer or error text.

#include "core/json.hpp"
#include "sim/cloud/server.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::cloud::test {

using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using sim::cloud::Reply;

inline constexpr const char* kToken = "tok-1";

inline CallResult ok(const char* json) { return CallResult::resolved(core::parse_json(json).value()); }
inline CallResult err(std::string text) { return CallResult::rejected(std::move(text)); }
inline constexpr const char* kDecode = "error decoding response body";

/// A header the request must carry with this value, or (nullopt) must not carry.
struct HeaderWant {
    std::string name;
    std::optional<std::string> value;
};

struct Row {
    const char* what;
    const char* command;
    /// The page arguments as JSON text; "accessToken" is added unless given
    /// (or unless the text holds "noToken").
    const char* args;
    const char* method;
    /// The target the request must carry (and the route the reply answers).
    std::string target;
    Reply reply;
    /// The body bytes the request must carry; nullopt when no request may
    /// reach the stand-in at all.
    std::optional<std::string> body;
    CallResult want;
    std::vector<HeaderWant> headers{};
    /// The request carries "Authorization: Bearer tok-1" (else none at all).
    bool bearer = true;
};

class CloudCommandTest : public ::testing::Test {
protected:
    void SetUp() override { qorvi::testing::clear_proxy_environment(); }

    CallResult call(const char* command, const char* args_json) {
        auto args = core::parse_json(args_json).value();
        if (args.is_object() && !args.contains("accessToken") && !args.contains("noToken"))
            args["accessToken"] = kToken;
        if (args.is_object()) args.erase("noToken");
        return backend.call(command, std::move(args));
    }

    void run(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << row.command << ": " << row.what);
            server.route(row.method, row.target, row.reply);
            const auto before = server.requests().size();
            EXPECT_EQ(call(row.command, row.args), row.want);
            const auto seen = server.requests();
            if (!row.body) {
                EXPECT_EQ(seen.size(), before) << "a request went out";
                continue;
            }
            ASSERT_EQ(seen.size(), before + 1);
            const auto& r = seen.back();
            EXPECT_EQ(r.request_line, std::string(row.method) + " " + row.target + " HTTP/1.1");
            EXPECT_EQ(r.body, *row.body);
            EXPECT_EQ(r.header("Authorization"),
                      row.bearer ? std::optional<std::string>(std::string("Bearer ") + kToken) : std::nullopt);
            if (!r.body.empty()) {
                EXPECT_EQ(r.header("Content-Type"), "application/json");
            }
            for (const auto& h : row.headers) EXPECT_EQ(r.header(h.name), h.value) << h.name;
        }
    }

    sim::cloud::Server server;
    Backend backend{BackendOptions{.origins = {{"cloud", server.origin()}, {"storage", server.origin()}}}};
};

}  // namespace qorvi::cloud::test
