// The back end driven through the qorvi-harness program, as outside checks do.

#include "app/contract.hpp"
#include "app/dispatcher.hpp"
#include "core/files.hpp"
#include "support/cloud_env.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace qorvi::testing {
namespace {

using core::Value;

Value parse(const char* text) { return core::parse_json(text).value(); }

// One run mixes good calls with an unknown command, missing arguments and a value out of range. A
// failing call is answered with err and does not change the exit code, which stays 0.
TEST(Harness, AnswersEveryCallAndExitsAtTheEndOfInput) {
    // The cloud origin is a port nothing listens on: the call's own text shows
    // the request it built and nothing leaves the machine.
    const std::string cloud = fmt::format("http://127.0.0.1:{}", refused_port());
    // Call 1 differs from a real command in its capital C alone, so names are matched by case. In
    // call 3 the port 70000 is above 65535, the largest u16. The last id is a string, which must
    // come back unchanged.
    auto run = run_harness(
        {
            R"({"id":1,"cmd":"Connect_ble_device","args":{}})",
            R"({"id":2,"cmd":"connect_ble_device","args":{}})",
            R"({"id":3,"cmd":"lan_live_output","args":{"ip":"127.0.0.1","udpPort":70000,"keyB64":"k","output":"o","state":true}})",
            R"({"id":4,"cmd":"debug_log","args":{"message":"a\nb"}})",
            R"({"id":5,"cmd":"debug_log","args":{}})",
            R"({"id":"six","cmd":"cloud_list_library","args":{"accessToken":"t","itemType":null}})",
        },
        {"--origin", "cloud=" + cloud});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"err":"Command Connect_ble_device not found"})"));
    EXPECT_EQ(
        run.answer(2),
        parse(
            R"({"id":2,"err":"invalid args `deviceId` for command `connect_ble_device`: command connect_ble_device missing required key deviceId"})"));
    EXPECT_EQ(
        run.answer(3),
        parse(
            R"({"id":3,"err":"invalid args `udpPort` for command `lan_live_output`: invalid value: integer `70000`, expected u16"})"));
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":null})"));
    EXPECT_EQ(
        run.answer(5),
        parse(
            R"({"id":5,"err":"invalid args `message` for command `debug_log`: command debug_log missing required key message"})"));
    // The string id is searched for by hand, as the other answers are fetched by number.
    for (const auto& line : run.lines) {
        if (line.contains("id") && line["id"] == "six") {
            EXPECT_EQ(line["err"], fmt::format("error sending request for url ({}/api/library)", cloud));
        }
    }
    EXPECT_EQ(run.lines.size(), 6u);
    // The message is printed as it came, with one newline; the call without a
    // message prints nothing. The JSON lines went to their own file.
    EXPECT_EQ(run.stdout_text, "a\nb\n");
}

// Two kinds of bad line come first: text that is not JSON, and an object without cmd. Neither may
// stop the valid call after them.
TEST(Harness, AMalformedLineIsAnsweredAndTheRestStillRuns) {
    auto run = run_harness({
        "not json",
        R"({"id":7,"args":{}})",
        R"({"id":8,"cmd":"debug_log","args":{"message":"after"}})",
    });
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    // No id can be read from text that does not parse, so the answer carries null.
    EXPECT_EQ(run.lines[0]["id"], nullptr);
    EXPECT_TRUE(run.lines[0].contains("err"));
    // This line is valid JSON, so its id 7 is kept, while the error text is the same as for the
    // unreadable line.
    EXPECT_EQ(run.answer(7)["err"], run.lines[0]["err"]);
    EXPECT_EQ(run.answer(8), parse(R"({"id":8,"ok":null})"));
    EXPECT_EQ(run.stdout_text, "after\n");
}

// The wanted tables are built in this process from the same standard dispatcher, so a new command
// needs no change here.
TEST(Harness, ListsTheCommandTableOrTheContractWithoutRunningCalls) {
    const struct {
        const char* flag;
        Value want;
    } cases[] = {
        {"--list-commands", app::command_table_json(app::Dispatcher::standard())},
        {"--list-contract", app::contract_json(app::Dispatcher::standard())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // The call on the input is there to show that it is not run: the output has a single line,
        // the table, and nothing is printed.
        auto run = run_harness({R"({"id":1,"cmd":"debug_log","args":{"message":"not run"}})"}, {c.flag});
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0], c.want);
        EXPECT_EQ(run.stdout_text, "");
    }
}

namespace fs = std::filesystem;

// The line is built as a JSON value and then written compactly, so that quotes or other special
// characters in the arguments are escaped.
std::string save_line(int id, std::string_view device, std::string_view key, std::string_view content) {
    Value line = {{"id", id},
                  {"cmd", "save_ble_cache_entry"},
                  {"args", {{"deviceId", device}, {"key", key}, {"md5", "m"}, {"content", content}}}};
    return core::compact(line);
}

bool has_temporary(const fs::path& dir) {
    for (const auto& n : names_in(dir))
        if (n.starts_with(".tmp-")) return true;
    return false;
}

