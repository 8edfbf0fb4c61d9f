// The adoption commands through the dispatcher, against the simulated
// controllers, in virtual time: what they answer, what the controller saw,
// and what this computer keeps afterwards.

#include "adoption/commands.hpp"

#include "adoption/link.hpp"
#include "ble/ble_support.hpp"
#include "core/files.hpp"
#include "device_service/device_service.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "secure_channel/exchange.hpp"
#include "support/backend.hpp"
#include "support/eventually.hpp"
#include "support/hex_bytes.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace qorvi::adoption {
namespace {

using namespace std::chrono_literals;
using namespace secure_channel;
using core::Value;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using qorvi::testing::VirtualClock;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// These tests build a one-device fleet from JSON members, run a command on a virtual clock and
// then look at three places: the answer, the log of radio calls the controller saw, and the files
// in the data directory. Scenario holds the clock, the fleet and the back end together, and each
// table row gets a new one so that no key or registration carries over. Time moves only when a
// test or the helper that finishes a call advances the clock. Probe, adopt and unlock open their
// own link and must close it again, whereas the reset needs a device that is already linked and
// proved, which connect_and_prove sets up.
constexpr std::string_view kMgmt = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
// Writes to this characteristic show whether a command got as far as opening a channel.
const ble::Uuid kSecureChannel = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a");
// Adoption sends its Enroll request here, so the number of writes tells a refusal made on this
// computer from one made by the device.
const ble::Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
const ble::Uuid kDeviceMgmt = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06");
constexpr std::string_view kId = "AA:BB:CC:00:00:01";
// Sixty-four hex digits, which is how a 32-byte key is written both in the key file and in a
// controller's enrolledKeys.
constexpr std::string_view kKey = "8f3c2a1b0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f30";

// Expected for each generation below 3, including a record that names none.
const std::string kFirmwareText =
    "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no longer "
    "pair with. Update the device firmware, then try again.";
// The text contains the generation the device reported, so it fits only controllers with
// auth_model 4.
const std::string kAppText =
    "APP_UPDATE_REQUIRED: This device needs a newer version of Qorvi Duzuzoz Urarud (it speaks pairing generation 4; "
    "this app supports up to 3). Update the app, then try again.";

Value parse(std::string_view text) { return core::parse_json(text).value(); }

/// One advertising v1 controller, AA:BB:CC:00:00:01, with these members.
std::string one_controller(std::string_view members) {
    // A comma stands before the inserted members, so they must not be empty.
    return fmt::format(R"({{"peripherals":[{{"id":"{}","name":"Qorvi Lab","advertises":["{}"],"layout":"v1",{}}}]}})",
                       kId, kMgmt, members);
}

/// The back end with its simulated controllers, on a virtual clock.
class Scenario {
public:
    // Tests go on reading this fleet after a command has run, so it and the one handed to the back
    // end have to show the same devices.
    explicit Scenario(const std::string& fleet_json)
        : fleet(qorvi::testing::fleet_of(fleet_json)), backend(BackendOptions{.fleet = fleet}) {}

    // Starts the command and lets finish drive the clock. Waiting on the future alone would hang
    // as soon as the command waits for a virtual timeout.
    CallResult call(std::string_view name, Value args = Value::object()) {
        auto f = backend.call_async(name, std::move(args));
        return qorvi::testing::finish(f, clock);
    }
    std::shared_ptr<device_service::DeviceService> service() {
        return backend.services().state.get<device_service::DeviceService>();
    }
    // The log of the first device only, which is enough because the tests that use it have a
    // single controller.
    std::vector<sim::Call> log() const { return fleet.device(0).log(); }
    fs::path file(std::string_view name) const { return backend.data_dir() / name; }
    // A missing file reads as a marker that is not JSON and contains no serial, so a search for a
    // serial in it simply finds nothing.
    std::string read(std::string_view name) const { return core::read_file(file(name)).value_or("<none>"); }
    // Creates the parent folders first, since the file cache lives in a subfolder that may not
    // exist yet. The temporary stream has closed the file by the time this returns.
    void write(std::string_view name, std::string_view text) const {
        fs::create_directories(file(name).parent_path());
        std::ofstream(file(name)) << text;
    }
    // Counts the snapshots emitted since the back end started, so a test that scans first has to
    // compare with an earlier count.
    std::size_t snapshots() { return backend.events().payloads("ble://snapshot").size(); }
    secure_channel::EnrollmentStore& keys() { return *backend.services().enrollment_keys; }

