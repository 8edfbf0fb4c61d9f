// The adoption commands through the qorvi-harness program on the real clock,
// against the simulated controllers of a fleet file, as outside checks drive
// them.

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace qorvi::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two tests run the harness program with lists of JSON calls and check its answers by call id, its
// stderr lines and its events. In the first test, a first run probes, adopts, unlocks and scans;
// the key file it leaves is then read and put into a second fleet, so the second run builds on
// what the first one stored. The other test passes no fleet and expects five commands to refuse.
// Answers are compared as parsed JSON and log lines as exact text.
core::Value parse(std::string_view text) { return core::parse_json(text).value(); }

// Each controller takes one branch: 1 reports generation 3 and is probed, 2 reports no auth_model
// and 3 reports 4, so both are refused, 4 is in pairing mode and enrolls, 5 is not and answers
// notPairable, and 6 has no stored key to unlock with.
TEST(AdoptionHarness, ProbesAdoptsAndUnlocksTheSimulatedControllers) {
    TempDir dir;
    // Both runs get this directory, which is how the second one finds the key and the
    // registration.
    const std::string data = (dir / "data").string();
    // The temporary stream closes the file at the end of the statement, before the program reads
    // it. Doubled braces are fmt's escape for single ones; the controllers' own JSON comes in as
    // arguments and needs none.
    std::ofstream(dir / "fleet.json") << fmt::format(
        R"({{"peripherals":[{},{},{},{},{},{}]}})",
        v1_controller(1, R"("name":"Lab","rssi":-55,"deviceInfo":{"model":"QV-4","serial":"H3","auth_model":3})"),
        v1_controller(2, R"("deviceInfo":{"serial":"H0"})"),
        v1_controller(3, R"("deviceInfo":{"serial":"H4","auth_model":4})"),
        v1_controller(4, R"("deviceInfo":{"model":"QV-8","serial":"HA","auth_model":3},"pairingMode":true,
            "enroll":{"result":0,"slot":5})"),
        v1_controller(5, R"("deviceInfo":{"model":"QV-8","serial":"HB","auth_model":3})"),
        v1_controller(6, R"("deviceInfo":{"serial":"HC","auth_model":3})"));

    // Every call on a controller of its own, so that they can run side by side;
    // on the virtual clock, which jumps each 3 s window (and the hour-long
    // scan, which no test could sit through) as soon as the back end waits.
    auto run = run_harness(
        {
            harness_call(1, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:01"})"),
            harness_call(2, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:02"})"),
            harness_call(3, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:03"})"),
            harness_call(4, "adopt_v3", R"({"peripheralId":"AA:BB:CC:00:00:04","peerLabel":"Stage"})"),
            harness_call(5, "adopt_v3", R"({"peripheralId":"AA:BB:CC:00:00:05","peerLabel":"Side"})"),
            harness_call(6, "unlock_v3", R"({"peripheralId":"AA:BB:CC:00:00:06"})"),
            harness_call(7, "adoption_scan", R"({"timeoutSecs":0})"),
            harness_call(8, "adoption_scan", R"({"timeoutSecs":3600})"),
        },
        {"--sim", (dir / "fleet.json").string(), "--data-dir", data, "--virtual-time"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":{"authModel":3,"serial":"H3","model":"QV-4"}})"));
    EXPECT_THAT(run.answer(2)["err"].get<std::string>(), ::testing::StartsWith("FIRMWARE_UPDATE_REQUIRED: "));
    EXPECT_THAT(run.answer(3)["err"].get<std::string>(),
                ::testing::StartsWith("APP_UPDATE_REQUIRED: This device needs a newer version of Qorvi Duzuzoz "
                                      "Urarud (it speaks pairing generation 4; this app supports up to 3)."));
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":{"kind":"enrolled","slot":5,"serial":"HA"}})"));
    EXPECT_EQ(run.answer(5), parse(R"({"id":5,"ok":{"kind":"notPairable","serial":"HB","variant":"QV-8"}})"));
    EXPECT_EQ(run.answer(6), parse(R"({"id":6,"ok":{"kind":"needsEnrollment"}})"));
    const core::Value listed = run.answer(7)["ok"];
    ASSERT_EQ(listed.size(), 6u);
    // A window of zero seconds and one of an hour list the same six controllers.
    EXPECT_EQ(run.answer(8)["ok"].size(), 6u);
    EXPECT_EQ(listed[0], parse(R"({"peripheral_id":"AA:BB:CC:00:00:01","name":"Lab","rssi":-55})"));

    EXPECT_THAT(run.stderr_text, HasSubstr("[auth] probe_device_auth(AA:BB:CC:00:00:01) -> Ok(DeviceAuthProbe { "
                                           "auth_model: 3, serial: \"H3\", model: \"QV-4\" })\n"));
    EXPECT_THAT(run.stderr_text, HasSubstr("[auth-v3] adopt_v3(AA:BB:CC:00:00:04, Stage)\n"));
    EXPECT_THAT(run.stderr_text, HasSubstr("[auth-v3] adopt_v3 result: Ok(Enrolled { slot: 5, serial: \"HA\" })\n"));
    EXPECT_THAT(run.stderr_text, HasSubstr("[auth-v3] adopt_v3 result: Ok(NotPairable { serial: \"HB\", "
                                           "variant: \"QV-8\" })\n"));
    EXPECT_THAT(run.stderr_text, HasSubstr("[auth-v3] unlock_v3(AA:BB:CC:00:00:06) -> Ok(NeedsEnrollment)\n"));
    EXPECT_THAT(run.stderr_text, HasSubstr("[adopt-cmd] adoption_scan: found 6 candidate(s): "));
    // Only the successful enrollment emits a snapshot; the notPairable adoption, the unlock and
    // the scans emit none.
    ASSERT_EQ(run.events("ble://snapshot").size(), 1u);  // the enrolled device's
    EXPECT_EQ(run.events("ble://snapshot")[0]["payload"]["lastEvent"],
              "Device Stage adopted and registered as managed.");

    // A missing file becomes empty text, which fails the match below instead of throwing here.
    const std::string keys = core::read_file(dir / "data" / "ble-enrollment-keys.json").value_or("");
    std::smatch key;
    // The pattern must match the whole file, so HA is its only entry and controller 5 left no key.
    // The group captures the 64 digits for the second fleet; it points into keys, which therefore
    // has to outlive it.
    ASSERT_TRUE(std::regex_match(keys, key, std::regex("\\{\n  \"HA\": \"([0-9a-f]{64})\"\n\\}"))) << keys;

    // A later run: the device still holds the key it handed out, and the
    // managed device is listed as managed once a scan sees it.
    std::ofstream(dir / "fleet2.json") << fmt::format(
        R"({{"peripherals":[{}]}})",
        v1_controller(
            4, fmt::format(R"("deviceInfo":{{"serial":"HA","auth_model":3}},"enrolledKeys":["{}"])", key[1].str())));
    // This run has no virtual-time option, so it uses the real clock.
    auto later = run_harness(
        {
            harness_call(1, "unlock_v3", R"({"peripheralId":"AA:BB:CC:00:00:04"})"),
            harness_call(2, "start_ble_scan", "{}"),
        },
        {"--sim", (dir / "fleet2.json").string(), "--data-dir", data});
    ASSERT_EQ(later.exit_code, 0) << later.stderr_text;
    // The new fleet does not put the controller in pairing mode: a key it already knows is enough.
    EXPECT_EQ(later.answer(1), parse(R"({"id":1,"ok":{"kind":"authorized"}})"));
    const core::Value devices = later.answer(2)["ok"]["discoveredDevices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["deviceId"], "AA:BB:CC:00:00:04");
    EXPECT_EQ(devices[0]["status"], "managed");
}