// The first harness dies while writing and leaves a temporary file behind. A second one on the
// same data directory then saves normally, and by its end the leftover must be gone.
TEST(Harness, ACacheSaveKilledBeforeItsRenameLeavesNoTemporaryOnceTheNextSaveIsDone) {
    TempDir dir;
    const fs::path data = dir / "data", cache = data / "ble-file-cache";
    fs::create_directories(cache);

    // Files of at most 1 MiB: the save of 2 MiB ends the harness in the
    // middle of writing its temporary file, before the flush and the
    // rename, wherever the machine's load puts the other steps.
    const std::string large(2 << 20, 'c');
    // The last argument is the file size limit, 1 << 20 or 1,048,576 bytes, half of the content's
    // 2 << 20. The write that passes the limit raises SIGXFSZ, which by default ends the process.
    HarnessProcess saving({save_line(1, "AA:BB:CC:00:00:01", "big", large)}, {"--data-dir", data.string()}, 1 << 20);
    const auto killed = saving.wait();
    // A death by signal is reported as 128 plus the signal number, as shells do.
    ASSERT_EQ(killed.exit_code, 128 + SIGXFSZ) << killed.stderr_text;
    // Without a leftover at this point, the check after the second run would prove nothing.
    ASSERT_TRUE(has_temporary(cache)) << fmt::format("{}", fmt::join(names_in(cache), " "));

    // A device id of 240 characters: its file name is 245 bytes long.
    const std::string long_id(240, 'd');
    auto run = run_harness({save_line(2, "AA:BB:CC:00:00:01", "small", "s"), save_line(3, long_id, "k", "v")},
                           {"--data-dir", data.string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(2), parse(R"({"id":2,"ok":null})"));
    EXPECT_EQ(run.answer(3), parse(R"({"id":3,"ok":null})"));
    const auto names = names_in(cache);
    EXPECT_FALSE(has_temporary(cache)) << fmt::format("{}", fmt::join(names, " "));
    // One file for either device id of the second run is all that remains. The killed save never
    // reached its rename, so it adds no file.
    EXPECT_EQ(names.size(), 2u);
    // The cache file is indented by two spaces and has no newline at its end, and this comparison
    // is byte for byte.
    EXPECT_EQ(core::read_file(cache / (long_id + ".json")).value_or(""),
              "{\n  \"k\": {\n    \"md5\": \"m\",\n    \"content\": \"v\"\n  }\n}");
}

// The depth is tried in the id and in an argument, since both are parsed with the line. The
// process must survive 100,000 levels and still answer the calls that follow.
TEST(Harness, ALineNestedTooDeeplyIsAnsweredAsMalformed) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // One level is left free because the id sits inside the object of the call: kMaxJsonDepth - 1
    // arrays and that object together reach the bound exactly.
    const std::string bounded = std::string(core::kMaxJsonDepth - 1, '[') + std::string(core::kMaxJsonDepth - 1, ']');
    auto run = run_harness({
        R"({"id":)" + deep + R"(,"cmd":"debug_log","args":{"message":"deep id"}})",
        R"({"id":2,"cmd":"debug_log","args":{"message":"deep argument","extra":)" + deep + "}}",
        R"({"id":3,"cmd":"debug_log","args":{"message":"after"}})",
        // The deepest id whose answer line (one object around it) stays within the bound.
        R"({"id":)" + bounded + R"(,"cmd":"debug_log","args":{"message":"deep but within"}})",
    });
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 4u);
    const Value malformed =
        parse(R"({"id":null,"err":"the line is not a call: {\"id\":N,\"cmd\":\"name\",\"args\":{...}}"})");
    // Both refused lines are checked by position, as their answers carry no id. Even the readable
    // id 2 of the second line is lost, because the line is refused as a whole.
    EXPECT_EQ(run.lines[0], malformed);
    EXPECT_EQ(run.lines[1], malformed);
    EXPECT_EQ(run.answer(3), parse(R"({"id":3,"ok":null})"));
    // The id is a nest of arrays here, so the answer is taken by position and compared as text.
    EXPECT_EQ(core::compact(run.lines[3]), R"({"id":)" + bounded + R"(,"ok":null})");
    // The messages of the two refused lines are missing, which shows that those calls did not run.
    EXPECT_EQ(run.stdout_text, "after\ndeep but within\n");
}

