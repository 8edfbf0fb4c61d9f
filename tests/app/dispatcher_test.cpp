/*
 * Checks the command table, the extraction of arguments, the thread a command runs on and the
 * single answer a call gets. Most tests build a Backend, send a command name with JSON arguments
 * through call or call_async, and compare the CallResult, which is resolved with a value or
 * rejected with a text. Where the standard commands cannot show a behaviour, a test builds its own
 * Dispatcher and passes its address to the back end, so the table is declared first and outlives
 * it. Probe commands take nothing but page arguments and reach the running test through two global
 * pointers.
 */
#include "app/dispatcher.hpp"

#include "core/clock.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

namespace qorvi::app {
namespace {

using core::Value;
using testing::Backend;
using testing::BackendOptions;
using testing::CallResult;

Value parse(const char* text) { return core::parse_json(text).value(); }

TEST(CommandTable, HoldsEachOfTheEightySevenNamesOnceWithSixInPlace) {
    const auto commands = Dispatcher::standard().commands();
    EXPECT_EQ(commands.size(), 87u);
    std::set<std::string_view> in_place;
    for (const auto& c : commands) {
        // Both bounds are inclusive: a name has 8 to 35 characters, and a command outside that
        // range means changing these two lines.
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 35u) << c.name;
        if (c.runs == Runs::in_place) in_place.insert(c.name);
    }
    // Order does not matter but the set must match exactly, so moving a command between in place
    // and task fails here. The choice has weight, because an in-place command occupies the
    // dispatching thread until it is done.
    EXPECT_THAT(in_place,
                ::testing::UnorderedElementsAre("debug_log", "get_ble_protocol_info", "usb_list_ports",
                                                "usb_bundled_firmware", "media_upload_status", "media_upload_stop"));
}

// This command and the next are listed but not called, so their bodies exist just to give the
// table a signature to match.
core::Outcome<Value> listed_in_place(std::string, std::optional<std::uint16_t>, core::AppHandle) { return Value(); }
asio::awaitable<core::Outcome<Value>> listed_task(runtime::Runtime*, bool, std::optional<Value>, std::uint64_t) {
    co_return Value();
}

// The listing the page's wrappers are checked against: page arguments only,
// in extraction order, each with its kind and whether it may be absent.
TEST(CommandTable, ListsThePageArgumentsOfEachCommandInOrder) {
    // The app handle and the blocking pool are supplied by the back end, not by the page, so they
    // must be left out of the listing: listed_in_place takes three parameters and lists two.
    const Dispatcher table({
        in_place("listed_in_place", &listed_in_place, param::text("tag"), param::opt_u16("port"), param::app()),
        task("listed_task", &listed_task, param::blocking_pool(), param::boolean("on"), param::opt_json("extra"),
             param::u64("size")),
    });
    EXPECT_EQ(command_table_json(table), parse(R"([
        {"name":"listed_in_place","runs":"in_place","params":[
            {"name":"tag","kind":"text","optional":false},{"name":"port","kind":"u16","optional":true}]},
        {"name":"listed_task","runs":"task","params":[
            {"name":"on","kind":"boolean","optional":false},{"name":"extra","kind":"json","optional":true},
            {"name":"size","kind":"u64","optional":false}]}
    ])"));

    const Value standard = command_table_json(Dispatcher::standard());
    ASSERT_EQ(standard.size(), Dispatcher::standard().commands().size());
    // Looked up by name, so the command's place in the table is free to change.
    auto listed =
        std::find_if(standard.begin(), standard.end(), [](const Value& c) { return c["name"] == "lan_send_command"; });
    // Ends the test before the end iterator would be dereferenced.
    ASSERT_NE(listed, standard.end());
    // The parameters are a JSON array, so their order is compared too.
    EXPECT_EQ(*listed, parse(R"({"name":"lan_send_command","runs":"task","params":[
        {"name":"ip","kind":"text","optional":false},{"name":"tcpPort","kind":"u16","optional":true},
        {"name":"keyB64","kind":"text","optional":false},{"name":"id","kind":"text","optional":true},
        {"name":"command","kind":"text","optional":false},{"name":"args","kind":"json","optional":true}]})"));
}

