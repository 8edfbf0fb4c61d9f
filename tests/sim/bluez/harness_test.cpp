// The fleet scenarios of the adoption and registry commands through
// qorvi-harness --ble system, against qorvi-sim-bluez serving the same fleet
// on a private bus: every answer and every snapshot event must be the one the
// in-process radio gives (--sim). The calls go in one at a time, so that both
// runs see the same order of effects.

#include "core/files.hpp"
#include "core/json.hpp"
#include "sim/bluez/private_bus.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace qorvi::testing {
namespace {

// 64 hex digits, so 32 bytes. The same value goes into the controller's enrolled keys and, under
// serial HC, into the keys file of the unlock scenario, which is what lets that unlock be
// authorized.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
/// A controller that holds kKey, handed out to this computer before.
const std::string kEnrolled =
    fmt::format(R"("deviceInfo":{{"serial":"HC","auth_model":3}},"enrolledKeys":["{}"])", kKey);

// Text that does not parse throws here, so a mistyped expectation cannot pass as some empty value.
core::Value parse(std::string_view text) { return core::parse_json(text).value(); }

// One fleet and the calls made against it, run once on each radio. The name also becomes the
// test's name once its spaces are removed, so it may hold only letters, digits and spaces, and
// must differ from the others.
struct Scenario {
    const char* name;
    std::string fleet;
    // The ids must run from 1 without gaps, because the comparison asks for the answers 1 to
    // calls.size().
    std::vector<std::string> calls;
    /// The enrollment keys file the data directory starts with, if any.
    std::string keys;
    /// Answers the in-process run must give, so that two equal failures
    /// cannot pass for a match.
    std::vector<std::pair<int, const char*>> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Runs the scenario with a data directory of its own, named after the tag, so that keys saved by
// one run are not there when the other starts. `radio` is taken by value because the directory is
// appended to its arguments.
HarnessRun run_with(const Scenario& s, const TempDir& dir, const std::string& tag, std::vector<std::string> radio) {
    const auto data = dir / ("data-" + tag);
    std::filesystem::create_directories(data);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the harness starts. With no keys given, no file is made at all.
    if (!s.keys.empty()) std::ofstream(data / "ble-enrollment-keys.json") << s.keys;
    radio.insert(radio.end(), {"--data-dir", data.string()});
    return run_harness_in_turn(s.calls, radio);
}

// Must stay below kEnrolled: both are initialised at run time, in the order they are defined. The
// number given to v1_controller is the end of the address, so 4 answers to AA:BB:CC:00:00:04.
// Fleet texts that go through fmt::format double their literal braces. An expected text that is a
// JSON string, as for call 5 of "registry", is compared with lastEvent, and an object with the
// whole answer. Calls without an entry are still compared between the two runs.
const Scenario kScenarios[] = {
    {"probe and reset",
     fmt::format(
         R"({{"peripherals":[{},{},{},{}]}})",
         v1_controller(1, R"("name":"Lab","rssi":-55,"deviceInfo":{"model":"QV-4","serial":"H3","auth_model":3})"),
         v1_controller(2, R"("deviceInfo":{"serial":"H0"})"),
         v1_controller(3, R"("deviceInfo":{"serial":"H4","auth_model":4})"), v1_controller(6, kEnrolled)),
     {
         harness_call(1, "adoption_reset_device", R"({"peripheralId":"AA:BB:CC:00:00:01"})"),
         harness_call(2, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:01"})"),
         harness_call(3, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:02"})"),
         harness_call(4, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:03"})"),
         harness_call(5, "adoption_reset_device", R"({"peripheralId":"AA:BB:CC:00:00:06"})"),
     },
     "",
     {{1, R"({"id":1,"err":"Device AA:BB:CC:00:00:01 is not connected."})"},
      {2, R"({"id":2,"ok":{"authModel":3,"serial":"H3","model":"QV-4"}})"}}},
    {"adopt and unlock",
     fmt::format(R"({{"peripherals":[{},{},{}]}})",
                 v1_controller(4, R"("deviceInfo":{"model":"QV-8","serial":"HA","auth_model":3},"pairingMode":true,
                    "enroll":{"result":0,"slot":5})"),
                 v1_controller(5, R"("deviceInfo":{"model":"QV-8","serial":"HB","auth_model":3})"),
                 v1_controller(6, kEnrolled)),
     {
         harness_call(1, "adopt_v3", R"({"peripheralId":"AA:BB:CC:00:00:04","peerLabel":"Stage"})"),
         harness_call(2, "adopt_v3", R"({"peripheralId":"AA:BB:CC:00:00:05","peerLabel":"Side"})"),
         harness_call(3, "unlock_v3", R"({"peripheralId":"AA:BB:CC:00:00:06"})"),
         harness_call(4, "unlock_v3", R"({"peripheralId":"AA:BB:CC:00:00:05"})"),
         harness_call(5, "adoption_scan", R"({"timeoutSecs":0})"),
     },
     fmt::format(R"({{"HC":"{}"}})", kKey),
     {{1, R"({"id":1,"ok":{"kind":"enrolled","slot":5,"serial":"HA"}})"},
      {2, R"({"id":2,"ok":{"kind":"notPairable","serial":"HB","variant":"QV-8"}})"},
      {3, R"({"id":3,"ok":{"kind":"authorized"}})"},
      {4, R"({"id":4,"ok":{"kind":"needsEnrollment"}})"}}},
    {"registry",
     R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","rssi":-60},
        {"id":"AA:BB:CC:00:00:02","advertisementName":"QORVI-2","rssi":-71,"layout":"legacy"},
        {"id":"AA:BB:CC:00:00:03","name":"Kettle"}]})",
     {
         harness_call(1, "get_app_capabilities"),
         harness_call(2, "initialize_ble"),
         harness_call(3, "read_device_rssi", R"({"peripheralId":"AA:BB:CC:00:00:01"})"),
         harness_call(4, "start_ble_scan"),
         harness_call(5, "start_ble_scan"),
         harness_call(6, "stop_ble_scan"),
         harness_call(7, "stop_ble_scan"),
         harness_call(8, "get_ble_scan_snapshot"),
         harness_call(9, "list_known_devices"),
         harness_call(10, "read_device_rssi", R"({"peripheralId":"AA:BB:CC:00:00:01"})"),
         harness_call(11, "read_device_rssi", R"({"peripheralId":"aa:bb:cc:00:00:01"})"),
         harness_call(12, "read_device_rssi", R"({"peripheralId":"AA:BB:CC:00:00:03"})"),
     },
     "",
     {{5, R"("Scan request ignored because the system BLE adapter is already scanning.")"},
      {10, R"({"id":10,"ok":-60})"},
      {11, R"({"id":11,"err":"Peripheral not found: aa:bb:cc:00:00:01"})"},
      {12, R"({"id":12,"err":"read RSSI failed: no signal strength recorded for the peripheral"})"}}},
    {"no adapter",
     R"({"adapter":false,"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab"}]})",
     {harness_call(1, "initialize_ble"),
      harness_call(2, "probe_device_auth", R"({"peripheralId":"AA:BB:CC:00:00:01"})")},
     "",
     {{2, R"({"id":2,"err":"No BLE adapter available"})"}}},
};