TEST(AdoptionHarness, WithoutAnAdapterEveryCommandSaysSo) {
    auto run = run_harness({
        harness_call(1, "adoption_scan", "{}"),
        harness_call(2, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:DD:EE:FF"})"),
        harness_call(3, "adopt_v3", R"({"peripheralId":"AA:BB:CC:DD:EE:FF","peerLabel":"Lab"})"),
        harness_call(4, "unlock_v3", R"({"peripheralId":"AA:BB:CC:DD:EE:FF"})"),
        harness_call(5, "adoption_reset_device", R"({"peripheralId":"AA:BB:CC:DD:EE:FF"})"),
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // These four share one text; the reset's ends in a full stop and is compared on its own.
    for (int id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run.answer(id)["err"], "No BLE adapter available");
    }
    EXPECT_EQ(run.answer(5)["err"], "No BLE adapter available.");
    // The calls run side by side, so another call's line may fall between
    // the scan's two: their order is what counts.
    const auto invoked = run.stderr_text.find("[adopt-cmd] adoption_scan(timeout=4s) invoked\n");
    const auto no_adapter = run.stderr_text.find("[adopt-cmd] adoption_scan: NO ADAPTER\n");
    ASSERT_NE(invoked, std::string::npos) << run.stderr_text;
    ASSERT_NE(no_adapter, std::string::npos) << run.stderr_text;
    EXPECT_LT(invoked, no_adapter);
    EXPECT_THAT(run.stderr_text, HasSubstr("[auth-v3] adopt_v3(AA:BB:CC:DD:EE:FF, Lab)\n"));
    // The commands stop before the steps that log these lines. adopt_v3 still logs its call, but
    // no result follows, and unlock_v3 logs nothing.
    for (const char* absent : {"adoption_scan: ERR", "[scan]", "[auth]", "adopt_v3 result", "unlock_v3(", "[reset]"})
        EXPECT_THAT(run.stderr_text, Not(HasSubstr(absent))) << absent;
    EXPECT_TRUE(run.events("ble://snapshot").empty());
}

}  // namespace
}  // namespace qorvi::testing