// A mistake in the options ends the program with code 2 and the usage text, unlike a bad call,
// which is answered while the exit code stays 0.
TEST(Harness, RefusesUnknownOptions) {
    auto run = run_harness({}, {"--no-such-option"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.stderr_text.find("usage: qorvi-harness"), std::string::npos);
}

TEST(Harness, RefusesAnOriginOfNoKnownService) {
    // The first value names a service that is not in the list, and the second has no name before
    // the URL. The message repeats the value as it was given.
    for (const char* value : {"api=http://127.0.0.1:1", "http://127.0.0.1:1"}) {
        SCOPED_TRACE(value);
        auto run = run_harness({}, {"--origin", value});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_THAT(
            run.stderr_text,
            ::testing::StartsWith(std::string("--origin takes cloud=URL, storage=URL or sound=URL, not ") + value));
    }
}

TEST(Harness, TakesItsSimulatedControllersFromAFleetFile) {
    TempDir dir;
    // The stream is a temporary object that is destroyed at the end of this statement, so the file
    // is flushed and closed before the harness reads it.
    std::ofstream(dir / "fleet.json")
        << R"({"adapter":false,"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","layout":"v1"}]})";
    auto run = run_harness({R"({"id":1,"cmd":"debug_log","args":{"message":"up"}})"},
                           {"--sim", (dir / "fleet.json").string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":null})"));

    // The id is the same kind of address in lower case, which the fleet file does not accept.
    std::ofstream(dir / "bad.json") << R"({"peripherals":[{"id":"aa:bb:cc:dd:ee:ff"}]})";
    auto refused = run_harness({}, {"--sim", (dir / "bad.json").string()});
    EXPECT_EQ(refused.exit_code, 2);
    // The message starts with the file's path and goes on to the entry and field at fault, so a
    // user can find the place in a longer fleet.
    EXPECT_THAT(refused.stderr_text,
                ::testing::StartsWith((dir / "bad.json").string() + ": peripherals[0].id: expected six upper-case"));
    EXPECT_THAT(refused.stderr_text, ::testing::HasSubstr("usage: qorvi-harness"));
}

// The exclusion is tried with the two options in both orders, because it must not depend on which
// one is read first.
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

// Covers the commands that keep track of devices, with one simulated controller. The checks go by
// id and do not rely on the order in which the answers arrive.
TEST(Harness, RunsTheRegistryCommandsOnTheSimulatedRadio) {
    TempDir dir;
    std::ofstream(dir / "fleet.json")
        << R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","rssi":-60}]})";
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
    // Removing a device that is not in the fleet is no error: the answer is a snapshot whose last
    // event names the id.
    EXPECT_EQ(run.answer(7)["ok"]["lastEvent"], "Device 11:22:33:44:55:66 has been removed from managed devices.");
    // The fleet spells this id in upper case. The call uses lower case, and the error repeats it
    // as given.
    EXPECT_EQ(run.answer(8), parse(R"({"id":8,"err":"Peripheral not found: aa:bb:cc:00:00:01"})"));
    // The other four calls, which read capabilities, the snapshot, known devices and the signal
    // strength, must not send this event.
    EXPECT_EQ(run.events("ble://snapshot").size(), 4u);  // initialize, start, stop, unmanage
}

// The calls run in turn so that the scan of call 1 is over before the commands that address the
// controller by its id.
TEST(Harness, RunsTheBluetoothDeviceCommandsOnTheSimulatedRadio) {
    TempDir dir;
    std::ofstream(dir / "fleet.json")
        << R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","layout":"v1","session":{"allowPlain":true},)"
           R"("replies":{"GET_SYSTEM":{"payload":"{\"fw\":\"1.2\"}"}}}]})";
    // A fragment without braces, spliced into the args object of the calls from 2 on, where
    // further arguments may follow it after a comma.
    const std::string id = R"("deviceId":"AA:BB:CC:00:00:01")";
    auto run = run_harness_in_turn(
        {
            R"({"id":1,"cmd":"start_ble_scan","args":{}})",
            R"({"id":2,"cmd":"read_ble_system","args":{)" + id + "}}",
            R"({"id":3,"cmd":"send_ble_command","args":{)" + id + R"(,"commandText":"SET_VOLUME:7"}})",
            R"({"id":4,"cmd":"send_ble_command_quick","args":{)" + id + R"(,"commandText":"OUTPUT_ON:2"}})",
            R"({"id":5,"cmd":"ble_ota_begin_url","args":{)" + id +
                R"(,"url":"u","variant":"w","sha256":"s","size":1}})",
            R"({"id":6,"cmd":"ble_iot_start_provisioning","args":{)" + id + "}}",
            R"({"id":7,"cmd":"ble_set_hardware_token","args":{)" + id + R"(,"token":"token-123"}})",
            R"({"id":8,"cmd":"ble_provision_lan_key","args":{)" + id + R"(,"keyB64":null}})",
            R"({"id":9,"cmd":"ble_iot_clear_credentials","args":{)" + id + "}}",
        },
        {"--sim", (dir / "fleet.json").string(), "--virtual-time"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // The payload scripted for GET_SYSTEM comes back as a string holding JSON text, not as a
    // parsed object.
    EXPECT_EQ(run.answer(2)["ok"]["discoveredDevices"][0]["lastResponsePayload"], R"({"fw":"1.2"})");
    // These commands answer with a snapshot. The failing answer is printed whole, so that its err
    // text shows.
    for (int call : {3, 5, 6, 7, 9}) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(run.answer(call)["ok"]["discoveredDevices"].is_array()) << run.answer(call);
    }
    EXPECT_EQ(run.answer(4)["ok"], nullptr);
    // With keyB64 null the answer still carries a key. In base64, 32 bytes fill eleven groups of
    // three, the last one a byte short, and eleven times four characters is 44.
    EXPECT_EQ(run.answer(8)["ok"].get<std::string>().size(), 44u) << run.answer(8);
}

}  // namespace
}  // namespace qorvi::testing
