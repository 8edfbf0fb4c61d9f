// The back end driven through the qorvi-harness program, as outside checks do.

#include "app/dispatcher.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qorvi::testing {
namespace {

using core::Value;

Value parse(const char* text) { return core::parse_json(text).value(); }

TEST(Harness, AnswersEveryCallAndExitsAtTheEndOfInput) {
    auto run = run_harness({
        R"({"id":1,"cmd":"Connect_ble_device","args":{}})",
        R"({"id":2,"cmd":"connect_ble_device","args":{}})",
        R"({"id":3,"cmd":"lan_live_output","args":{"ip":"127.0.0.1","udpPort":70000,"keyB64":"k","output":"o","state":true}})",
        R"({"id":4,"cmd":"debug_log","args":{"message":"a\nb"}})",
        R"({"id":5,"cmd":"debug_log","args":{}})",
        R"({"id":"six","cmd":"cloud_list_library","args":{"accessToken":"t","itemType":null}})",
    });
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"err":"Command Connect_ble_device not found"})"));
    EXPECT_EQ(run.answer(2),
              parse(R"({"id":2,"err":"invalid args `deviceId` for command `connect_ble_device`: command connect_ble_device missing required key deviceId"})"));
    EXPECT_EQ(run.answer(3),
              parse(R"({"id":3,"err":"invalid args `udpPort` for command `lan_live_output`: invalid value: integer `70000`, expected u16"})"));
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":null})"));
    EXPECT_EQ(run.answer(5),
              parse(R"({"id":5,"err":"invalid args `message` for command `debug_log`: command debug_log missing required key message"})"));
    for (const auto& line : run.lines) {
        if (line.contains("id") && line["id"] == "six") {
            EXPECT_EQ(line["err"], "cloud_list_library is not available in this build yet");
        }
    }
    EXPECT_EQ(run.lines.size(), 6u);
    // The message is printed as it came, with one newline; the call without a
    // message prints nothing. The JSON lines went to their own file.
    EXPECT_EQ(run.stdout_text, "a\nb\n");
}

TEST(Harness, AMalformedLineIsAnsweredAndTheRestStillRuns) {
    auto run = run_harness({
        "not json",
        R"({"id":7,"args":{}})",
        R"({"id":8,"cmd":"debug_log","args":{"message":"after"}})",
    });
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0]["id"], nullptr);
    EXPECT_TRUE(run.lines[0].contains("err"));
    EXPECT_EQ(run.answer(7)["err"], run.lines[0]["err"]);
    EXPECT_EQ(run.answer(8), parse(R"({"id":8,"ok":null})"));
    EXPECT_EQ(run.stdout_text, "after\n");
}

TEST(Harness, ListsTheCommandTableWithoutRunningCalls) {
    auto run = run_harness({R"({"id":1,"cmd":"debug_log","args":{"message":"not run"}})"}, {"--list-commands"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], app::command_table_json(app::Dispatcher::standard()));
    EXPECT_EQ(run.stdout_text, "");
}

TEST(Harness, RefusesUnknownOptions) {
    auto run = run_harness({}, {"--no-such-option"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.stderr_text.find("usage: qorvi-harness"), std::string::npos);
}

TEST(Harness, TakesItsSimulatedControllersFromAFleetFile) {
    TempDir dir;
    std::ofstream(dir / "fleet.json") << R"({"adapter":false,"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","layout":"v1"}]})";
    auto run = run_harness({R"({"id":1,"cmd":"debug_log","args":{"message":"up"}})"},
                           {"--sim", (dir / "fleet.json").string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":null})"));

    std::ofstream(dir / "bad.json") << R"({"peripherals":[{"id":"aa:bb:cc:dd:ee:ff"}]})";
    auto refused = run_harness({}, {"--sim", (dir / "bad.json").string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_THAT(refused.stderr_text, ::testing::StartsWith((dir / "bad.json").string() +
                                                           ": peripherals[0].id: expected six upper-case"));
    EXPECT_THAT(refused.stderr_text, ::testing::HasSubstr("usage: qorvi-harness"));
}

TEST(Harness, RefusesABadBleChoiceAndTheTwoRadiosTogether) {
    TempDir dir;
    std::ofstream(dir / "fleet.json") << R"({"peripherals":[]})";
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--ble", "sim"}, "--ble takes system, not sim"},
        {{"--ble", "system", "--sim", (dir / "fleet.json").string()}, "--sim and --ble system exclude each other"},
        {{"--sim", (dir / "fleet.json").string(), "--ble", "system"}, "--sim and --ble system exclude each other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto run = run_harness({}, c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_THAT(run.stderr_text, ::testing::StartsWith(c.error));
    }
}

TEST(Harness, RunsTheRegistryCommandsOnTheSimulatedRadio) {
    TempDir dir;
    std::ofstream(dir / "fleet.json") << R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","rssi":-60}]})";
    auto run = run_harness(
        {
            R"({"id":1,"cmd":"get_app_capabilities","args":{}})",
            R"({"id":2,"cmd":"initialize_ble","args":{}})",
            R"({"id":3,"cmd":"start_ble_scan","args":{}})",
            R"({"id":4,"cmd":"stop_ble_scan","args":{}})",
            R"({"id":5,"cmd":"get_ble_scan_snapshot","args":{}})",
            R"({"id":6,"cmd":"list_known_devices","args":{}})",
            R"({"id":7,"cmd":"unmanage_ble_device","args":{"deviceId":"11:22:33:44:55:66"}})",
            R"({"id":8,"cmd":"read_device_rssi","args":{"peripheralId":"aa:bb:cc:00:00:01"}})",
        },
        {"--sim", (dir / "fleet.json").string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1)["ok"]["transports"][0]["ready"], true);
    for (int id : {2, 3, 4, 5}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run.answer(id)["ok"]["transportReady"], true);
    }
    EXPECT_TRUE(run.answer(6)["ok"].is_array());
    EXPECT_EQ(run.answer(7)["ok"]["lastEvent"], "Device 11:22:33:44:55:66 has been removed from managed devices.");
    EXPECT_EQ(run.answer(8), parse(R"({"id":8,"err":"Peripheral not found: aa:bb:cc:00:00:01"})"));
    EXPECT_EQ(run.events("ble://snapshot").size(), 4u);  // initialize, start, stop, unmanage
}

}  // namespace
}  // namespace qorvi::testing