TEST(Dispatch, NamesAreExactAndCaseSensitive) {
    Backend backend;
    for (const char* name :
         {"Connect_ble_device", "connect_ble_device ", "connect_ble_devic", "CONNECT_BLE_DEVICE", "", "debug_log\n"}) {
        SCOPED_TRACE(name);
        // The arguments are good for connect_ble_device, which leaves the name as the sole cause.
        // It is echoed unchanged, with its trailing space or line break, and an empty name leaves
        // two spaces in the text.
        EXPECT_EQ(backend.call(name, parse(R"({"deviceId":"AA"})")),
                  CallResult::rejected(fmt::format("Command {} not found", name)));
    }
}

TEST(Dispatch, ExtractionRejectsBeforeTheHandlerInTheOrderOfTheParameters) {
    Backend backend;
    // The row for lan_live_output without udpPort gets as far as state, so an absent optional
    // argument does not stop extraction, while a present one out of range does. Digits in a string
    // are not converted: port "8080" is rejected as a string.
    const struct {
        const char* command;
        const char* args;
        const char* want;
    } cases[] = {
        {"connect_ble_device", R"({})",
         "invalid args `deviceId` for command `connect_ble_device`: command connect_ble_device missing required key "
         "deviceId"},
        {"connect_ble_device", R"({"deviceId":null})",
         "invalid args `deviceId` for command `connect_ble_device`: invalid type: null, expected a string"},
        {"lan_live_output", R"({"ip":"10.0.0.9","udpPort":70000,"keyB64":"k","output":"o1","state":true})",
         "invalid args `udpPort` for command `lan_live_output`: invalid value: integer `70000`, expected u16"},
        // The first failing parameter in table order is the one reported.
        {"lan_live_output", R"({"udpPort":70000})",
         "invalid args `ip` for command `lan_live_output`: command lan_live_output missing required key ip"},
        {"lan_live_output", R"({"ip":"10.0.0.9","keyB64":"k","output":"o1"})",
         "invalid args `state` for command `lan_live_output`: command lan_live_output missing required key state"},
        {"ble_ota_begin_url", R"({"deviceId":"A","url":"u","variant":"v","sha256":"s","size":-1})",
         "invalid args `size` for command `ble_ota_begin_url`: invalid value: integer `-1`, expected u64"},
        {"wait_for_cloud_auth_callback", R"({"port":"8080","timeoutMs":1})",
         "invalid args `port` for command `wait_for_cloud_auth_callback`: invalid type: string \"8080\", expected u16"},
        {"lan_status_listen", R"({"peers":[["d","i"]]})",
         "invalid args `peers` for command `lan_status_listen`: invalid length 2, expected struct StatusPeerArg with "
         "3 elements"},
        {"debug_log", R"({"message":7})",
         "invalid args `message` for command `debug_log`: invalid type: integer `7`, expected a string"},
        {"elevenlabs_generate_sound", R"({"prompt":"x","durationSeconds":"2"})",
         "invalid args `durationSeconds` for command `elevenlabs_generate_sound`: invalid type: string \"2\", "
         "expected f32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(backend.call(c.command, parse(c.args)), CallResult::rejected(c.want));
    }
}

/// A cloud origin nothing listens on: a cloud call's error text shows the
/// request it built, and nothing leaves the machine.
std::string refused_origin() { return fmt::format("http://127.0.0.1:{}", qorvi::testing::refused_port()); }

TEST(Dispatch, OptionalArgumentsSentAsNullBehaveAsAbsent) {
    const std::string cloud = refused_origin();
    Backend backend(BackendOptions{.origins = {{"cloud", cloud}}});
    // The error text carries the address that was requested, so it shows limit=20 being filled in
    // both when limit is absent and when it is null.
    const auto want = fmt::format("error sending request for url ({}/api/devices/d/alerts?limit=20)", cloud);
    for (const char* args :
         {R"({"deviceId":"d","accessToken":"t"})", R"({"deviceId":"d","accessToken":"t","limit":null})"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(backend.call("cloud_list_alerts", parse(args)), CallResult::rejected(want));
    }
}

TEST(Dispatch, ArgumentsThatAreNoObjectAreMissingMembers) {
    Backend backend;
    // An array has no member deviceId, so the answer is the same as for an empty object.
    EXPECT_EQ(backend.call("connect_ble_device", parse(R"(["AA"])")),
              CallResult::rejected("invalid args `deviceId` for command `connect_ble_device`: command "
                                   "connect_ble_device missing required key deviceId"));
    // A command without arguments runs on a null argument value.
    const std::string storage = refused_origin();
    Backend offline(BackendOptions{.origins = {{"storage", storage}}});
    // A failed request is the proof wanted here: the command got past extraction and started its
    // work.
    EXPECT_EQ(offline.call("fetch_mp3_list", Value()),
              CallResult::rejected(fmt::format("error sending request for url ({}/mp3/files.json)", storage)));
}

// A table of probe commands shows where each kind of command runs and that
// the dispatcher never serialises calls.
struct Probe {
    // Commands may report from the dispatching thread and from workers, so the list is locked
    // while it grows.
    std::mutex m;
    std::vector<std::thread::id> threads;
    void saw() {
        std::lock_guard lock(m);
        threads.push_back(std::this_thread::get_id());
    }
};
// The commands are free functions, so a test points these at its own local object before the first
// call and clears them at the end. A probe command run while its pointer is null would crash.
Probe* probe = nullptr;
std::latch* both_inside = nullptr;

// The body of an asio::awaitable starts when it is first resumed, not when the function is called,
// so saw records the thread that runs the task. The tag is taken by value and so lives in the
// coroutine's frame.
asio::awaitable<core::Outcome<Value>> probe_task(std::string tag) {
    probe->saw();
    co_return Value(tag);
}
core::Outcome<Value> probe_in_place(std::string tag) {
    probe->saw();
    return Value(tag);
}
// Answers its tag when the other call arrived inside the command while this
// one was in it too, and "alone" when it waited in vain.
asio::awaitable<core::Outcome<Value>> rendezvous(std::string tag) {
    // The latch starts at 2, one count for each call, so a test may make no more than two. The
    // wait below is bounded by 5000 sleeps of a millisecond, at least five seconds, so calls run
    // one after the other end in a failed comparison and not in a hang.
    both_inside->count_down();
    // A latch has no wait a coroutine can await: look every millisecond.
    for (int i = 0; i < 5000 && !both_inside->try_wait(); ++i) co_await core::sleep_for(std::chrono::milliseconds(1));
    // The loop also ends when its sleeps are used up, so the latch is asked again to tell the two
    // cases apart.
    co_return Value(both_inside->try_wait() ? tag : "alone");
}

TEST(Dispatch, InPlaceCommandsRunOnTheDispatchingThreadTasksOnWorkers) {
    Probe p;
    probe = &p;
    const Dispatcher table({
        in_place("probe_in_place", &probe_in_place, param::text("tag")),
        task("probe_task", &probe_task, param::text("tag")),
    });
    // Declared after the table and the probe, so it is destroyed before them.
    Backend backend(BackendOptions{.dispatcher = &table});

    // call returns the finished answer, so the first command has recorded its thread before the
    // second starts. Entry 0 is thus the in-place command and entry 1 the task.
    EXPECT_EQ(backend.call("probe_in_place", parse(R"({"tag":"a"})")), CallResult::resolved("a"));
    EXPECT_EQ(backend.call("probe_task", parse(R"({"tag":"b"})")), CallResult::resolved("b"));
    // Has to stop the test on a wrong count, since both entries are indexed next.
    ASSERT_EQ(p.threads.size(), 2u);
    EXPECT_EQ(p.threads[0], std::this_thread::get_id());
    EXPECT_NE(p.threads[1], std::this_thread::get_id());
    probe = nullptr;
}

TEST(Dispatch, ACallBeforeTheSetupHookIsRejectedNotCrashed) {
    Backend backend(BackendOptions{.no_setup = true});
    // This command runs in place and the next one as a task, so both ways of running are tried
    // without the device service.
    EXPECT_EQ(backend.call("get_ble_protocol_info"),
              CallResult::rejected("get_ble_protocol_info: the device service is not set up"));
    EXPECT_EQ(backend.call("unmanage_ble_device", parse(R"({"deviceId":"AA"})")),
              CallResult::rejected("unmanage_ble_device: the device service is not set up"));
    // debug_log does not need the device service and works before setup.
    EXPECT_EQ(backend.call("debug_log", parse(R"({"message":"x"})")), CallResult::resolved(nullptr));
}

TEST(Dispatch, AnInPlaceCommandAnswersBeforeTheDispatcherReturns) {
    Backend backend;
    auto answer = backend.call_async("debug_log", parse(R"({"message":"x"})"));
    // Waiting zero seconds just looks at the state, so the answer must already be there when
    // call_async returns.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), CallResult::resolved(nullptr));
}

TEST(Dispatch, TwoCallsOfOneCommandRunAtOnce) {
    // Declared before the back end, so it is still there for a task that is looking at it.
    std::latch latch(2);
    both_inside = &latch;
    const Dispatcher table({task("rendezvous", &rendezvous, param::text("tag"))});
    Backend backend(BackendOptions{.dispatcher = &table});
    // Both calls are under way before either answer is fetched. With call in place of call_async,
    // the first would wait in vain and answer "alone", and the second would then find the latch at
    // zero and still answer "two".
    auto first = backend.call_async("rendezvous", parse(R"({"tag":"one"})"));
    auto second = backend.call_async("rendezvous", parse(R"({"tag":"two"})"));
    EXPECT_EQ(first.get(), CallResult::resolved("one"));
    EXPECT_EQ(second.get(), CallResult::resolved("two"));
    both_inside = nullptr;
}

asio::awaitable<core::Outcome<Value>> throws_in_task(std::string kind) {
    // The throw comes after a wait, as a failing allocation deep in a task's work would.
    co_await core::sleep_for(std::chrono::milliseconds(1));
    if (kind == "memory") throw std::bad_alloc();
    if (kind == "error") throw std::runtime_error("the table is broken");
    // An int is not a std::exception and has no message, which covers the sentence without
    // details.
    throw 42;
}
core::Outcome<Value> throws_in_place(std::string kind) {
    // Kinds other than "memory" end in the runtime_error below.
    if (kind == "memory") throw std::bad_alloc();
    throw std::runtime_error("the table is broken");
}

// A command whose work fails by an exception still answers its call, with a
// sentence the page can show, and the back end goes on serving calls.
TEST(Dispatch, ACommandThatThrowsAnswersAnError) {
    const Dispatcher table({
        task("throws_in_task", &throws_in_task, param::text("kind")),
        in_place("throws_in_place", &throws_in_place, param::text("kind")),
    });
    // One back end serves all five rows, so each row after the first also shows that it survived
    // the throw before.
    Backend backend(BackendOptions{.dispatcher = &table});
    // Lack of memory has a sentence of its own, another std::exception adds its message in
    // brackets, and anything else is just an internal error.
    const struct {
        const char* command;
        const char* kind;
        const char* want;
    } cases[] = {
        {"throws_in_task", "memory", "The command throws_in_task failed: there was not enough memory."},
        {"throws_in_task", "error", "The command throws_in_task failed: an internal error (the table is broken)."},
        {"throws_in_task", "other", "The command throws_in_task failed: an internal error."},
        {"throws_in_place", "memory", "The command throws_in_place failed: there was not enough memory."},
        {"throws_in_place", "error", "The command throws_in_place failed: an internal error (the table is broken)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.kind));
        // Builds an object with the single member kind, such as {"kind":"memory"}.
        EXPECT_EQ(backend.call(c.command, Value{{"kind", c.kind}}), CallResult::rejected(c.want));
    }
}

TEST(Reply, IsAnsweredExactlyOnceAndADroppedReplyRejects) {
    // Outlives both replies, because a reply may still write its answer here while it is being
    // destroyed.
    std::vector<core::Outcome<Value>> answers;
    {
        Reply reply([&](core::Outcome<Value> o) { answers.push_back(std::move(o)); });
        reply.resolve(1);
        // Comes after the answer and must be ignored; if it got through, the count below would be
        // three.
        reply.reject("late");
    }
    {
        // Nothing answers this reply, so its destruction at the closing brace delivers the failure
        // checked last.
        Reply dropped([&](core::Outcome<Value> o) { answers.push_back(std::move(o)); });
    }
    // One answer from each reply, in the order of the two blocks.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], Value(1));
    EXPECT_EQ(answers[1], core::Outcome<Value>(core::fail("the command ended without an answer")));
}

}  // namespace
}  // namespace qorvi::app