    // The clock comes first so that it is in place before the back end starts and is still there
    // while the back end shuts down.
    VirtualClock clock;
    sim::Fleet fleet;
    Backend backend;
};

/// The link was closed once, and nothing went over the radio after that.
void expect_closed_once(const std::vector<sim::Call>& log) {
    EXPECT_EQ(sim::count_calls(log, sim::Op::Disconnect), 1u);
    // The log also holds entries that are not calls, so the search goes backwards to the last one
    // that is.
    auto last_call =
        std::find_if(log.rbegin(), log.rend(), [](const sim::Call& c) { return c.kind == sim::Call::Kind::Call; });
    // Guards the dereference below when the log holds no call at all. It leaves only this helper;
    // the calling test goes on.
    ASSERT_NE(last_call, log.rend());
    EXPECT_EQ(*last_call, sim::disconnect());
}

Value peripheral_args(std::string_view id) { return Value{{"peripheralId", id}}; }

TEST(ProbeDeviceAuth, AnswersOrRefusesByThePairingGenerationAndAlwaysDisconnects) {
    // A row without a log text skips the log check. Generation 0 is a record without auth_model.
    // An empty serial is fine here, because a probe stores nothing, while adopt_v3 refuses it.
    const struct {
        const char* name;
        const char* members;
        CallResult want;
        const char* want_log;
    } cases[] = {
        {"generation 3", R"("deviceInfo":{"model":"QV-4","serial":"P3","auth_model":3})",
         CallResult::resolved(parse(R"({"authModel":3,"serial":"P3","model":"QV-4"})")),
         R"(Ok(DeviceAuthProbe { auth_model: 3, serial: "P3", model: "QV-4" }))"},
        {"empty serial", R"("deviceInfo":{"model":"QV-4","serial":"","auth_model":3})",
         CallResult::resolved(parse(R"({"authModel":3,"serial":"","model":"QV-4"})")), nullptr},
        {"generation 0", R"("deviceInfo":{"model":"QV-1","serial":"P0"})", CallResult::rejected(kFirmwareText),
         nullptr},
        {"generation 2", R"("deviceInfo":{"serial":"P2","auth_model":2})", CallResult::rejected(kFirmwareText),
         nullptr},
        {"generation 4", R"("deviceInfo":{"serial":"P4","auth_model":4})", CallResult::rejected(kAppText), nullptr},
        {"unreadable record", R"("deviceInfo":{"serial":"PX","auth_model":3},"faults":{"read":{"error":"ATT 0x05"}})",
         CallResult::rejected("read DeviceInfo: ATT 0x05"), R"(Err("read DeviceInfo: ATT 0x05"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(one_controller(c.members));
        // Created after the scenario, so it does not catch what the back end prints while
        // starting.
        qorvi::testing::LogCapture captured;
        EXPECT_EQ(s.call("probe_device_auth", peripheral_args(kId)), c.want);
        const std::string err = captured.take_err();
        if (c.want_log) {
            EXPECT_THAT(err, HasSubstr(fmt::format("[auth] probe_device_auth({}) -> {}\n", kId, c.want_log)));
        }
        // Holds for refusals and for the failed read too: whichever way the probe ends, it closes
        // the link exactly once.
        expect_closed_once(s.log());
        // A probe only reads the identity record and never starts a secure channel.
        EXPECT_TRUE(sim::writes_to(s.log(), kSecureChannel).empty());
    }
}

TEST(AdoptV3, EnrollsStoresTheKeyAndRegistersTheDevice) {
    Scenario s(one_controller(R"("deviceInfo":{"model":"QV-4","serial":"A1","auth_model":3},
        "pairingMode":true,"enroll":{"result":0,"slot":3})"));
    // The scan puts the device into the registry; without it the snapshots below would have no
    // discovered device to show as managed.
    ASSERT_TRUE(s.call("start_ble_scan").ok);
    // Leaves out whatever snapshots the scan itself emitted.
    const std::size_t before = s.snapshots();

    qorvi::testing::LogCapture captured;
    EXPECT_EQ(s.call("adopt_v3", Value{{"peripheralId", kId}, {"peerLabel", "Lab"}}),
              CallResult::resolved(parse(R"({"kind":"enrolled","slot":3,"serial":"A1"})")));
    const std::string err = captured.take_err();
    EXPECT_THAT(err, HasSubstr("[auth-v3] adopt_v3(AA:BB:CC:00:00:01, Lab)\n"));
    EXPECT_THAT(err, HasSubstr(R"([auth-v3] adopt_v3 result: Ok(Enrolled { slot: 3, serial: "A1" }))"));
    expect_closed_once(s.log());

    // The key the device handed out, under its serial, for this user only.
    const auto keys = s.fleet.device(0).controller->enrolled_keys();
    // Checked first because the next line reads keys[0].
    ASSERT_EQ(keys.size(), 1u);
    // Compares the exact text of the file with the key the controller itself holds, so both sides
    // must have kept the same 32 bytes.
    EXPECT_EQ(s.read("ble-enrollment-keys.json"), fmt::format("{{\n  \"A1\": \"{}\"\n}}", core::hex(keys[0].span())));
    struct stat st {};
    ASSERT_EQ(::stat(s.file("ble-enrollment-keys.json").c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Managed, in the one snapshot it emitted and in the next one.
    ASSERT_EQ(s.snapshots(), before + 1);
    const Value emitted = s.backend.events().payloads("ble://snapshot").back();
    EXPECT_EQ(emitted["lastEvent"], "Device Lab adopted and registered as managed.");
    EXPECT_EQ(emitted["discoveredDevices"][0]["status"], "managed");
    // Asks for a new snapshot, to show that the status is kept and was not just written into the
    // emitted event.
    auto next = s.call("get_ble_scan_snapshot");
    ASSERT_TRUE(next.ok);
    EXPECT_EQ((*next.ok)["discoveredDevices"][0]["deviceId"], kId);
    EXPECT_EQ((*next.ok)["discoveredDevices"][0]["status"], "managed");
    // The name table leads from the label to the id, not the other way round.
    EXPECT_EQ(parse(s.read("managed-ble-devices.json")),
              parse(R"({"managedDeviceIds":["AA:BB:CC:00:00:01"],"managedDeviceNames":{"Lab":"AA:BB:CC:00:00:01"}})"));
}

TEST(AdoptV3, APartialIdRegistersTheAdoptedPeripheralsFullIdAndAnEmptyLabelNoName) {
    Scenario s(one_controller(R"("deviceInfo":{"serial":"A9","auth_model":3},"pairingMode":true)"));
    // The argument is only the tail of the id. No scan ran before, so adoption has to find the
    // device by itself. The slot is 0 because the controller sets no enroll member.
    EXPECT_EQ(s.call("adopt_v3", Value{{"peripheralId", "CC:00:00:01"}, {"peerLabel", ""}}),
              CallResult::resolved(parse(R"({"kind":"enrolled","slot":0,"serial":"A9"})")));
    // The full id is stored: a later scan reports that one, and a stored partial id would not
    // equal it.
    EXPECT_EQ(parse(s.read("managed-ble-devices.json")),
              parse(R"({"managedDeviceIds":["AA:BB:CC:00:00:01"],"managedDeviceNames":{}})"));
    // With an empty label the message falls back to the id.
    EXPECT_EQ(s.service()->snapshot_under_lock().last_event,
              "Device AA:BB:CC:00:00:01 adopted and registered as managed.");
}

TEST(AdoptV3, OutcomesAndFailuresThatStoreNothing) {
    // auth_writes is 0 where adoption stops before Enroll and 1 where the device answered it.
    // notPairable comes about both ways: from a controller outside pairing mode, without a write,
    // and from Enroll result 19, after one. Result 20 is also an outcome, storeFull, but 17 is an
    // error. An empty serial is refused before Enroll; otherwise the device would hand out a key
    // that could not be filed under any name.
    const struct {
        const char* name;
        const char* members;
        CallResult want;
        std::size_t auth_writes;
    } cases[] = {
        {"not in pairing mode", R"("deviceInfo":{"model":"QV-4","serial":"A2","auth_model":3})",
         CallResult::resolved(parse(R"({"kind":"notPairable","serial":"A2","variant":"QV-4"})")), 0},
        {"Enroll 19", R"("deviceInfo":{"model":"QV-4","serial":"A3","auth_model":3},"pairingMode":true,
            "enroll":{"result":19})",
         CallResult::resolved(parse(R"({"kind":"notPairable","serial":"A3","variant":"QV-4"})")), 1},
        {"Enroll 20", R"("deviceInfo":{"serial":"A4","auth_model":3},"pairingMode":true,"enroll":{"result":20})",
         CallResult::resolved(parse(R"({"kind":"storeFull","serial":"A4"})")), 1},
        {"Enroll 17", R"("deviceInfo":{"serial":"A5","auth_model":3},"pairingMode":true,"enroll":{"result":17})",
         CallResult::rejected("Enroll rejected: Busy"), 1},
        {"generation 4", R"("deviceInfo":{"serial":"A6","auth_model":4},"pairingMode":true)",
         CallResult::rejected(kAppText), 0},
        {"empty serial", R"("deviceInfo":{"serial":"","auth_model":3},"pairingMode":true)",
         CallResult::rejected("Device did not report a serial number, so its credential cannot be stored."), 0},
        {"unreadable record", R"("deviceInfo":{"serial":"A7"},"faults":{"read":{"error":"ATT 0x05"}})",
         CallResult::rejected("read DeviceInfo: ATT 0x05"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(one_controller(c.members));
        EXPECT_EQ(s.call("adopt_v3", Value{{"peripheralId", kId}, {"peerLabel", "Lab"}}), c.want);
        expect_closed_once(s.log());
        EXPECT_EQ(sim::writes_to(s.log(), kAuth).size(), c.auth_writes);
        // Neither file may even be created, since no row ends with a key.
        EXPECT_FALSE(fs::exists(s.file("ble-enrollment-keys.json")));
        EXPECT_FALSE(fs::exists(s.file("managed-ble-devices.json")));
        EXPECT_EQ(s.snapshots(), 0u);
    }
}

TEST(AdoptV3, ASilentDeviceTimesOutAfterFiveSeconds) {
    // The controller accepts the write that opens the channel but never sends the reply, so only
    // the timeout can end the call.
    Scenario s(one_controller(fmt::format(R"("deviceInfo":{{"serial":"A8","auth_model":3}},"pairingMode":true,
        "faults":{{"write":{{"characteristic":"{}","reply":"none"}}}})",
                                          kSecureChannel.text())));
    // Started without finish, because the test has to stop the clock just before the timeout.
    auto f = s.backend.call_async("adopt_v3", Value{{"peripheralId", kId}, {"peerLabel", "Lab"}});
    // Steps of 1 ms use up almost none of the five seconds while the command works its way to the
    // write.
    ASSERT_TRUE(s.clock.advance_until([&] { return !sim::writes_to(s.log(), kSecureChannel).empty(); }, 1ms));
    // The write completed and the wait for the reply began, perhaps just before the last 1 ms step.
    const auto due = s.clock.wait_due_between(4'999ms, 5s);
    ASSERT_TRUE(due);
    // Stops 100 ms before the deadline, whatever remained: with 4,999 ms due the clock moves by
    // 4,899 ms.
    s.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*due) - 100ms);
    EXPECT_EQ(s.clock.next_due_in(), 100ms);
    // Still pending at this point, so the timeout is not shorter than five seconds.
    EXPECT_FALSE(qorvi::testing::ready(f));
    // Goes 100 ms past the deadline.
    s.clock.advance(200ms);
    // These two seconds are real time, for the back end's threads to wake up and finish.
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), CallResult::rejected(
                           "ChannelOpen reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a"));
    expect_closed_once(s.log());
}

TEST(AdoptV3, AHangingConnectTimesOutAfterADisconnect) {
    Scenario s(one_controller(R"("deviceInfo":{"serial":"A0","auth_model":3},"faults":{"connect":{"hang":true}})"));
    EXPECT_EQ(s.call("adopt_v3", Value{{"peripheralId", kId}, {"peerLabel", "Lab"}}),
              CallResult::rejected(std::string(kConnectTimedOut)));
    // The whole log: the connection check, the attempt that hangs and a disconnect. The disconnect
    // has to come even though the connect never completed, or the attempt would stay open on the
    // adapter.
    EXPECT_EQ(s.log(), (std::vector<sim::Call>{sim::call(sim::Op::IsConnected), sim::connect(), sim::disconnect()}));
}

TEST(AdoptionCommands, AFailedDiscoveryClosesTheLinkItOpened) {
    // All three commands need the same three steps at the start, so a failure there must give the
    // same text and cleanup in each.
    const struct {
        const char* command;
        Value args;
    } cases[] = {
        {"probe_device_auth", peripheral_args(kId)},
        {"adopt_v3", Value{{"peripheralId", kId}, {"peerLabel", "Lab"}}},
        {"unlock_v3", peripheral_args(kId)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Scenario s(one_controller(
            R"("deviceInfo":{"serial":"D1","auth_model":3},"faults":{"discoverServices":{"error":"ATT 0x0e"}})"));
        EXPECT_EQ(s.call(c.command, c.args), CallResult::rejected("discover_services: ATT 0x0e"));
        // The link was already up when discovery failed, so the command itself has to take it
        // down; its caller gets only an error and no link to close.
        EXPECT_EQ(s.log(), (std::vector<sim::Call>{sim::call(sim::Op::IsConnected), sim::connect(),
                                                   sim::discover_services(), sim::disconnect()}));
    }
}

TEST(UnlockV3, AuthorizesRefusesOrAsksForEnrollment) {
    const std::string device_knows = fmt::format(R"("enrolledKeys":["{}"])", kKey);
    // Valid hex of the right length, so it passes the check on this computer and is turned down by
    // the device.
    const std::string other_key(64, '7');
    // A refused proof removes the stored key, since the device no longer accepts it. A busy device
    // says nothing about the key, so the key stays. The 63-digit key cannot be decoded and fails
    // before a channel is opened, and it stays in the file as well. With no key stored there is
    // nothing to prove, so the channel is not opened either; key_stays is not checked in that row.
    const struct {
        const char* name;
        std::string serial;
        std::string members;
        std::optional<std::string> stored;  // the key file's key for the serial
        CallResult want;
        bool key_stays;
        bool channel_opened;
    } cases[] = {
        {"accepted proof, out of pairing mode", "U1", device_knows, std::string(kKey),
         CallResult::resolved(parse(R"({"kind":"authorized"})")), true, true},
        {"refused proof", "U2", device_knows, other_key, CallResult::resolved(parse(R"({"kind":"needsEnrollment"})")),
         false, true},
        {"no key stored", "U3", device_knows, std::nullopt,
         CallResult::resolved(parse(R"({"kind":"needsEnrollment"})")), false, false},
        {"Prove busy", "U4", R"("prove":{"result":17})", std::string(kKey),
         CallResult::rejected("Prove rejected: Busy"), true, true},
        {"unreadable stored key", "U5", device_knows, std::string(63, 'a'),
         CallResult::rejected("stored enrollment key for U5 is not valid hex"), true, false},
        {"generation 2", "U6", device_knows, std::string(kKey), CallResult::rejected(kFirmwareText), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only U6 reports an old generation. Its key would match, which shows that the generation
        // is checked first.
        const int generation = c.serial == "U6" ? 2 : 3;
        Scenario s(one_controller(
            fmt::format(R"("deviceInfo":{{"serial":"{}","auth_model":{}}},{})", c.serial, generation, c.members)));
        // The file is written by hand, because the 63-digit key could not go through a store that
        // takes 32 bytes.
        if (c.stored) s.write("ble-enrollment-keys.json", fmt::format(R"({{"{}": "{}"}})", c.serial, *c.stored));

        qorvi::testing::LogCapture captured;
        const CallResult got = s.call("unlock_v3", peripheral_args(kId));
        const std::string err = captured.take_err();
        EXPECT_EQ(got, c.want);
        // The log line is checked for resolved answers only; the rejected rows are judged by their
        // error text.
        if (got.ok) {
            EXPECT_THAT(err,
                        HasSubstr(fmt::format("[auth-v3] unlock_v3({}) -> Ok({})\n", kId,
                                              (*got.ok)["kind"] == "authorized" ? "Authorized" : "NeedsEnrollment")));
        }
        expect_closed_once(s.log());
        EXPECT_EQ(sim::writes_to(s.log(), kSecureChannel).size(), c.channel_opened ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(s.read("ble-enrollment-keys.json").find(c.serial) != std::string::npos, c.key_stays);
        }
        // Unlocking proves a key but does not make the device managed, so it writes no
        // registration and emits no snapshot.
        EXPECT_FALSE(fs::exists(s.file("managed-ble-devices.json")));
        EXPECT_EQ(s.snapshots(), 0u);
    }
}

/// What the connection code leaves behind for an adopted device that proved
/// itself: the device linked, its channel in the table, its key stored, its
/// registration and (optionally) a cache file.
void connect_and_prove(Scenario& s, std::string_view serial, bool with_cache_file) {
    auto service = s.service();
    // The same key is in the controller's enrolledKeys, otherwise the proof below would be
    // refused.
    ASSERT_TRUE(s.keys().store(serial, qorvi::testing::hex::array_of<32>(kKey)));
    service->register_adopted_device(kId, std::string("Lab"));
    // The cache file is named after the id with its colons turned into dashes.
    if (with_cache_file)
        s.write("ble-file-cache/AA-BB-CC-00-00-01.json", R"({"show.json":{"md5":"x","content":"{}"}})");

    auto adapters = qorvi::testing::run(s.backend.runtime(), s.fleet.central()->adapters());
    // An ASSERT in a helper ends only the helper. The test would go on without a channel and fail
    // at its own checks.
    ASSERT_TRUE(adapters && !adapters->empty());
    // The lambda captures nothing and takes the adapter by value. A coroutine keeps its parameters
    // but not the captures of the lambda that started it, and this lambda is a temporary that is
    // gone before the coroutine ends.
    auto proved = qorvi::testing::start(s.backend.runtime(), [](ble::AdapterHandle adapter) -> Task<V3Channel> {
        auto p = co_await connect_adoption_peripheral(adapter, std::string(kId));
        if (!p) co_return core::fail(p.error());
        // The stream is taken before the first request, so that a reply that comes quickly is not
        // lost.
        auto stream = co_await (*p)->notifications();
        if (!stream) co_return core::fail(stream.error());
        auto channel = co_await open_secure_channel(**p, *stream);
        if (!channel) co_return core::fail(channel.error());
        // The proof is answered by a notification, so the subscription has to be in place before
        // v3_prove sends anything.
        if (auto subscribed = co_await subscribe_auth(**p); !subscribed) co_return core::fail(subscribed.error());
        auto reply = co_await v3_prove(**p, *stream, *channel, qorvi::testing::hex::array_of<32>(kKey));
        // An error and any reply other than Authorized both end the setup.
        if (!reply || *reply != ProveReply::Authorized) co_return core::fail("not authorized");
        co_return std::move(*channel);
    }(adapters->front()));
    auto channel = qorvi::testing::finish(proved, s.clock);
    ASSERT_TRUE(channel) << channel.error();
    // From here on the service holds the channel. The link is left up on purpose, because the
    // reset is sent over it.
    service->store_device_channel(kId, std::move(*channel));
}

TEST(AdoptionResetDevice, SendsTheResetOverTheChannelThenForgetsTheDevice) {
    // In the second row the serial cannot be read, so the stored key cannot be found and stays,
    // while the registration, channel and cache file still go. The setup never reads the identity
    // record, so this fault strikes only during the reset. The third row shows that a missing
    // cache file is no error and is not logged as cleared.
    const struct {
        const char* name;
        const char* extra;  // members of the controller beyond its record and key
        bool with_cache_file;
        bool key_stays;
    } cases[] = {
        {"everything held", "", true, false},
        {"identity record unreadable", R"(,"faults":{"read":{"error":"ATT 0x05"}})", true, true},
        {"no cache file", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(one_controller(
            fmt::format(R"("deviceInfo":{{"serial":"R1","auth_model":3}},"enrolledKeys":["{}"]{})", kKey, c.extra)));
        connect_and_prove(s, "R1", c.with_cache_file);

        qorvi::testing::LogCapture captured;
        const CallResult got = s.call("adoption_reset_device", peripheral_args(kId));
        const std::string out = captured.take_out();
        const std::string err = captured.take_err();
        // Each row resolves to null, even the one where the key had to stay.
        EXPECT_EQ(got, CallResult::resolved(Value()));

        // One 30-byte frame that the device opened with kind 6 as the reset request.
        const auto frames = sim::writes_to(s.log(), kDeviceMgmt);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), 30u);
        // The controller counts only resets it has carried out, so the frame was encrypted with
        // the keys of the stored channel.
        EXPECT_EQ(s.fleet.device(0).controller->resets(), 1u);
        EXPECT_THAT(out, HasSubstr("[v3] → DeviceMgmt::Reset (30 bytes) to AA:BB:CC:00:00:01\n"));

        // The channel is dropped, since a reset device would no longer know its keys.
        EXPECT_FALSE(s.service()->channel_for_device(kId));
        EXPECT_EQ(s.read("ble-enrollment-keys.json").find("R1") != std::string::npos, c.key_stays);
        EXPECT_FALSE(fs::exists(s.file("ble-file-cache/AA-BB-CC-00-00-01.json")));
        EXPECT_EQ(out.find("[reset] cleared the file cache for AA:BB:CC:00:00:01\n") != std::string::npos,
                  c.with_cache_file);
        // The reset writes no complaint to stderr, not even when the serial could not be read.
        EXPECT_THAT(err, Not(HasSubstr("[reset]")));
        EXPECT_EQ(parse(s.read("managed-ble-devices.json"))["managedDeviceIds"], Value::array());
        // The reset also ends the link that connect_and_prove left open.
        EXPECT_FALSE(s.fleet.device(0).peripheral->linked());
    }
}

TEST(AdoptionResetDevice, WithoutAChannelOrAListedPeripheralNothingChanges) {
    Scenario s(one_controller(R"("deviceInfo":{"serial":"R2","auth_model":3})"));
    // Gives the device everything a reset would remove, except a channel.
    ASSERT_TRUE(s.keys().store("R2", qorvi::testing::hex::array_of<32>(kKey)));
    s.service()->register_adopted_device(kId, std::string("Lab"));
    s.write("ble-file-cache/AA-BB-CC-00-00-01.json", "{}");
    const std::string keys = s.read("ble-enrollment-keys.json");
    const std::string managed = s.read("managed-ble-devices.json");

    // The parameters hide the outer texts of the same name, so that the second check can use a
    // newer baseline.
    auto nothing_changed = [&](const std::string& keys, const std::string& managed) {
        EXPECT_TRUE(sim::writes_to(s.log(), kDeviceMgmt).empty());
        EXPECT_EQ(s.read("ble-enrollment-keys.json"), keys);
        EXPECT_EQ(s.read("managed-ble-devices.json"), managed);
        EXPECT_TRUE(fs::exists(s.file("ble-file-cache/AA-BB-CC-00-00-01.json")));
    };

    // The adapter has not seen the device yet, so the command stops at the lookup.
    EXPECT_EQ(s.call("adoption_reset_device", peripheral_args(kId)),
              CallResult::rejected("Device AA:BB:CC:00:00:01 is not connected."));
    nothing_changed(keys, managed);

    ASSERT_TRUE(s.call("start_ble_scan").ok);  // the adapter lists it from now on
    // The scan starts an auto-connect of the managed device, which this
    // controller refuses (it knows no key) and which then forgets the key:
    // the reset is judged against what is kept once that has ended.
    ASSERT_TRUE(s.clock.advance_until(
        [&] {
            // A disconnect alone is not enough: the attempt may still be changing the key file
            // until it leaves connects_in_flight.
            return sim::count_calls(s.log(), sim::Op::Disconnect) > 0 &&
                   !s.service()->with_state([](auto& state) { return state.connects_in_flight.contains(kId); });
        },
        10ms));
    // A new baseline, because the refused auto-connect has removed the key. Comparing with the
    // first texts would blame the reset for it.
    const std::string keys_after_connect = s.read("ble-enrollment-keys.json");
    const std::string managed_after_connect = s.read("managed-ble-devices.json");
    // Now the peripheral is found but has no channel, which gives a different error. The reset is
    // never sent without one.
    EXPECT_EQ(s.call("adoption_reset_device", peripheral_args(kId)),
              CallResult::rejected(std::string(kResetNeedsChannel)));
    nothing_changed(keys_after_connect, managed_after_connect);
}

TEST(AdoptionScan, ListsEveryPeripheralTheAdapterKnowsAndStopsTheAdaptersScan) {
    // The second entry has no name and no signal strength, and the third does not advertise the
    // management service.
    Scenario s(fmt::format(R"({{"peripherals":[
        {{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","rssi":-61,"advertises":["{}"]}},
        {{"id":"AA:BB:CC:00:00:02","advertises":["{}"]}},
        {{"id":"11:22:33:44:55:66","name":"Speaker","rssi":-80}}]}})",
                           kMgmt, kMgmt));
    ASSERT_TRUE(s.call("start_ble_scan").ok);  // an unfiltered scan of the registry has seen all three

    qorvi::testing::LogCapture captured;
    // With a window of zero seconds the answer rests on what the adapter saw during the scan
    // before.
    const CallResult got = s.call("adoption_scan", Value{{"timeoutSecs", 0}});
    const std::string err = captured.take_err();
    // Nothing is filtered out: the speaker is listed too, and values that are not known are null.
    EXPECT_EQ(got, CallResult::resolved(parse(R"([
        {"peripheral_id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","rssi":-61},
        {"peripheral_id":"AA:BB:CC:00:00:02","name":null,"rssi":null},
        {"peripheral_id":"11:22:33:44:55:66","name":"Speaker","rssi":-80}])")));
    // Whether the service is advertised shows only in the log and is not part of the answer.
    EXPECT_THAT(err, HasSubstr("[scan]   peripheral id=AA:BB:CC:00:00:02 name=None rssi=None services=1 "
                               "qorvi_svc_advertised=true\n"));
    EXPECT_THAT(err, HasSubstr("[scan]   peripheral id=11:22:33:44:55:66 name=Some(\"Speaker\") rssi=Some(-80) "
                               "services=0 qorvi_svc_advertised=false\n"));
    EXPECT_THAT(err, HasSubstr("[adopt-cmd] adoption_scan: found 3 candidate(s): [(Some(\"Qorvi Lab\"), Some(-61)), "
                               "(None, None), (Some(\"Speaker\"), Some(-80))]\n"));

    // The adapter's scan is over; the registry still believes in its own.
    EXPECT_FALSE(s.fleet.radio().scanning());
    // adoption_scan stops the adapter directly and does not tell the registry, whose state still
    // says scanning.
    EXPECT_TRUE(s.service()->snapshot_under_lock().is_scanning);
}

TEST(AdoptionScan, WaitsFourSecondsByDefaultAndAHugeWindowDoesNotWrap) {
    Scenario s(one_controller(R"("deviceInfo":{"serial":"S","auth_model":3})"));
    qorvi::testing::LogCapture captured;
    // Both scans run at once on the same clock, so one advance tests both windows.
    auto by_default = s.backend.call_async("adoption_scan", Value::object());
    auto huge =
        s.backend.call_async("adoption_scan", Value{{"timeoutSecs", std::numeric_limits<std::uint64_t>::max()}});
    // Both windows are open: the four seconds and the one that never ends.
    ASSERT_TRUE(s.clock.wait_due_in(4s));
    // The endless window has no deadline to look for, so the second StartScan is the sign that its
    // scan has begun.
    ASSERT_TRUE(
        qorvi::testing::eventually([&] { return sim::count_calls(s.fleet.radio().log(), sim::Op::StartScan) == 2; }));
    s.clock.advance(3'900ms);
    // After 3.9 of the 4 seconds the nearest deadline is 100 ms away, so the endless window has
    // not put an earlier one on the clock.
    EXPECT_EQ(s.clock.next_due_in(), 100ms);
    EXPECT_FALSE(qorvi::testing::ready(by_default));
    s.clock.advance(200ms);
    ASSERT_EQ(by_default.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(by_default.get(), CallResult::resolved(parse(R"([{"peripheral_id":"AA:BB:CC:00:00:01",
        "name":"Qorvi Lab","rssi":null}])")));
    // A year shows that the window did not shrink. If the largest 64-bit number of seconds were
    // multiplied by 1000 in 64 bits, it would wrap to 2^64 - 1000, which is -1000 as a signed
    // value, and the window would already be over.
    s.clock.advance(std::chrono::hours(24 * 365));
    qorvi::testing::quiet_period();  // a window that wrapped would end now
    // The call is still pending when the test ends, so the back end shuts down with a scan
    // running.
    EXPECT_FALSE(qorvi::testing::ready(huge));
    const std::string err = captured.take_err();
    EXPECT_THAT(err, HasSubstr("[adopt-cmd] adoption_scan(timeout=4s) invoked\n"));
    // The log shows the number as it was passed in, not a value cut down to what the clock can
    // hold.
    EXPECT_THAT(err, HasSubstr("[adopt-cmd] adoption_scan(timeout=18446744073709551615s) invoked\n"));
}

}  // namespace
}  // namespace qorvi::adoption
