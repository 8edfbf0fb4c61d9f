/*
 * Checks the table of grants and the built-in operations that a page reaches through "plugin:"
 * commands. A test builds BuiltIns from an identity and a set of host effects, makes a call with
 * JSON arguments, then compares the answer, refusals as whole sentences. The effects come from a
 * Recorder, which notes what the host was asked to do, so a test can also show that a refused call
 * had no effect. The last test uses effects that throw and takes its answers through the callback
 * of call_async.
 */
#include "platform/desktop/builtins.hpp"

#include "platform/desktop/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>

namespace qorvi::desktop {
namespace {

using core::Value;

// The closures made by effects() write into these fields through `this`. A Recorder must therefore
// stay where it is and outlive the BuiltIns that holds them, which is why the tests declare it
// first.
struct Recorder {
    std::vector<std::string> opened;
    std::vector<int> exits;
    int restarts = 0;
    std::vector<std::pair<std::string, Value>> delivered;

    HostEffects effects() {
        return HostEffects{
            .exit = [this](int c) { exits.push_back(c); },
            .restart = [this] { ++restarts; },
            .open_url = [this](const std::string& u) -> core::Outcome<void> {
                // The recorder accepts every address, so a refusal seen in a test comes from
                // BuiltIns and not from this effect.
                opened.push_back(u);
                return {};
            },
            .deliver = [this](std::string_view n, const Value& p) { delivered.emplace_back(std::string(n), p); },
            .secure_store = nullptr,
        };
    }
};

// The fields are filled by position: the tests below expect the first three back as name, version
// and identifier, so reordering them breaks the answers.
AppIdentity identity() { return {"Qorvi Duzuzoz Urarud", "0.1.25", "com.qorvi.controlcenter", "WebKitGTK 2"}; }

// Takes the value out without a check, so `t` must be valid JSON; malformed arguments are tested
// with well-formed JSON of the wrong shape.
Value parse(const char* t) { return core::parse_json(t).value(); }

TEST(Permissions, TheMainWindowHoldsExactlyTheNinetySixGrants) {
    const auto granted = granted_operations();
    EXPECT_EQ(granted.size(), 96u);
    // A set drops duplicates, so an equal size here shows that no operation is granted twice; the
    // first count alone would not notice one.
    std::set<std::string_view> unique(granted.begin(), granted.end());
    EXPECT_EQ(unique.size(), 96u);
    const struct {
        const char* window;
        const char* op;
        bool allowed;
    } cases[] = {
        {"main", "app:version", true},
        {"main", "event:listen", true},
        {"main", "opener:open-url", true},
        {"main", "updater:download-and-install", true},
        {"main", "process:restart", true},
        {"main", "resources:close", true},
        {"main", "window:title", true},
        {"main", "window:set-title", false},  // the page may read the window, never change it
        {"main", "window:close", false},
        {"main", "webview:create-webview", false},
        {"main", "fs:read-file", false},
        {"other", "app:version", false},
        {"", "app:version", false},
    };
    // Grants belong to a pair of window and operation: "app:version" passes for "main" and fails
    // for "other" and for an empty label.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto r = check_permission(c.window, c.op);
        EXPECT_EQ(r.has_value(), c.allowed);
        // An error exists only on a refusal, so the text is read for those rows alone;
        // "fs:read-file" gives "fs:read-file not allowed on window main".
        if (!c.allowed) {
            EXPECT_EQ(r.error(), fmt::format("{} not allowed on window {}", c.op, c.window));
        }
    }
}

// The scheme decides, in any letter case. Web addresses also need the two slashes, so
// "https:example.org" is refused, while "mailto:" and "tel:" do without them.
TEST(Opener, OpensOnlyWebMailAndTelephoneAddresses) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.org/a?b", true},
        {"http://example.org", true},
        {"HTTPS://example.org", true},
        {"mailto:someone@example.org", true},
        {"tel:+15551234", true},
        {"file:///etc/passwd", false},
        {"qorvi://localhost/index.html", false},
        {"javascript:alert(1)", false},
        {"https:example.org", false},
        {"ftp://example.org", false},
        {"", false},
        {"--help", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new recorder for each row keeps an address opened by an earlier row out of this row's
        // list.
        Recorder rec;
        BuiltIns builtins(identity(), rec.effects());
        Value args = Value::object();
        args["url"] = c.url;
        auto r = builtins.call("main", "plugin:opener|open_url", args);
        EXPECT_EQ(r.has_value(), c.opened);
        EXPECT_EQ(rec.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
        if (!c.opened) {
            EXPECT_EQ(r.error(), fmt::format("Not allowed to open url {}", c.url));
        }
    }
}

TEST(BuiltIns, AnswerTheIdentityAndRefuseWhatIsNotGranted) {
    Recorder rec;
    BuiltIns b(identity(), rec.effects());
    EXPECT_EQ(b.call("main", "plugin:app|version", Value::object()), Value("0.1.25"));
    EXPECT_EQ(b.call("main", "plugin:app|name", Value::object()), Value("Qorvi Duzuzoz Urarud"));
    // An operation that needs no arguments accepts null as well as an empty object.
    EXPECT_EQ(b.call("main", "plugin:app|identifier", nullptr), Value("com.qorvi.controlcenter"));
    EXPECT_EQ(b.call("popup", "plugin:app|version", Value::object()),
              core::Outcome<Value>(core::fail("app:version not allowed on window popup")));
    // The page's "window|set_title" turns into the grant name "window:set-title": the bar becomes
    // a colon and the underscore a hyphen, and the refusal uses that form.
    EXPECT_EQ(b.call("main", "plugin:window|set_title", Value::object()),
              core::Outcome<Value>(core::fail("window:set-title not allowed on window main")));
    // This operation gets a sentence of its own, so the page can tell an absent feature from a
    // missing grant.
    EXPECT_EQ(b.call("main", "plugin:tray|new", Value::object()),
              core::Outcome<Value>(core::fail("tray:new is not available in this build")));
    // With no bar there is no operation name to take out, so the refusal repeats the command as it
    // was sent.
    EXPECT_EQ(b.call("main", "plugin:nonsense", Value::object()),
              core::Outcome<Value>(core::fail("Command plugin:nonsense not found")));
    EXPECT_FALSE(BuiltIns::is_builtin("debug_log"));
    EXPECT_TRUE(BuiltIns::is_builtin("plugin:app|version"));
}

TEST(BuiltIns, ListenersDecideWhichEventsThePageHears) {
    Recorder rec;
    BuiltIns b(identity(), rec.effects());
    EXPECT_FALSE(b.listeners().has_listeners("lan-status"));
    // Listening answers with the handler's number, and that number is what the page later passes
    // to unlisten as "eventId".
    EXPECT_EQ(b.call("main", "plugin:event|listen", parse(R"({"event":"lan-status","handler":4})")), Value(4));
    EXPECT_EQ(b.call("main", "plugin:event|listen", parse(R"({"event":"lan-status","handler":5})")), Value(5));
    EXPECT_TRUE(b.listeners().has_listeners("lan-status"));
    // Event names match whole: a name one letter short of a registered one has no listeners.
    EXPECT_FALSE(b.listeners().has_listeners("lan-statu"));
    // Handler 5 is still registered after 4 goes, so the event counts as heard until the second
    // unlisten.
    ASSERT_TRUE(b.call("main", "plugin:event|unlisten", parse(R"({"event":"lan-status","eventId":4})")));
    EXPECT_TRUE(b.listeners().has_listeners("lan-status"));
    ASSERT_TRUE(b.call("main", "plugin:event|unlisten", parse(R"({"event":"lan-status","eventId":5})")));
    EXPECT_FALSE(b.listeners().has_listeners("lan-status"));

    // A missing handler and an array in place of an object both answer with an error.
    EXPECT_FALSE(b.call("main", "plugin:event|listen", parse(R"({"event":"x"})")));
    EXPECT_FALSE(b.call("main", "plugin:event|listen", parse(R"(["x",1])")));

    // Nothing listens for "ping" here, yet the emit still reaches the host's deliver effect, once
    // and with its payload unchanged.
    ASSERT_TRUE(b.call("main", "plugin:event|emit", parse(R"({"event":"ping","payload":{"n":1}})")));
    ASSERT_EQ(rec.delivered.size(), 1u);
    EXPECT_EQ(rec.delivered[0].first, "ping");
    EXPECT_EQ(rec.delivered[0].second, parse(R"({"n":1})"));
}

TEST(BuiltIns, ProcessControlAndResources) {
    Recorder rec;
    BuiltIns b(identity(), rec.effects());
    ASSERT_TRUE(b.call("main", "plugin:process|exit", parse(R"({"code":3})")));
    ASSERT_TRUE(b.call("main", "plugin:process|exit", Value::object()));
    ASSERT_TRUE(b.call("main", "plugin:process|restart", Value::object()));
    // The recorded exit returns, so the test can go on calling. The second call named no code and
    // counts as 0.
    EXPECT_EQ(rec.exits, (std::vector<int>{3, 0}));
    EXPECT_EQ(rec.restarts, 1);
    // No resource was ever handed out in this test, so any id is unknown to the host.
    EXPECT_EQ(b.call("main", "plugin:resources|close", parse(R"({"rid":9})")),
              core::Outcome<Value>(core::fail("resource id 9 is invalid")));
}

// An operation whose effect fails by an exception answers the page once,
// with a sentence, instead of leaving its call unsettled.
TEST(BuiltIns, AnOperationThatThrowsAnswersAnError) {
    HostEffects effects;
    effects.open_url = [](const std::string&) -> core::Outcome<void> { throw std::bad_alloc(); };
    effects.exit = [](int) { throw std::runtime_error("no main loop"); };
    BuiltIns b(identity(), std::move(effects));
    const struct {
        const char* command;
        const char* args;
        const char* want;
    } cases[] = {
        {"plugin:opener|open_url", R"({"url":"https://example.com/"})",
         "The operation opener:open-url failed: there was not enough memory."},
        {"plugin:process|exit", R"({"code":1})",
         "The operation process:exit failed: an internal error (no main loop)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<core::Outcome<Value>> answers;
        // Answers are collected in a list so that a second one would show. The size is read as
        // soon as call_async returns, so with no background executor set the answer has to come
        // before that.
        b.call_async("main", c.command, parse(c.args), [&](core::Outcome<Value> o) { answers.push_back(o); });
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], core::Outcome<Value>(core::fail(c.want)));
    }
}

}  // namespace
}  // namespace qorvi::desktop