class SimBluezHarness : public ::testing::TestWithParam<Scenario> {};

TEST_P(SimBluezHarness, AnswersAsOnTheSimulatedRadio) {
    const Scenario& s = GetParam();
    TempDir dir;
    const auto fleet = (dir / "fleet.json").string();
    // Written through a temporary stream, so the file is flushed and closed before either process
    // reads it.
    std::ofstream(fleet) << s.fleet;

    // The in-process radio goes first and is checked against the fixed answers; only then does it
    // serve as the reference for the run over the bus.
    const HarnessRun sim = run_with(s, dir, "sim", {"--sim", fleet});
    ASSERT_EQ(sim.exit_code, 0) << sim.stderr_text;
    for (const auto& [id, want] : s.expected) {
        // An answer, or the lastEvent of a snapshot answer.
        const core::Value got = sim.answer(id);
        const core::Value wanted = parse(want);
        // The kind of the expected value chooses what is compared: a string is held against the
        // snapshot's last event, anything else against the complete answer, id included.
        EXPECT_EQ(wanted.is_string() ? got["ok"]["lastEvent"] : got, wanted) << id;
    }

    // The bus has to exist before the two processes below, since they find it through the
    // environment they inherit.
    PrivateBus bus;
    ChildProcess bluez({QORVI_SIM_BLUEZ_PATH, "--sim", fleet});
    // The process takes its name some time after it starts. A harness launched earlier could find
    // no BlueZ and answer as if there were no adapter.
    ASSERT_TRUE(bus.wait_for_name("org.bluez"));
    const HarnessRun system = run_with(s, dir, "system", {"--ble", "system"});
    ASSERT_EQ(system.exit_code, 0) << system.stderr_text;

    for (std::size_t id = 1; id <= s.calls.size(); ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(system.answer(static_cast<int>(id)), sim.answer(static_cast<int>(id)));
    }
    // The events are compared as a whole, so a missing, extra or differing one fails the test even
    // when all the answers match.
    EXPECT_EQ(system.events("ble://snapshot"), sim.events("ble://snapshot"));
    // The same devices hold keys (the keys themselves are fresh each run).
    auto serials = [&](const char* tag) {
        std::vector<std::string> out;
        // A run that saved no keys has no file; it is read as `{}` and gives an empty list. The
        // serials are the keys of the JSON object, "HC" for instance.
        auto text = core::read_file(dir / tag / "ble-enrollment-keys.json");
        if (auto keys = core::parse_json(text.value_or("{}")); keys && keys->is_object())
            for (const auto& item : keys->items()) out.push_back(item.key());
        return out;
    };
    EXPECT_EQ(serials("data-system"), serials("data-sim"));
}

INSTANTIATE_TEST_SUITE_P(Fleets, SimBluezHarness, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "probe and reset" becomes "probeandreset".
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
}  // namespace qorvi::testing
