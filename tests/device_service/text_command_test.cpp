// Device commands over Bluetooth through the in-process back end against the
// simulated controllers: the routes of the send path, the v1 request
// exchange, the staged v1 uploads and the quick commands, shown by what the
// controller received and what the call answered.

#include "device_service/text_command.hpp"
#include "device_service/text_route.hpp"

#include "core/json.hpp"
#include "platform/crypto/crypto.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "sim/ble/fleet.hpp"
#include "support/backend.hpp"
#include "support/hex_bytes.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace qorvi::device_service {
namespace {

using core::Bytes;
using core::Value;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using qorvi::testing::VirtualClock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Device lookup compares this text exactly: NoAdapterAndMissingDevice asks for the same address in
// lower case and is told the device is not on the adapter. Expected error texts repeat the address
// literally, so a change here means changing those too.
constexpr std::string_view kId = "AA:BB:CC:00:00:01";
// 64 hex digits, which from_hex turns into the 32 bytes that the enrollment store takes. The same
// text goes into the device's enrolledKeys in sealed_v1, so both ends hold one key when Rig is
// built with store_key set.
constexpr std::string_view kKeyHex = "1111111111111111111111111111111111111111111111111111111111111111";
// A fragment of JSON object members without braces, meant to be spliced in by one_device. Tests
// add more members by appending a string that begins with its own comma.
const std::string kPlainV1 = R"("layout":"v1","session":{"allowPlain":true})";
const std::string kCommandUuid = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";

/// A fleet of one device "Qorvi Lab" with these members added.
std::string one_device(std::string_view members) {
    // The doubled braces are fmt escapes for literal ones. The members follow a comma after the
    // name, so the argument must hold at least one member and must not begin or end with a comma,
    // or the fleet text is no longer valid JSON.
    return fmt::format(R"({{"peripherals":[{{"id":"{}","name":"Qorvi Lab",{}}}]}})", kId, members);
}

/// The members of a v3 device that knows this computer's key.
std::string sealed_v1(std::string_view more = "") {
    // The comma before the extra members is added only when there are some, so callers pass them
    // without a leading comma, unlike the strings appended to kPlainV1. The serial S1 is the name
    // under which Rig stores this computer's key; both must stay equal for a sealed channel.
    return fmt::format(R"("layout":"v1","deviceInfo":{{"serial":"S1","auth_model":3}},"enrolledKeys":["{}"]{}{})",
                       kKeyHex, more.empty() ? "" : ",", more);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One simulated fleet, one virtual clock and one in-process back end per test. Members are built
// in this order and destroyed in reverse, so the back end goes away before the clock and the fleet
// it works with. Calls run asynchronously, and a test drives them to their end by stepping the
// clock.
struct Rig {
    sim::Fleet devices;
    VirtualClock clock;
    Backend backend;

    // The store_key flag decides whether this computer knows the device's key. Tests with
    // sealed_v1 pass true and get sealed frames; tests with kPlainV1 leave it false and see their
    // frames in the clear.
    explicit Rig(const std::string& json, bool store_key = false)
        : devices(sim::Fleet::from_json(json).value()), backend(BackendOptions{.fleet = devices}) {
        if (store_key) {
            // The span has a fixed extent of 32, so the decoded key must hold at least that many
            // bytes. Storing it before the scan means the key is in place before any command can
            // open a channel.
            auto key = core::from_hex(kKeyHex).value();
            EXPECT_TRUE(
                backend.services().enrollment_keys->store("S1", std::span<const std::uint8_t, 32>(key.data(), 32)));
        }
        // The answer is not checked, so a fleet without an adapter still gives a usable rig. The
        // scan only lists the device; tests that need its characteristics beforehand call
        // connect_ble_device themselves.
        backend.call("start_ble_scan");
    }
    std::shared_ptr<DeviceService> service() { return backend.services().state.get<DeviceService>(); }
    // Takes the first device of the fleet, so this and the helpers built on it are for fleets that
    // have one. The tests without an adapter look only at answers, events and service state.
    const sim::Device& device() { return devices.device(0); }
    std::vector<sim::Request> requests() { return device().controller->requests(); }
    std::vector<Bytes> writes(const ble::Uuid& uuid) { return sim::writes_to(device().log(), uuid); }
    // Counts every snapshot event since the back end was made, including those of the scan. A test
    // that wants the share of one call takes the count before it and compares the difference.
    std::size_t snapshots() { return backend.events().payloads(core::events::kSnapshot.name).size(); }
    std::string last_event() { return service()->snapshot_under_lock().last_event; }
    // Goes through to_json so that tests read the field names the interface gets, not the C++
    // members. It searches by kId rather than taking the first entry, and returns an empty Value
    // when the device is not listed.
    Value entry() {
        const Value snapshot = to_json(service()->snapshot_under_lock());
        for (const auto& d : snapshot["discoveredDevices"])
            if (d["deviceId"] == kId) return d;
        return Value();
    }

    // Returns while the call is still under way. Tests use it to have two calls open at once, or
    // to stop the clock at a moment inside a call, and then pass the future to finish.
    std::future<CallResult> start(std::string_view name, Value args) {
        return backend.call_async(name, std::move(args));
    }
    // The step trades precision for speed. A 15-second timeout takes 3000 steps of the default 5
    // ms but only 300 of 50 ms, so tests that wait for a timeout pass a larger step, and tests
    // that measure a moment use a small one.
    CallResult finish(std::future<CallResult>& pending, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        return qorvi::testing::finish(pending, clock, step);
    }
    CallResult call(std::string_view name, Value args, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        auto pending = start(name, std::move(args));
        return finish(pending, step);
    }
    /// Sends without moving the clock: the device's answers, due 20 ms of
    /// clock time after the write, come only when the test advances it.
    CallResult send_now(std::string_view text) {
        auto pending = start("send_ble_command", Value{{"deviceId", kId}, {"commandText", text}});
        // The wait is in real time because the virtual clock stands still here. A call that needs
        // the clock to move would otherwise block get() for good; after 20 s it comes back as a
        // rejection that the test can print.
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return CallResult::rejected("no answer within 20 s of real time");
        return pending.get();
    }
    CallResult send(std::string_view text, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        return call("send_ble_command", Value{{"deviceId", kId}, {"commandText", text}}, step);
    }
};

/// What one Command request carried: its opcode and its 0x80 record.
struct Seen {
    // The body is optional so that a frame without a 0x80 record differs from one whose record is
    // empty. A binary DMX frame has other records and therefore shows no body here.
    std::uint8_t opcode;
    std::optional<std::string> body;
    bool operator==(const Seen&) const = default;
};
// Lets the test library print a readable request when two lists differ, such as "op 0x09 body
// none", instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << fmt::format("op 0x{:02x} body {}", s.opcode, s.body ? *s.body : "none");
}
std::vector<Seen> seen(const std::vector<sim::Request>& requests) {
    std::vector<Seen> out;
    for (const auto& r : requests) {
        auto body = r.record(0x80);
        out.push_back({r.opcode, body ? std::optional(text_of(*body)) : std::nullopt});
    }
    return out;
}

// ---- routes ----

TEST(SendTextCommand, DmxFrameGoesWithoutResponseAndAnswersTheSnapshot) {
    Rig rig(one_device(kPlainV1));
    CallResult answer = rig.send("DMX_DIM:1:128");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["deviceId"], kId);
    // The frame is 01 and opcode 37, then record 90 with length 00 02 and the channel 1 as 00 01,
    // then record 92 with length 00 01 and the level 128 as 80. That makes the 11 bytes that
    // DmxFaults finds in its error text.
    EXPECT_THAT(rig.device().log(),
                Contains(sim::write(sim::gatt::kCommand, qorvi::testing::hex::bytes("01 37 90 00 02 00 01 92 00 01 80"),
                                    ble::WriteType::WithoutResponse)));
}

TEST(SendTextCommand, RoutesByNameAndCharacteristics) {
    // Each row gives the device's layout, the text and either the decoded request or the exact
    // error. In the first row the level 999 does not fit the one byte of a binary DMX frame, so
    // the same opcode 0x37 carries the arguments as plain text; the 0x80 body is what tells the
    // two apart.
    const struct {
        const char* name;
        std::string members;
        const char* text;
        std::vector<Seen> requests;  // what the controller decoded
        const char* error;  // empty: the call succeeds
    } cases[] = {
        {"DMX that does not parse goes as a request", kPlainV1, "DMX_DIM:1:999", {{0x37, "1:999"}}, ""},
        {"lower case is routed by its upper-case name", kPlainV1, " get_system ", {{0x09, std::nullopt}}, ""},
        {"a v1-only name on a legacy device",
         R"("layout":"legacy")",
         "SET_LAN_KEY:{\"key\":\"k\"}",
         {},
         "SET_LAN_KEY requires the secure (v1) connection — device AA:BB:CC:00:00:01 does not expose it. Update the "
         "device firmware to use the WiFi route without internet access."},
        {"the general v1-only text",
         R"("layout":"legacy")",
         "delete_file:/a",
         {},
         "DELETE_FILE requires the secure (v1) connection — device AA:BB:CC:00:00:01 does not expose it, or this "
         "build of Duzuzoz Urarud does not know the opcode. Restart the app; if it persists, update the device "
         "firmware."},
        {"an interface name on a v1-only device",
         kPlainV1,
         "SET_I2S_GAIN:3",
         {},
         "Device AA:BB:CC:00:00:01 is missing the Qorvi command characteristic. SET_I2S_GAIN cannot continue."},
        {"empty text", kPlainV1, "  \t ", {}, "Enter a command before sending it to the device."},
        {"no name", kPlainV1, ":GET_SYSTEM", {}, "Unable to determine the command name from the supplied text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for every row, so the request list holds just this row's frames and can be
        // compared whole.
        Rig rig(one_device(c.members));
        CallResult answer = rig.send(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(answer.ok) << answer;
        } else {
            EXPECT_EQ(answer, CallResult::rejected(c.error));
        }
        EXPECT_EQ(seen(rig.requests()), c.requests);
        // Holds for the legacy devices too: a name that needs the v1 connection is refused there
        // and is not sent as text instead.
        EXPECT_TRUE(rig.writes(sim::gatt::kLegacyCommand).empty());
    }
}

TEST(SendTextCommand, NoAdapterAndMissingDevice) {
    {
        Rig rig(R"({"adapter":false})");
        CallResult answer = rig.send("GET_SYSTEM");
        // A missing adapter is not a failed call: it resolves with a snapshot whose last event
        // explains the situation. A missing device, in the next block, is a rejection.
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_EQ((*answer.ok)["lastEvent"], "No system BLE adapter detected. Unable to send the selected command.");
        EXPECT_EQ((*answer.ok)["transportReady"], false);
    }
    {
        Rig rig(one_device(kPlainV1));
        // Uses call instead of send because send puts in kId. The address differs from the listed
        // one by case alone. The rejection and the last event are two different texts, so both are
        // checked.
        CallResult answer =
            rig.call("send_ble_command", Value{{"deviceId", "aa:bb:cc:00:00:01"}, {"commandText", "GET_SYSTEM"}});
        EXPECT_EQ(answer, CallResult::rejected("GET_SYSTEM was not sent: device aa:bb:cc:00:00:01 is not on the BLE "
                                               "adapter. Either Bluetooth is not connected to it, or it rebooted and "
                                               "came back with a new address."));
        EXPECT_EQ(rig.last_event(), "Device aa:bb:cc:00:00:01 could not be found on the BLE adapter.");
    }
}

TEST(SendTextCommand, RequestFramesInTheClearAndSealed) {
    {
        Rig rig(one_device(kPlainV1));
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send("GET_SYSTEM");
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        // The command has no arguments, so the frame is just the 01 and the opcode 09, with no
        // record after them.
        EXPECT_EQ(rig.writes(sim::gatt::kCommand), (std::vector<Bytes>{{0x01, 0x09}}));
        EXPECT_THAT(out, HasSubstr("[v3-tx] AA:BB:CC:00:00:01 GET_SYSTEM: NO CHANNEL — sending 2 B in the clear\n"));
        EXPECT_THAT(out, HasSubstr("[v1] → GET_SYSTEM (op=0x09, 2 byte frame, body=None) to AA:BB:CC:00:00:01\n"));
    }
    {
        Rig rig(one_device(sealed_v1()), true);
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send("GET_SYSTEM");
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        auto written = rig.writes(sim::gatt::kCommand);
        ASSERT_EQ(written.size(), 1u);
        // Sealing adds 20 bytes: 2 become 22 here, 17 become 37 for a quick command and 212 become
        // 232 for an upload chunk. A plaintext at the limit of 224 bytes would therefore take 244
        // on the wire.
        EXPECT_EQ(written[0].size(), 22u);
        // The controller decodes the sealed frame back to the same request as in the clear, so
        // sealing changes the wire bytes and not the command.
        EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x09, std::nullopt}}));
        // Prove and Session::Start used the counters 0 and 1.
        EXPECT_THAT(out, HasSubstr("GET_SYSTEM: sealed ctr=2 2 B -> 22 B on the wire\n"));
    }
}

TEST(SendTextCommand, DmxFaults) {
    {
        // The fault is tied to the v1 command characteristic, and its closing braces end the write
        // and faults objects only; one_device closes the rest. The same splicing is used for the
        // other faults below.
        Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                           R"(","error":"radio busy"}})"));
        CallResult answer = rig.send("DMX_DIM:1:128");
        const std::string text = "Unable to send DMX_DIM command (11 byte(s), without-response write): radio busy";
        EXPECT_EQ(answer, CallResult::rejected(text));
        EXPECT_EQ(rig.last_event(), text);
    }
    {
        // A DMX frame too long to seal: 224 bytes of plaintext at most.
        Rig rig(one_device(sealed_v1()), true);
        CallResult answer = rig.send("DMX_COLOR:1:1:2:3");
        ASSERT_TRUE(answer.ok) << answer;  // short frames seal
        EXPECT_EQ(seen(rig.requests()).size(), 1u);
    }
}

// ---- the v1 request exchange ----

TEST(V1Request, ChunkedReplyIsJoinedIntoTheEntry) {
    // Three runs of different letters make order and completeness visible. A reply joined with a
    // frame missing, doubled or out of place would not equal this text, while 450 equal letters
    // would hide a swap.
    const std::string payload = std::string(150, 'a') + std::string(150, 'b') + std::string(150, 'c');
    Rig rig(
        one_device(kPlainV1 + fmt::format(R"(,"replies":{{"GET_SYSTEM":{{"payload":"{}","frames":3}}}})", payload)));
    qorvi::testing::LogCapture captured;
    CallResult answer = rig.send("GET_SYSTEM");
    const std::string out = captured.take_out();
    ASSERT_TRUE(answer.ok) << answer;
    // Read from the call's own answer rather than from the service afterwards, which shows that
    // the call waits for the whole reply and does not return after the write.
    const Value entry = (*answer.ok)["discoveredDevices"][0];
    EXPECT_EQ(entry["lastResponseCommand"], "GET_SYSTEM");
    EXPECT_EQ(entry["lastResponsePayload"], payload);
    EXPECT_EQ(entry["pendingCommand"], nullptr);
    EXPECT_EQ((*answer.ok)["lastEvent"], "v1 GET_SYSTEM from AA:BB:CC:00:00:01 completed (450 byte payload).");
    EXPECT_THAT(out, HasSubstr("[v1-rx] GET_SYSTEM frame #3 ("));
    EXPECT_THAT(out, HasSubstr("[v1-rx] GET_SYSTEM COMPLETE after 3 frames, 450 B payload; head=\"aaaa"));
    EXPECT_THAT(out, HasSubstr("[v1] GET_SYSTEM ← OK (450 byte payload) from AA:BB:CC:00:00:01\n"));
}

TEST(V1Request, DeviceRefusalsAndSilence) {
    // The second byte of this reply, 8a, is its opcode, 138. A reply carries the request's opcode
    // with the top bit set, so GET_SYSTEM, 0x09, expects 0x89, which is 137. These are the two
    // numbers in the reassembly error.
    const std::string wrong_op =
        R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","replyHex":"018a00000100"}})";
    const std::string silent = R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","reply":"none"}})";
    const struct {
        const char* name;
        std::string members;
        const char* error;
        // A request emits one snapshot when its reply is taken in and one when the command ends. A
        // refusal or a bad reply still arrives and makes two; with silence only the command's own
        // remains.
        std::size_t snapshots;  // emitted by the call
    } cases[] = {
        {"result code", kPlainV1 + R"(,"replies":{"GET_SYSTEM":{"result":17}})",
         "v1 GET_SYSTEM failed with result code Busy", 2},
        {"wrong reply opcode", kPlainV1 + wrong_op,
         "v1 GET_SYSTEM reassembly error: WrongOp { expected: 137, got: 138 }", 2},
        {"silence", kPlainV1 + silent, "v1 GET_SYSTEM timed out waiting for device response", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(one_device(c.members));
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.send("GET_SYSTEM", std::chrono::milliseconds(50));
        EXPECT_EQ(answer, CallResult::rejected(c.error));
        EXPECT_EQ(rig.last_event(), c.error);
        EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
        EXPECT_EQ(rig.snapshots() - before, c.snapshots);
        // Each request registers a route for its reply. All three ways to fail must take it out
        // again, or the table would keep entries for requests that have already ended.
        EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.v1_reply_routes.empty(); }));
    }
}

TEST(V1Request, SilenceFailsFifteenSecondsAfterTheWrite) {
    Rig rig(
        one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","reply":"none"}})"));
    auto pending = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    // Steps of 1 ms until the write shows up, so that the moment taken next lies close to it. Time
    // spent connecting before the write then does not count towards the 15 seconds.
    ASSERT_TRUE(rig.clock.advance_until([&] { return !rig.writes(sim::gatt::kCommand).empty(); },
                                        std::chrono::milliseconds(1)));
    const auto written_at = core::Clock::now();
    CallResult answer = rig.finish(pending, std::chrono::milliseconds(100));
    EXPECT_EQ(answer, CallResult::rejected("v1 GET_SYSTEM timed out waiting for device response"));
    EXPECT_GE(core::Clock::now() - written_at, std::chrono::seconds(15));
    // The test steps the clock while the back end runs, so the end is only bounded loosely.
    EXPECT_LT(core::Clock::now() - written_at, std::chrono::seconds(20));
}

TEST(V1Request, AHangingWriteFailsAfterFiveSecondsAndTheNextRequestRuns) {
    // With times set to 1 just the first write hangs, and the second request meets a working
    // device. That request would get stuck if the timed-out one still held the device's lock.
    Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                       R"(","hang":true,"times":1}})"));
    CallResult answer = rig.send("GET_SYSTEM", std::chrono::milliseconds(50));
    const std::string text = "Unable to send v1 GET_SYSTEM command (2 byte frame): write timed out after 5 s";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    // Differs from the refusals and the silence above, where the pending command is cleared. Those
    // fail after a successful write, this one in the write itself.
    EXPECT_EQ(rig.entry()["pendingCommand"], "GET_SYSTEM") << "a write failure leaves the command pending";
    CallResult next = rig.send("GET_VOLUME");
    EXPECT_TRUE(next.ok) << next;
    // The hung write did not reach the controller, so GET_VOLUME is the sole request it decoded.
    EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x31, std::nullopt}}));
}

TEST(V1Request, TwoRequestsToOneDeviceAreSerialised) {
    Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                       R"(","replyDelayMs":200}})"));
    // Connecting first leaves nothing but the exchange itself to compete for. The reply delay of
    // 200 ms makes a wide gap in which an unserialised second request would be sent before the
    // first was answered.
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    qorvi::testing::LogCapture captured;
    auto first = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    auto second = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_VOLUME"}});
    // Finishing the first call moves the clock for both, so this works whichever of them holds the
    // lock. If the second went first, it completes while the first is being waited for.
    CallResult a = rig.finish(first), b = rig.finish(second);
    const std::string out = captured.take_out();
    EXPECT_TRUE(a.ok) << a;
    EXPECT_TRUE(b.ok) << b;
    // Whichever took the lock first completes before the other is sent.
    const auto system_sent = out.find("[v1] → GET_SYSTEM");
    const auto volume_sent = out.find("[v1] → GET_VOLUME");
    ASSERT_NE(system_sent, std::string::npos) << out;
    ASSERT_NE(volume_sent, std::string::npos) << out;
    const bool system_first = system_sent < volume_sent;
    const auto first_done = out.find(system_first ? "[v1] GET_SYSTEM ← OK" : "[v1] GET_VOLUME ← OK");
    // If the completion line is missing, find gives npos, the largest value, and the comparison
    // fails as it should.
    EXPECT_LT(first_done, system_first ? volume_sent : system_sent) << out;
}

TEST(V1Request, SetNameRenamesAndPersistsTheDevice) {
    // It advertises the management service, so it stays listed under any name.
    Rig rig(one_device(kPlainV1 + R"(,"advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"])"));
    CallResult answer = rig.send("SET_NAME:Hall B");
    ASSERT_TRUE(answer.ok) << answer;
    // The text after the colon is plain, but the device gets it wrapped as a JSON object with a
    // name member.
    EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x0E, R"({"name":"Hall B"})"}}));
    EXPECT_EQ(rig.entry()["name"], "Hall B");
    // The file maps the device's name to its address. Reading it from the data directory shows
    // that the new name was written to disk and does not live in the service's state alone.
    std::ifstream file(rig.backend.data_dir() / "managed-ble-devices.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(R"("Hall B": "AA:BB:CC:00:00:01")"));
    EXPECT_EQ(rig.send("SET_NAME").ok.has_value(), true);
    EXPECT_EQ(rig.entry()["name"], "Hall B") << "an empty name renames nothing";
}

TEST(V1Request, SecretsNeverReachStandardOutput) {
    // Redaction goes by command name and replaces the whole body. Each row names the part that
    // must not appear in the captured output, and the same part is then looked for in what the
    // device received.
    const struct {
        const char* text;
        const char* secret;
    } cases[] = {
        {R"(SET_WIFI:{"password":"pw-7781","ssid":"lab"})", "pw-7781"},
        {"CHANGE_PIN:{\"new\":\"443311\"}", "443311"},
        {R"(SET_LAN_KEY:{"key":"c2VjcmV0LWxhbi1rZXk="})", "c2VjcmV0LWxhbi1rZXk="},
        {R"(SET_HARDWARE_TOKEN:{"token":"tok-99887766"})", "tok-99887766"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig(one_device(kPlainV1));
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send(c.text);
        const std::string out = captured.take_out();
        EXPECT_TRUE(answer.ok) << answer;
        EXPECT_THAT(out, HasSubstr("body=Some(\"<redacted>\")"));
        EXPECT_THAT(out, Not(HasSubstr(c.secret)));
        // An assertion and not an expectation, because the next line takes the first request and
        // reads its record without a check.
        ASSERT_EQ(rig.requests().size(), 1u);
        EXPECT_THAT(text_of(*rig.requests()[0].record(0x80)), HasSubstr(c.secret)) << "the device gets the whole body";
    }
}

TEST(V1Request, ABodyOverTheRecordLimitFailsBeforeAnythingIsSent) {
    Rig rig(one_device(kPlainV1));
    // A record states its length in two bytes, as in 80 00 0c, so a body can have at most 65,535
    // bytes and 70,000 cannot be framed. The device is a plain one, so the sealed limit of 224
    // bytes plays no part.
    CallResult answer = rig.send("WRITE_FILE:" + std::string(70'000, 'x'));
    ASSERT_TRUE(answer.err) << answer;
    EXPECT_TRUE(rig.writes(sim::gatt::kCommand).empty());
    // The failure comes before any write, and still no reply route may remain for a request that
    // was not sent.
    EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.v1_reply_routes.empty(); }));
}

TEST(V1Request, TooLongToSealFailsWithTheChannelText) {
    Rig rig(one_device(sealed_v1()), true);
    CallResult answer = rig.send("SET_WIFI:" + std::string(300, 'w'));
    // The 305 bytes are 2 for the frame's start and opcode, 3 for the record's tag and length, and
    // 300 for the body. An upload is cut into pieces to stay within the limit; an ordinary request
    // is not, and is refused.
    EXPECT_EQ(answer, CallResult::rejected("could not seal SET_WIFI: frame is 305 B, over the 224 B sealed limit"));
    EXPECT_TRUE(rig.writes(sim::gatt::kCommand).empty());
    // The event announcing the send is set before sealing is tried, and the sealing error goes to
    // the caller alone, so this text remains the last event.
    EXPECT_EQ(rig.last_event(), "Sending v1 SET_WIFI to AA:BB:CC:00:00:01 (op=0x2c, 305 byte frame).");
}

// ---- staged v1 uploads ----

/// A JSON document of exactly `size` bytes.
std::string document(std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }

TEST(StagedV1Upload, FramesAndTheStoredFile) {
    // The two sizes lie on either side of a piece boundary. 400 bytes are two full pieces of 200,
    // which must not be followed by an empty third; 401 bytes need a third piece of one byte.
    for (std::size_t size : {400u, 401u}) {
        SCOPED_TRACE(size);
        Rig rig(one_device(kPlainV1));
        const std::string content = document(size);
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send("SAVE_FILE:show2.json:" + content);
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        const auto requests = rig.requests();
        // One frame to begin, one for each piece and one to end: 2 + 2 = 4 for 400 bytes and 2 + 3
        // = 5 for 401.
        ASSERT_EQ(requests.size(), size == 400 ? 4u : 5u);
        EXPECT_EQ(requests[0].opcode, 0x21);
        // The path in the text had no leading slash; the upload adds it, and the file is later
        // found under /show2.json.
        EXPECT_EQ(text_of(*requests[0].record(0x80)), R"({"path":"/show2.json","storage":"SPIFFS"})");
        // Record 0x40 is the total size in four bytes, highest first: 400 is 0x0190 and 401 is
        // 0x0191. It counts the content alone, without the command name and the path.
        EXPECT_EQ(*requests[0].record(0x40), size == 400 ? Bytes({0, 0, 1, 0x90}) : Bytes({0, 0, 1, 0x91}));
        std::vector<std::size_t> pieces;
        // Starts after the begin frame and stops before the end frame. Written as i + 1 < size so
        // that a short list cannot make an unsigned subtraction wrap.
        for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
            EXPECT_EQ(requests[i].opcode, 0x22);
            // Chunk numbers on the wire start at 0, so the request at position 1 carries index 0.
            // The log line checked below counts from 1.
            EXPECT_EQ(*requests[i].record(0x41), Bytes({0, 0, 0, static_cast<std::uint8_t>(i - 1)}));
            pieces.push_back(requests[i].record(0x42)->size());
        }
        const std::vector<std::size_t> want =
            size == 400 ? std::vector<std::size_t>{200, 200} : std::vector<std::size_t>{200, 200, 1};
        EXPECT_EQ(pieces, want);
        EXPECT_EQ(requests.back().opcode, 0x23);
        EXPECT_EQ(requests.back().records.size(), 0u);
        const auto files = rig.device().controller->files();
        ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/show2.json"}));
        EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/show2.json"})), content);
        const std::string chunks = size == 400 ? "2" : "3";
        // A full chunk frame is 212 bytes: 2 for the start and opcode, 3 + 4 for the index record
        // and 3 + 200 for the data record.
        EXPECT_THAT(out, HasSubstr("SAVE_FILE chunk 1/" + chunks + " (op=0x22, 212 byte frame)"));
        EXPECT_THAT(out, HasSubstr("NO CHANNEL — sending"));
        EXPECT_EQ((*answer.ok)["lastEvent"],
                  fmt::format("v1 SAVE_FILE upload completed for AA:BB:CC:00:00:01 ({} byte(s) saved).", size));
        EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["lastResponseCommand"], "SAVE_FILE");
    }
}

TEST(StagedV1Upload, AFailedChunkSendsCancelOnce) {
    // failAtChunk counts from 0 and the error text from 1, so chunk 2 is reported as 3. 1000 bytes
    // in pieces of 200 make the 5 after the slash.
    Rig rig(one_device(kPlainV1 + R"(,"upload":{"failAtChunk":2,"result":13})"));
    CallResult answer = rig.send("SET_SHOW:" + document(1000));
    const std::string text = "v1 SET_SHOW chunk 3/5 failed with result code ChunkSequenceError";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    EXPECT_EQ(rig.device().controller->cancels(), 1u);
    // The cancel is the last thing sent: no further chunk and no end frame follow the refused one.
    // The pieces already accepted leave no file behind.
    EXPECT_EQ(rig.requests().back().opcode, 0x1C);
    EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
    EXPECT_TRUE(rig.device().controller->files().empty());
}

TEST(StagedV1Upload, SealedChunksFitTheLimit) {
    Rig rig(one_device(sealed_v1()), true);
    const std::string content = document(450);
    CallResult answer = rig.send("SET_SHOW:" + content);
    ASSERT_TRUE(answer.ok) << answer;
    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/show.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/show.json"})), content);
    // Write 0 is the begin frame and write 1 the first full chunk. Its 212 bytes lie under the 224
    // that can be sealed and become 232, so pieces of 200 bytes work in the clear and sealed
    // alike.
    EXPECT_EQ(rig.writes(sim::gatt::kCommand)[1].size(), 232u) << "a full chunk frame sealed";
}

TEST(StagedV1Upload, AnUploadAndARequestTogetherBothSucceed) {
    Rig rig(
        one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","replyDelayMs":30}})"));
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    const std::string content = document(1000);
    auto upload =
        rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SAVE_FILE:/a.json:" + content}});
    // Waits until the controller has the begin frame and the first chunk, so the upload is surely
    // in progress when the second command starts. Starting both at once could let the request go
    // first, and the test would show nothing.
    ASSERT_TRUE(rig.clock.advance_until([&] { return rig.requests().size() >= 2; }, std::chrono::milliseconds(1)));
    auto request = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    CallResult a = rig.finish(upload), b = rig.finish(request);
    EXPECT_TRUE(a.ok) << a;
    EXPECT_TRUE(b.ok) << b;
    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), content);
    EXPECT_EQ(rig.requests().back().opcode, 0x09) << "the request waited for the upload's END";
}

TEST(StagedV1Upload, RecognisingAnInlineUpload) {
    // The content must begin with a brace, blanks aside, and everything after the separating colon
    // is kept, including a leading blank. Without a path SET_SHOW gets /show.json and the others
    // /file.json. A blank path becomes a lone slash. BEGIN, CHUNK, END and CANCEL belong to the
    // staged protocol, so they are not taken as uploads even when a brace follows.
    const struct {
        const char* name;
        const char* text;
        // nullopt means that the text is no inline upload. The last row shows that the command
        // name in the text must match the upper-case name exactly.
        std::optional<InlineUpload> upload;
    } cases[] = {
        {"SET_SHOW", R"(SET_SHOW:{"a":1})", InlineUpload{"SET_SHOW", "/show.json", R"({"a":1})"}},
        {"SAVE_FILE", R"(SAVE_FILE: {"a":1})", InlineUpload{"SAVE_FILE", "/file.json", R"( {"a":1})"}},
        {"OTA", R"(OTA:{})", InlineUpload{"OTA", "/file.json", "{}"}},
        {"SAVE_FILE", R"(SAVE_FILE:show2.json:{"a":1})", InlineUpload{"SAVE_FILE", "/show2.json", R"({"a":1})"}},
        {"SAVE_FILE", R"(SAVE_FILE:  : {x)", InlineUpload{"SAVE_FILE", "/", " {x"}},
        {"SET_SHOW", "SET_SHOW:END", std::nullopt},
        {"SET_SHOW", "SET_SHOW:CANCEL", std::nullopt},
        {"SET_SHOW", "SET_SHOW:BEGIN:/a:{", std::nullopt},
        {"SET_SHOW", "SET_SHOW:CHUNK:0:{", std::nullopt},
        {"SET_SHOW", "SET_SHOW:abc", std::nullopt},
        {"SET_SHOW", "SET_SHOW:a:b", std::nullopt},
        {"SET_SHOW", R"(set_show:{"a":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_inline_upload(c.name, c.text), c.upload);
    }
}

// ---- quick commands ----

TEST(QuickCommand, FramesOnAV1Device) {
    // An output number that cannot be read becomes 1, and a bad duration becomes 500. 4294967296
    // is 2 to the power of 32, one more than 32 bits hold, and gives 1 rather than wrapping to 0.
    // A blank before a number is accepted and one after it is not, so "2 :250" gives output 1. DMX
    // goes as text here, not as the binary frame of the ordinary send.
    const struct {
        const char* text;
        const char* body;  // empty: a frame without body
    } cases[] = {
        {" OUTPUT_ON:3 ", R"({"output":3})"},
        {"OUTPUT_ON:output-3", R"({"output":3})"},
        {"OUTPUT_ON:+3", R"({"output":3})"},
        {"OUTPUT_ON", R"({"output":1})"},
        {"OUTPUT_ON:", R"({"output":1})"},
        {"OUTPUT_ON:abc", R"({"output":1})"},
        {"OUTPUT_ON:4294967296", R"({"output":1})"},
        {"OUTPUT_ON:3:1", R"({"output":1})"},
        {"OUTPUT_PULSE:2", R"({"output":2,"duration_ms":500})"},
        {"OUTPUT_PULSE:2:250", R"({"output":2,"duration_ms":250})"},
        {"OUTPUT_PULSE:2:fast", R"({"output":2,"duration_ms":500})"},
        {"OUTPUT_PULSE:2: 250", R"({"output":2,"duration_ms":250})"},
        {"OUTPUT_PULSE:2 :250", R"({"output":1,"duration_ms":250})"},
        {"OUTPUT_PWM:4", R"({"output":4,"freq_hz":1})"},
        {"OUTPUT_PWM:4:1000", R"({"output":4,"freq_hz":1000})"},
        {"DMX_DIM:1:128", "1:128"},
        {"STOP_ALL", ""},
    };
    // One rig serves all rows, so counts are compared with those from before each call. Connecting
    // comes first because a quick command does not connect by itself; RoutesAndTexts shows the
    // error it gives on a device that was not connected.
    Rig rig(one_device(kPlainV1));
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before_requests = rig.requests().size();
        const std::size_t before_snapshots = rig.snapshots();
        const std::string before_event = rig.last_event();
        CallResult answer = rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", c.text}});
        // A quick command answers null and no snapshot. Together with the unchanged snapshot count
        // and last event below, this shows that it leaves no trace in what the interface displays.
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        auto requests = rig.requests();
        ASSERT_EQ(requests.size(), before_requests + 1);
        auto body = requests.back().record(0x80);
        // A missing body is turned into an empty string to match the table, where an empty text
        // stands for a frame without one.
        EXPECT_EQ(body ? text_of(*body) : std::string(), c.body);
        EXPECT_EQ(rig.snapshots(), before_snapshots);
        EXPECT_EQ(rig.last_event(), before_event);
    }
    // Depends on the order of the rows: STOP_ALL must stay last, and the row that gives output 3
    // must stay first for the check of write 0 below.
    EXPECT_EQ(rig.writes(sim::gatt::kCommand).back(), (Bytes{0x01, 0x58}));
    // Built by hand: 01 3b, then tag 80 with length 00 0c and {"output":3}.
    const Bytes output_on = rig.writes(sim::gatt::kCommand)[0];
    EXPECT_EQ(output_on, qorvi::testing::hex::bytes("01 3b 80 00 0c 7b 22 6f 75 74 70 75 74 22 3a 33 7d"));
}

TEST(QuickCommand, RoutesAndTexts) {
    const std::string command_fault =
        R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","error":"gatt busy"}})";
    // Left open on purpose: the rows that use it add either an error or a hang and then the
    // closing braces, while command_fault above is complete.
    const std::string legacy_fault = R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321",)";
    const struct {
        const char* name;
        std::string fleet;
        bool connect;
        const char* id;
        const char* text;
        const char* error;  // empty: answers null
    } cases[] = {
        {"empty", one_device(kPlainV1), true, "AA:BB:CC:00:00:01", "   ", "Quick BLE command was empty."},
        {"no adapter", R"({"adapter":false})", false, "AA:BB:CC:00:00:01", "OUTPUT_ON:1",
         "No system BLE adapter available for quick command."},
        {"unknown device", one_device(kPlainV1), true, "AA:BB:CC:00:00:09", "OUTPUT_ON:1",
         "Quick BLE: device AA:BB:CC:00:00:09 not found on adapter."},
        {"never connected", one_device(kPlainV1), false, "AA:BB:CC:00:00:01", "OUTPUT_ON:1",
         "Quick BLE: device AA:BB:CC:00:00:01 is missing the Qorvi command characteristic."},
        {"lower case on v1 only", one_device(kPlainV1), true, "AA:BB:CC:00:00:01", "output_on:3",
         "Quick BLE: device AA:BB:CC:00:00:01 is missing the Qorvi command characteristic."},
        {"v1 write error", one_device(kPlainV1 + command_fault), true, "AA:BB:CC:00:00:01", "OUTPUT_ON:1",
         "Quick BLE v1 write failed: gatt busy"},
        {"legacy write error", one_device(R"("layout":"legacy")" + legacy_fault + R"("error":"gatt busy"}})"), true,
         "AA:BB:CC:00:00:01", "OUTPUT_ON:1", "Quick BLE write failed: gatt busy"},
        {"legacy write hangs", one_device(R"("layout":"legacy")" + legacy_fault + R"("hang":true}})"), true,
         "AA:BB:CC:00:00:01", "OUTPUT_ON:1", "Quick BLE write timed out after 5s."},
        {"adapter list fails", R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","layout":"v1"}],
           "faults":{"peripherals":{"skip":1,"error":"dbus gone"}}})",
         false, "AA:BB:CC:00:00:01", "OUTPUT_ON:1", "Quick BLE: unable to enumerate peripherals: dbus gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.fleet);
        // Rows that test the write need the characteristics found by connecting. The row "never
        // connected" leaves this out, and gets the same error as a device that lacks the
        // characteristic.
        if (c.connect) {
            ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        }
        // Counted after connecting, so snapshots emitted by the connection stay out of the
        // difference. A quick command that fails must emit nothing, just like one that succeeds.
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.call("send_ble_command_quick", Value{{"deviceId", c.id}, {"commandText", c.text}},
                                     std::chrono::milliseconds(50));
        EXPECT_EQ(answer, CallResult::rejected(c.error));
        EXPECT_EQ(rig.snapshots(), before);
    }
}

TEST(QuickCommand, LegacyCharacteristicIsPreferredAndSealingIsLogged) {
    {
        // This device offers both characteristics. An ordinary send of a v1 name would make a
        // request, but a quick command takes the legacy one when it exists and sends the trimmed
        // text with its case kept.
        Rig rig(one_device(R"("layout":"both","session":{"allowPlain":true})"));
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        CallResult answer =
            rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", " output_on:3 "}});
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        EXPECT_THAT(rig.device().log(), Contains(sim::write(sim::gatt::kLegacyCommand, bytes_of("output_on:3"),
                                                            ble::WriteType::WithoutResponse)));
        // The command must go out once. A request here would mean that it also went over v1 and
        // that the output was switched twice.
        EXPECT_TRUE(rig.requests().empty());
    }
    {
        Rig rig(one_device(sealed_v1()), true);
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        qorvi::testing::LogCapture captured;
        CallResult answer =
            rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", "OUTPUT_ON:3"}});
        // 300 characters give a frame of 305 bytes, too long to seal. The error must name SET_WIFI
        // without its arguments, and the list of requests below shows that nothing of it reached
        // the controller.
        CallResult too_long = rig.call("send_ble_command_quick",
                                       Value{{"deviceId", kId}, {"commandText", "SET_WIFI:" + std::string(300, 'p')}});
        const std::string out = captured.take_out();
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        EXPECT_THAT(out, HasSubstr("[v3-tx] AA:BB:CC:00:00:01 OUTPUT_ON:3: quick sealed 17 B -> 37 B\n"));
        EXPECT_EQ(too_long, CallResult::rejected(
                                "Quick BLE: could not seal SET_WIFI: frame is 305 B, over the 224 B sealed limit"));
        EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x3B, R"({"output":3})"}}));
    }
}

}  // namespace
}  // namespace qorvi::device_service

namespace qorvi::device_service {
namespace {

// ---- the device commands ----

TEST(DeviceCommands, TextsTheyBuild) {
    // The arguments are given as url, variant, checksum and size, but the members come out in
    // alphabetical order. Comparing the whole text fixes that order as well as the values.
    EXPECT_EQ(ota_begin_url_text("u", "w", "ab12", 1048576),
              R"(OTA_BEGIN_URL:{"sha256":"ab12","size":1048576,"url":"u","variant":"w"})");
    // Quotes and backslashes in an argument must be escaped, or they would end the JSON string
    // early. Empty texts and a size of 0 are written out and not left out.
    EXPECT_EQ(ota_begin_url_text("h\"t\\p", "", "", 0),
              R"(OTA_BEGIN_URL:{"sha256":"","size":0,"url":"h\"t\\p","variant":""})");
    // Milliseconds are cut down to whole seconds, not rounded: the 999 ms at the end do not raise
    // the result. A time before 1970 gives 0.
    EXPECT_EQ(iot_provisioning_text(1'767'225'600'999), R"(START_IOT_PROVISIONING:{"ts":1767225600})");
    EXPECT_EQ(iot_provisioning_text(-1), R"(START_IOT_PROVISIONING:{"ts":0})");
}

TEST(DeviceCommands, HardwareTokenCheck) {
    const std::string refusal = "Invalid hardware token: must be 8–128 printable ASCII characters (no spaces).";
    // The rows test both ends of the allowed length, 7 and 8 as well as 128 and 129, then a blank,
    // a tab and a character outside ASCII. The last row shows that quotes and backslashes are
    // allowed and get escaped. One literal is split after its escape because the f that follows
    // would be read as another hex digit.
    const struct {
        std::string token;
        std::string text;  // empty: refused
    } cases[] = {
        {std::string(7, 'a'), ""},
        {std::string(8, 'a'), R"(SET_HARDWARE_TOKEN:{"token":"aaaaaaaa"})"},
        {std::string(128, 'a'), R"(SET_HARDWARE_TOKEN:{"token":")" + std::string(128, 'a') + "\"}"},
        {std::string(129, 'a'), ""},
        {"abcd efgh", ""},
        {"abcd\tefgh", ""},
        {"abcd\xc3\xa9"
         "fgh",
         ""},
        {R"(ab"cd\efgh)", R"(SET_HARDWARE_TOKEN:{"token":"ab\"cd\\efgh"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto text = hardware_token_text(c.token);
        if (c.text.empty()) {
            EXPECT_EQ(text, core::Outcome<std::string>(core::fail(refusal)));
        } else {
            EXPECT_EQ(text, core::Outcome<std::string>(c.text));
        }
    }
}

TEST(DeviceCommands, ThroughTheDispatcher) {
    Rig rig(one_device(kPlainV1));
    // Both calls below fail while their arguments are checked, before the command starts. They
    // emit no snapshot, unlike an ordinary send that fails.
    const std::size_t before = rig.snapshots();
    // A refused token sends nothing and emits nothing.
    EXPECT_TRUE(rig.call("ble_set_hardware_token", Value{{"deviceId", kId}, {"token", "short"}}).err);
    EXPECT_EQ(rig.snapshots(), before);
    // A negative size is refused by the argument reader.
    EXPECT_TRUE(rig.call("ble_ota_begin_url",
                         Value{{"deviceId", kId}, {"url", "u"}, {"variant", "w"}, {"sha256", "s"}, {"size", -1}})
                    .err);
    EXPECT_EQ(rig.snapshots(), before);
    EXPECT_TRUE(rig.requests().empty());

    // A wall clock before 1970 shows that the timestamp is held at 0. Division alone would turn
    // -5000 ms into -5 seconds.
    rig.clock.set_wall_ms(-5'000);
    const struct {
        const char* command;
        Value args;
        Seen request;
    } cases[] = {
        {"read_ble_system", Value{{"deviceId", kId}}, {0x09, std::nullopt}},
        {"ble_iot_clear_credentials", Value{{"deviceId", kId}}, {0x13, std::nullopt}},
        {"ble_iot_start_provisioning", Value{{"deviceId", kId}}, {0x71, R"({"ts":0})"}},
        {"ble_set_hardware_token",
         Value{{"deviceId", kId}, {"token", "tok\"12345"}},
         {0x75, R"({"token":"tok\"12345"})"}},
        {"ble_ota_begin_url",
         Value{{"variant", "w"}, {"url", "u"}, {"size", 0}, {"sha256", "ab"}, {"deviceId", kId}},
         {0x70, R"({"sha256":"ab","size":0,"url":"u","variant":"w"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Taken anew for each row, because the rows share one rig and the count keeps growing.
        const std::size_t snapshots = rig.snapshots();
        CallResult answer = rig.call(c.command, c.args);
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_TRUE((*answer.ok)["discoveredDevices"].is_array());
        EXPECT_EQ(seen(rig.requests()).back(), c.request);
        // The request's collector emits once, the command once.
        EXPECT_EQ(rig.snapshots() - snapshots, 2u);
    }
    const std::size_t snapshots = rig.snapshots();
    // An empty text is refused before any route is chosen, so no collector takes part and the one
    // snapshot comes from the command itself.
    EXPECT_EQ(rig.call("send_ble_command", Value{{"deviceId", kId}, {"commandText", ""}}),
              CallResult::rejected("Enter a command before sending it to the device."));
    EXPECT_EQ(rig.snapshots() - snapshots, 1u) << "a failed send still emits once";
}

TEST(DeviceCommands, ProvisionLanKey) {
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    {
        Rig rig(one_device(kPlainV1));
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        // A null key and a missing one both ask for a new key, as the call without keyB64 below
        // shows. The answer is the key itself and not a snapshot, because the caller needs it for
        // the connection over WiFi.
        CallResult fresh = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", nullptr}});
        ASSERT_TRUE(fresh.ok) << fresh;
        ASSERT_TRUE(fresh.ok->is_string());
        const std::string made = fresh.ok->get<std::string>();
        // Base64 turns each 3 bytes into 4 characters and pads the last group, so a 32-byte key
        // takes 44.
        EXPECT_EQ(made.size(), 44u);
        // The key returned must be the key the device received. If the two differed, the caller
        // would hold one the device does not know.
        EXPECT_EQ(seen(rig.requests()).back(), (Seen{0x73, fmt::format(R"({{"key":"{}"}})", made)}));
        CallResult again = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}});
        ASSERT_TRUE(again.ok) << again;
        EXPECT_NE(*again.ok, *fresh.ok) << "a new key each time";

        // Blanks around a given key are removed before use. Both the answer and the request carry
        // the bare text, so the two sides cannot differ by a line break.
        CallResult given = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", " " + key + "\n"}});
        EXPECT_EQ(given, CallResult::resolved(key));
        EXPECT_EQ(seen(rig.requests()).back(), (Seen{0x73, fmt::format(R"({{"key":"{}"}})", key)}));

        const std::size_t requests = rig.requests().size(), snapshots = rig.snapshots();
        // 24 characters of Base64 are just 16 bytes, so the key is refused on its length. Nothing
        // is sent and nothing emitted.
        CallResult short_key =
            rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", "AAECAwQFBgcICQoLDA0ODw=="}});
        EXPECT_TRUE(short_key.err) << short_key;
        EXPECT_EQ(rig.requests().size(), requests);
        EXPECT_EQ(rig.snapshots(), snapshots);
    }
    {
        Rig rig(R"({"adapter":false})");
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", key}});
        // Without an adapter an ordinary send resolves with a snapshot, but here that would look
        // as if the key had been delivered. The command turns it into a rejection and still emits
        // the snapshot that carries the adapter's message.
        EXPECT_EQ(answer, CallResult::rejected("Device AA:BB:CC:00:00:01 is not connected over Bluetooth, so the WiFi "
                                               "key could not be delivered. Connect it once, then select WiFi again."));
        EXPECT_EQ(rig.snapshots() - before, 1u);
        EXPECT_EQ(rig.last_event(), "No system BLE adapter detected. Unable to send the selected command.");
    }
    {
        // A send that fails emits nothing.
        Rig rig(one_device(R"("layout":"legacy")"));
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}});
        ASSERT_TRUE(answer.err) << answer;
        EXPECT_THAT(*answer.err, HasSubstr("SET_LAN_KEY requires the secure (v1) connection"));
        EXPECT_EQ(rig.snapshots(), before);
    }
}

}  // namespace
}  // namespace qorvi::device_service

namespace qorvi::device_service {
namespace {

// ---- legacy text devices ----

const std::string kLegacy = R"("layout":"legacy")";

/// Lines the device received on the legacy command characteristic.
std::vector<std::string> lines(Rig& rig) { return rig.device().controller->lines(); }

TEST(PlainTextRoute, ALowerCaseTextIsRoutedByItsName) {
    // The reply comes in two data notifications that are valid JSON only when joined, followed by
    // a status. This shows both the joining and what happens to a status that arrives after the
    // reply is complete.
    Rig rig(one_device(kLegacy + R"(,"legacy":{"GET_SYSTEM":[{"data":"{\"a\":"},{"data":"1}"},{"status":"OK"}]})"));
    qorvi::testing::LogCapture captured;
    // Sent without moving the clock, so the device cannot have answered yet. The answer must
    // therefore show the command as still pending, which a send that steps the clock could not
    // show reliably.
    CallResult answer = rig.send_now(" get_system ");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["pendingCommand"], "GET_SYSTEM");
    EXPECT_EQ(
        (*answer.ok)["lastEvent"],
        "GET_SYSTEM sent to Qorvi Lab (10 byte(s), with-response write). Waiting for chunked data notifications.");
    // The device answers 20 ms later; the snapshot after its last answer carries the reply.
    auto last_snapshot_entry = [&] {
        // Looks at the emitted events and not at the service's state: the condition should become
        // true only when the interface has been told, not merely when the state has changed.
        const auto snapshots = rig.backend.events().payloads(core::events::kSnapshot.name);
        return snapshots.empty() ? Value() : snapshots.back()["discoveredDevices"][0];
    };
    ASSERT_TRUE(rig.clock.advance_until([&] { return last_snapshot_entry()["earlyOk"] == true; },
                                        std::chrono::milliseconds(5)));
    const std::string out = captured.take_out();
    // The upper-case name serves for routing and for the entry. The device gets the trimmed text
    // in its original case, which is also what the 10 bytes count.
    EXPECT_EQ(lines(rig), (std::vector<std::string>{"get_system"}));
    EXPECT_EQ(rig.entry()["lastResponseCommand"], "GET_SYSTEM");
    EXPECT_EQ(rig.entry()["earlyOk"], true) << "the OK after the completed reply is stashed";
    EXPECT_THAT(out,
                HasSubstr("[ble-send] → GET_SYSTEM to AA:BB:CC:00:00:01 (10 bytes, with-response) | get_system\n"));
    EXPECT_EQ(last_snapshot_entry()["lastResponsePayload"], R"({"a":1})");
}

TEST(PlainTextRoute, WriteModeFollowsThePropertyBits) {
    // In the Bluetooth property bits 0x04 is a write without response and 0x08 a write with one.
    // When both are set, as in 0x0C, the write with response is chosen.
    const struct {
        int properties;
        const char* word;
    } cases[] = {{0x04, "without-response"}, {0x08, "with-response"}, {0x0C, "with-response"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        Rig rig(one_device(kLegacy + fmt::format(R"(,"commandProperties":{})", c.properties)));
        CallResult answer = rig.send("SET_I2S_GAIN:3");
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_EQ(
            (*answer.ok)["lastEvent"],
            fmt::format("SET_I2S_GAIN sent to Qorvi Lab (14 byte(s), {} write). Waiting for acknowledgement status.",
                        c.word));
    }
}

TEST(PlainTextRoute, PreviewOfTheLogLine) {
    const std::string ascii200(200, 'a');
    // 139 ASCII bytes, then a three-byte character across byte 140.
    const std::string straddling = std::string(139, 'b') + "\xe2\x82\xac" + std::string(58, 'c');
    // The limit is 140 bytes. Exactly 140 are shown whole, and the ellipsis appears only when
    // something was cut.
    EXPECT_EQ(text_preview("X", std::string(140, 'a')), std::string(140, 'a'));
    EXPECT_EQ(text_preview("X", ascii200), std::string(140, 'a') + "…");
    // The three-byte character starts at byte 139 and would end at 142, so the cut moves back to
    // 139 rather than splitting it and writing broken UTF-8 to the log.
    EXPECT_EQ(text_preview("X", straddling), std::string(139, 'b') + "…");
    EXPECT_EQ(text_preview("SET_WIFI", "SET_WIFI:lab:pw"), "<redacted>");
    EXPECT_EQ(text_preview("CHANGE_PIN", "CHANGE_PIN:1234"), "<redacted>");
}

TEST(PlainTextRoute, SecretsStayOutOfTheLogButReachTheDevice) {
    Rig rig(one_device(kLegacy));
    qorvi::testing::LogCapture captured;
    CallResult answer = rig.send("SET_WIFI:lab:pw-5521");
    const std::string out = captured.take_out();
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_THAT(out, HasSubstr("| <redacted>\n"));
    EXPECT_THAT(out, Not(HasSubstr("pw-5521")));
    EXPECT_EQ(lines(rig), (std::vector<std::string>{"SET_WIFI:lab:pw-5521"}));
}

TEST(PlainTextRoute, EarlyAnswersAreTakenOver) {
    // Whether an early answer is dispatched before the sender's bookkeeping
    // is a race of two tasks, so the bookkeeping is shown on a state value.
    const struct {
        const char* name;
        const char* command;
        bool early_ok;
        std::optional<std::string> early_data;
        std::optional<std::string> pending;
        std::optional<std::string> last_command;
        std::optional<std::string> last_payload;
        const char* log;
    } cases[] = {
        {"early OK of a status-only command", "SET_NAME", true, std::nullopt, std::nullopt, "SET_NAME", std::nullopt,
         "[race] Consumed early_ok for SET_NAME\n"},
        {"early data", "GET_WIFI", false, " {\"ssid\":\"lab\"} ", std::nullopt, "GET_WIFI", R"({"ssid":"lab"})",
         "[race] Consumed early_data_payload for GET_WIFI\n"},
        {"an early OK does not answer a data command", "GET_WIFI", true, std::nullopt, "GET_WIFI", std::nullopt,
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A service without a back end is enough here: the function under test works on the state
        // it is given, and no task runs that could change it in between.
        DeviceService service(std::nullopt);
        BleDeviceSnapshot fresh;
        fresh.device_id = std::string(kId);
        fresh.connection_state = ConnectionState::connected;
        service.with_state([&](DeviceServiceState& s) {
            // The listed entry already holds the early answer, while the fresh snapshot passed by
            // the sender does not. The bookkeeping must take the answer from the list; overwriting
            // the entry with the fresh copy would lose it and leave the command pending.
            BleDeviceSnapshot listed = fresh;
            listed.early_ok = c.early_ok;
            listed.early_data_payload = c.early_data;
            s.devices.push_back(listed);
        });
        qorvi::testing::LogCapture captured;
        BleServiceStatus status =
            note_text_command_sent(service, kId, fresh, true, c.command, c.command, "with-response");
        const std::string out = captured.take_out();
        const BleDeviceSnapshot& entry = status.discovered_devices.at(0);
        EXPECT_EQ(entry.pending_command, c.pending);
        EXPECT_EQ(entry.last_response_command, c.last_command);
        EXPECT_EQ(entry.last_response_payload, c.last_payload);
        // Early answers are cleared in every row, also when they did not settle the command. One
        // left behind could be taken for the answer to the next command.
        EXPECT_FALSE(entry.early_ok);
        EXPECT_EQ(entry.early_data_payload, std::nullopt);
        // The row without a log text matches any output, so for it the other expectations carry
        // the check.
        EXPECT_THAT(out, HasSubstr(c.log));
    }
}

TEST(PlainTextRoute, ProtocolFormatAndBinaryReplies) {
    Rig rig(one_device(kLegacy + R"(,"legacy":{"GET_SYSTEM":[{"dataHex":"81a161c3"},{"status":"OK"}]})"));
    CallResult msgpack = rig.send_now("SET_PROTOCOL_FORMAT:msgpack");
    ASSERT_TRUE(msgpack.ok) << msgpack;
    EXPECT_EQ((*msgpack.ok)["discoveredDevices"][0]["protocolFormat"], "msgpack");
    // Waits for the status of the format command before the next send, so that it cannot be
    // mistaken for an answer to GET_SYSTEM.
    ASSERT_TRUE(
        rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); }, std::chrono::milliseconds(5)));
    CallResult reply = rig.send_now("GET_SYSTEM");
    ASSERT_TRUE(reply.ok) << reply;
    ASSERT_TRUE(
        rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); }, std::chrono::milliseconds(5)));
    // The device sent bytes, and the entry holds JSON text. The decoding depends on the format set
    // just before, and the interface does not see which one was used on the air.
    EXPECT_EQ(rig.entry()["lastResponsePayload"], R"({"a":true})");
    CallResult json = rig.send("SET_PROTOCOL_FORMAT:JSON");
    ASSERT_TRUE(json.ok) << json;
    EXPECT_EQ((*json.ok)["discoveredDevices"][0]["protocolFormat"], "json");
}

TEST(PlainTextRoute, WriteFailures) {
    const std::string fault = R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321",)";
    {
        Rig rig(one_device(kLegacy + fault + R"("error":"gatt busy"}})"));
        CallResult answer = rig.send("PING");
        const std::string text = "Unable to send PING command (4 byte(s), with-response write): gatt busy";
        EXPECT_EQ(answer, CallResult::rejected(text));
        EXPECT_EQ(rig.last_event(), text);
    }
    {
        Rig rig(one_device(kLegacy + fault + R"("hang":true}})"));
        CallResult answer = rig.send("PING", std::chrono::milliseconds(50));
        // A write that hangs has its own text, which speaks of the time limit, while a refused
        // write in the block above carries the stack's own reason.
        EXPECT_EQ(answer,
                  CallResult::rejected("PING write timed out after 5 second(s) before the BLE stack accepted it "
                                       "(4 byte(s), with-response write)."));
    }
}

// ---- staged text uploads ----

std::size_t longest(const std::vector<std::string>& lines, std::string_view prefix) {
    // Stays 0 when no line has the prefix, so a comparison with a line budget also fails if no
    // chunk was sent.
    std::size_t most = 0;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) most = std::max(most, l.size());
    return most;
}

TEST(StagedTextUpload, SaveFileOfFiveHundredTwelveBytesIsOneLineAndOfMoreAnUpload) {
    // "SAVE_FILE:/a.json:" is 18 bytes.
    const std::string at512 = "SAVE_FILE:/a.json:" + document(512 - 18);
    const std::string at513 = "SAVE_FILE:/a.json:" + document(513 - 18);
    {
        Rig rig(one_device(kLegacy));
        ASSERT_TRUE(rig.send(at512).ok);
        EXPECT_EQ(lines(rig), (std::vector<std::string>{at512}));
    }
    {
        Rig rig(one_device(kLegacy));
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send(at513);
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_THAT(out,
                    HasSubstr("[ble-send] routing SAVE_FILE (513 bytes) through SET_SHOW staged upload for /a.json\n"));
        const auto sent = lines(rig);
        // 495 bytes of content fill exactly one chunk line, because the prefix takes 17 of the 512
        // bytes. The upload is therefore a begin line, one chunk and an end line.
        ASSERT_EQ(sent.size(), 3u);
        // The staged lines bear the name SET_SHOW although the command was SAVE_FILE, and so do
        // the last event and the log. The size at the end counts the content without the 18 bytes
        // in front.
        EXPECT_EQ(sent.front(), "SET_SHOW:BEGIN:/a.json:495");
        EXPECT_EQ(sent.back(), "SET_SHOW:END");
        const auto files = rig.device().controller->files();
        ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
        EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), document(495));
        EXPECT_EQ((*answer.ok)["lastEvent"], "SET_SHOW upload completed for AA:BB:CC:00:00:01 (495 byte(s) saved).");
        EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["lastResponsePayload"], R"({"status":"saved","bytes":495})");
    }
}

TEST(StagedTextUpload, TwoUploadsAtOnceToOneDeviceRunOneAfterTheOther) {
    Rig rig(one_device(kLegacy));
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    // Both documents have 600 bytes: 6 before the letters, 592 letters and 2 after them. Each
    // needs two chunks, so each upload is four lines and the controller should see eight.
    const std::string a = document(600), b = "{\"b\":\"" + std::string(592, 'y') + "\"}";
    auto first = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:/a.json:" + a}});
    auto second = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:/b.json:" + b}});
    CallResult one = rig.finish(first), two = rig.finish(second);
    ASSERT_TRUE(one.ok) << one;
    ASSERT_TRUE(two.ok) << two;

    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/b.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), a);
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/b.json"})), b);
    // Each upload's lines run from its BEGIN to its END with none of the other's between.
    const auto sent = lines(rig);
    ASSERT_EQ(sent.size(), 8u);
    // The first four lines must be one whole upload and the fifth the start of the other. Which
    // file goes first is left open, since either call may take the lock.
    EXPECT_EQ(sent[3], "SET_SHOW:END");
    EXPECT_TRUE(sent[4].starts_with("SET_SHOW:BEGIN:")) << sent[4];
}

TEST(StagedTextUpload, LineBudgetsByWriteModeAndCharacterBoundaries) {
    // Property 0x04 means writes without response, with lines of up to 509 bytes; 0x08 means
    // writes with response and 512.
    for (const auto& [properties, budget] : {std::pair{0x04, 509u}, std::pair{0x08, 512u}}) {
        SCOPED_TRACE(budget);
        Rig rig(one_device(kLegacy +
                           fmt::format(R"(,"commandProperties":{},"upload":{{"order":"dataThenOk"}})", properties)));
        const std::string content = "{\"s\":\"" + std::string(1500, 'x') + "\xc3\xa9" + std::string(200, 'y') + "\"}";
        CallResult answer = rig.send("SET_SHOW:" + content);
        ASSERT_TRUE(answer.ok) << answer;
        const auto sent = lines(rig);
        // The longest line must equal the budget, not just stay under it. That shows that chunks
        // are filled to the end and that the smaller limit is used for writes without response.
        EXPECT_EQ(longest(sent, "SET_SHOW:CHUNK:"), budget);
        std::string joined;
        for (const auto& l : sent) {
            if (!l.starts_with("SET_SHOW:CHUNK:")) continue;
            // The text up to the colon after CHUNK is 15 bytes long. Searching from there finds
            // the colon after the index, whatever number of digits it has, and the piece begins
            // behind it.
            const std::string piece = l.substr(l.find(':', 15) + 1);
            // A UTF-8 byte of the form 10xxxxxx continues a character, which is what the mask C0
            // and the value 80 test for. A piece beginning with one would have been cut inside a
            // character.
            EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << "a piece starts on a character";
            joined += piece;
        }
        EXPECT_EQ(joined, content);
        // The content has 1710 bytes and each line has room for the budget less 17. With 492 bytes
        // of room three lines are full and a fourth takes the rest; with 495 it is four as well.
        EXPECT_EQ(rig.device().controller->upload_line_counts().at("CHUNK"),
                  (content.size() + budget - 17) / (budget - 17));
    }
}

TEST(StagedTextUpload, SplittingTheContent) {
    // The prefix "SET_SHOW:CHUNK:0:" is 17 bytes: 495 bytes of room with response.
    const std::string straddle = std::string(494, 'a') + "\xc3\xa9" + "b";
    auto lines_of = split_set_show_chunks({"SET_SHOW", "/show.json", straddle}, false);
    ASSERT_TRUE(lines_of);
    EXPECT_EQ(*lines_of, (std::vector<std::string>{"SET_SHOW:CHUNK:0:" + std::string(494, 'a'),
                                                   "SET_SHOW:CHUNK:1:\xc3\xa9"
                                                   "b"}));
    auto too_wide = split_set_show_chunks({"SET_SHOW", "/s", std::string(492, 'a') + "\xf0\x9f\x98\x80"}, true);
    ASSERT_TRUE(too_wide);  // 492 bytes fill the 509-byte line; the character moves on
    EXPECT_EQ(too_wide->size(), 2u);
    // The name and ":CHUNK:0:" make 504 + 9 = 513 bytes, one more than the 512 of a write with
    // response, so the prefix alone is too long.
    const std::string long_name(504, 'N');
    EXPECT_EQ(split_set_show_chunks({long_name, "/s", "x"}, false),
              core::Outcome<std::vector<std::string>>(core::fail(long_name + " chunk prefix for index 0 exceeds the "
                                                                             "with-response BLE payload budget.")));
    // 500 + 9 = 509 fills the line of a write without response exactly. The prefix fits but leaves
    // no room for content, which is a different error: going on would produce empty chunks without
    // end.
    EXPECT_EQ(split_set_show_chunks({std::string(500, 'N'), "/s", "x"}, true),
              core::Outcome<std::vector<std::string>>(core::fail("SET_SHOW chunk budget is zero bytes.")));
    // 497 + 9 = 506 leaves three bytes, and the character needs four. It would fit in no line, so
    // the split fails rather than cutting it.
    EXPECT_EQ(
        split_set_show_chunks({std::string(497, 'N'), "/s", "\xf0\x9f\x98\x80"}, true),
        core::Outcome<std::vector<std::string>>(core::fail("Unable to split SET_SHOW payload on a UTF-8 boundary.")));
    // The size in the begin line is that of the content, here 5, and a blank in the path is passed
    // on unchanged.
    EXPECT_EQ(text_upload_begin_line({"SET_SHOW", "/a b.json", "12345"}), "SET_SHOW:BEGIN:/a b.json:5");
}

TEST(StagedTextUpload, AnErrorAtChunkThreeCancelsOnce) {
    // Lines count from BEGIN: the third chunk is line 4.
    Rig rig(one_device(kLegacy + R"(,"upload":{"errorAtLine":4})"));
    CallResult answer = rig.send("SET_SHOW:" + document(2000));
    // The text names the chunk by its index from 0, so the third is chunk 2. The v1 upload counts
    // from 1 in its error texts.
    const std::string text = "Qorvi Lab reported an error while handling SET_SHOW chunk 2: line 4 rejected";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    EXPECT_EQ(rig.device().controller->upload_line_counts().at("CANCEL"), 1u);
    EXPECT_EQ(lines(rig).back(), "SET_SHOW:CANCEL");
    EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
}

TEST(StagedTextUpload, ASilentLineTimesOutAndAFailedCancelAddsACleanupNote) {
    const std::string fault =
        R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321","skip":3,"error":"link lost"}})";
    Rig rig(one_device(kLegacy + R"(,"upload":{"silentAtLine":3})" + fault));
    auto pending =
        rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:" + document(2000)}});
    // The line goes unanswered from the moment the controller has it, so the time is taken when
    // the third line arrives. Small steps keep that moment exact; the wait that follows uses
    // larger ones.
    ASSERT_TRUE(rig.clock.advance_until([&] { return lines(rig).size() >= 3; }, std::chrono::milliseconds(1)));
    const auto silent_at = core::Clock::now();
    CallResult answer = rig.finish(pending, std::chrono::milliseconds(25));
    EXPECT_EQ(answer, CallResult::rejected(
                          "Timed out waiting for SET_SHOW chunk 1 acknowledgement from AA:BB:CC:00:00:01 after 10 "
                          "second(s). Cleanup note: Unable to send SET_SHOW cancel command (15 byte(s), "
                          "with-response write): link lost"));
    EXPECT_GE(core::Clock::now() - silent_at, std::chrono::seconds(10));
    EXPECT_LT(core::Clock::now() - silent_at, std::chrono::seconds(14)) << "one line's limit, not the upload's";
}

TEST(StagedTextUpload, AHangingLineFailsAfterFiveSeconds) {
    // One write passes, one hangs and the rest pass again. The hang hits chunk 0, and the cancel
    // that follows gets through, so no cleanup note is added to the error.
    const std::string fault =
        R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321","skip":1,"times":1,"hang":true}})";
    Rig rig(one_device(kLegacy + fault));
    CallResult answer = rig.send("SET_SHOW:" + document(600), std::chrono::milliseconds(50));
    // The 512 bytes are a full chunk line: the document of 600 bytes does not fit into one.
    EXPECT_EQ(answer, CallResult::rejected("SET_SHOW chunk 0 write timed out after 5 second(s) before the BLE stack "
                                           "accepted it (512 byte(s), with-response write)."));
    EXPECT_EQ(lines(rig).back(), "SET_SHOW:CANCEL");
}

// ---- the controller's files, read the ways the interface reads them ----

/// A show with what MessagePack writes in its several forms: long texts,
/// negative and large numbers, fractions, nesting, a null.
const std::string kShow = core::compact(Value{
    {"isEnabled", true},
    {"shows",
     Value::array({Value{{"name", std::string(40, 's')},
                         {"notes", std::string(300, 'n')},
                         {"outputs", Value::array({Value{{"id", 1}, {"events", Value::array({0, 250, 70000, -5})}}})},
                         {"gain", -0.25},
                         {"big", 5000000000},
                         {"ambient", nullptr}}})}});
// These texts are compared byte for byte and also go into the expected checksums and sizes, so
// their exact spelling counts and not just their JSON meaning.
const std::string kController = R"({"peripherals":{"outputs":[{"id":1},{"id":2}],"inputs":[{"id":1}]}})";
const std::string kTrigger1 = R"({"triggers":[{"id":0,"outputs":[]}]})";
// The listing expected in V1ReadsAnswerFromTheControllersFiles gives this file's size as a literal
// 26, so a change to the text needs the number changed as well.
const std::string kLibrary = R"({"shows":[{"name":"lib"}]})";

std::string device_with_files(std::string_view layout) {
    // Each key is a storage name and a path. The storage is written once in capitals on purpose:
    // trigger1.json must still be listed beside the other files of that storage.
    const Value files{{"spiffs:/show.json", kShow},
                      {"spiffs:/controller.json", kController},
                      {"SPIFFS:/trigger1.json", kTrigger1},
                      {"spiffs:/trigger/lib.json", kLibrary},
                      {"sd:/media/a.mp3", "ID3"}};
    // The layout is again a fragment of members and may bring more of them, as the tests with
    // unanswered commands do.
    return one_device(fmt::format(R"({},"files":{})", layout, core::compact(files)));
}

std::string md5_of(std::string_view text) {
    return core::hex(crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).value());
}

TEST(DeviceFiles, V1ReadsAnswerFromTheControllersFiles) {
    Rig rig(device_with_files(kPlainV1));
    // The checksums are keyed by file name without slash and extension and cover the files in the
    // root. The trigger library in its folder and the file on the card are not among them.
    const std::string md5s = core::compact(
        Value{{"controller", md5_of(kController)}, {"show", md5_of(kShow)}, {"trigger1", md5_of(kTrigger1)}});
    // The listing shows one level only. No file called /trigger exists; the folder entry with size
    // 0 comes from the path of lib.json below it. Payloads are compared as text, so the order of
    // members and files counts.
    const std::string root = core::compact(Value{
        {"storage", "SPIFFS"},
        {"path", "/"},
        {"files", Value::array({Value{{"name", "/controller.json"}, {"size", kController.size()}, {"type", "file"}},
                                Value{{"name", "/show.json"}, {"size", kShow.size()}, {"type", "file"}},
                                Value{{"name", "/trigger"}, {"size", 0}, {"type", "directory"}},
                                Value{{"name", "/trigger1.json"}, {"size", kTrigger1.size()}, {"type", "file"}}})}});
    // On a v1 device the msgpack argument changes nothing in the result: the payload is the file's
    // JSON text. The folder given as /media/ comes back without its last slash.
    const struct {
        std::string text;
        std::string command;
        std::string payload;
    } cases[] = {
        {"GET_MD5S", "GET_MD5S", md5s},
        {"GET_SHOW:msgpack", "GET_SHOW", kShow},
        {"GET_TRIGGER:msgpack:/trigger1.json", "GET_TRIGGER", kTrigger1},
        {"GET_CONTROLLER", "GET_CONTROLLER", kController},
        {R"(LIST_FILES:{"storage":"SPIFFS","path":"/"})", "LIST_FILES", root},
        {R"(LIST_FILES:{"storage":"SPIFFS","path":"/trigger"})", "LIST_FILES",
         R"({"storage":"SPIFFS","path":"/trigger","files":[{"name":"/trigger/lib.json","size":26,"type":"file"}]})"},
        {R"(LIST_FILES:{"storage":"SD","path":"/media/"})", "LIST_FILES",
         R"({"storage":"SD","path":"/media","files":[{"name":"/media/a.mp3","size":3,"type":"file"}]})"},
        {R"(READ_FILE:{"path":"/trigger/lib.json"})", "READ_FILE",
         core::compact(Value{{"path", "/trigger/lib.json"}, {"content", kLibrary}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CallResult answer = rig.send(c.text);
        ASSERT_TRUE(answer.ok) << answer;
        const Value entry = (*answer.ok)["discoveredDevices"][0];
        EXPECT_EQ(entry["lastResponseCommand"], c.command);
        EXPECT_EQ(entry["lastResponsePayload"], c.payload);
    }
}

TEST(DeviceFiles, SavedFilesAreReadBackAndDeletedOnesRefused) {
    Rig rig(device_with_files(kPlainV1));
    // The 300 blanks bring the text above the 200 bytes of one piece, so this save needs more than
    // one chunk, while the small library file after it fits into one.
    const std::string edited = R"({"triggers":[{"id":0,"outputs":[{"id":1}]}],)" + std::string(300, ' ') + "}";
    ASSERT_TRUE(rig.send("SAVE_FILE:/trigger1.json:" + edited).ok);
    ASSERT_TRUE(rig.send("SAVE_FILE:/trigger/new.json:" + kLibrary).ok);
    CallResult md5s = rig.send("GET_MD5S");
    ASSERT_TRUE(md5s.ok) << md5s;
    const auto sums = core::parse_json((*md5s.ok)["discoveredDevices"][0]["lastResponsePayload"].get<std::string>());
    ASSERT_TRUE(sums);
    // The checksum is that of the edited bytes, blanks included, so reading and saving must work
    // on the same stored file.
    EXPECT_EQ((*sums)["trigger1"], md5_of(edited)) << "the staged upload replaced the file the device reads";
    EXPECT_FALSE(sums->contains("trigger/new")) << "library files are no show files";
    CallResult read = rig.send(R"(READ_FILE:{"path":"/trigger/new.json"})");
    ASSERT_TRUE(read.ok) << read;
    EXPECT_EQ((*read.ok)["discoveredDevices"][0]["lastResponsePayload"],
              core::compact(Value{{"path", "/trigger/new.json"}, {"content", kLibrary}}));

    ASSERT_TRUE(rig.send(R"(DELETE_FILE:{"path":"/trigger/new.json"})").ok);
    // Three ways to ask for a file that is not there: reading a deleted one, deleting it a second
    // time and fetching a trigger that did not exist. Each must be an error and not an empty
    // answer.
    for (std::string_view text : {R"(READ_FILE:{"path":"/trigger/new.json"})",
                                  R"(DELETE_FILE:{"path":"/trigger/new.json"})", "GET_TRIGGER:/trigger9.json"}) {
        SCOPED_TRACE(text);
        CallResult gone = rig.send(text);
        ASSERT_TRUE(gone.err) << gone;
        EXPECT_THAT(*gone.err, HasSubstr("InvalidArgs"));
    }
}

TEST(DeviceFiles, CommandsLeftUnansweredTimeOut) {
    Rig v1(device_with_files(kPlainV1 + R"(,"unanswered":["GET_MD5S"])"));
    // In steps of 100 ms the 15 seconds of waiting take about 150 steps.
    EXPECT_EQ(v1.send("GET_MD5S", std::chrono::milliseconds(100)),
              CallResult::rejected("v1 GET_MD5S timed out waiting for device response"));
    EXPECT_TRUE(v1.send("GET_SHOW").ok) << "the others are answered";

    Rig legacy(device_with_files(kLegacy + R"(,"unanswered":["GET_SHOW"])"));
    // On a legacy device the call ends with the write, so silence does not make it fail.
    ASSERT_TRUE(legacy.send_now("GET_SHOW:msgpack").ok);
    // Two seconds are far beyond the 20 ms after which the simulated device answers. The command
    // is then still pending, and the text was sent once, without a repeat.
    legacy.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(legacy.entry()["pendingCommand"], "GET_SHOW");
    EXPECT_EQ(lines(legacy), (std::vector<std::string>{"GET_SHOW:msgpack"}));
}

TEST(DeviceFiles, ALegacyDeviceAnswersInMessagePackWhenAsked) {
    Rig rig(device_with_files(kLegacy));
    const struct {
        std::string text;
        std::string file;
    } cases[] = {{"GET_SHOW:msgpack", kShow}, {"GET_TRIGGER:msgpack:/trigger1.json", kTrigger1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CallResult sent = rig.send_now(c.text);
        ASSERT_TRUE(sent.ok) << sent;
        ASSERT_TRUE(rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); },
                                            std::chrono::milliseconds(5)));
        // Asking for MessagePack in a command's argument also switches the format noted for the
        // device, without a SET_PROTOCOL_FORMAT before it.
        EXPECT_EQ(rig.entry()["protocolFormat"], "msgpack");
        // Decoding MessagePack builds the JSON text anew with sorted keys, so the file's text is
        // sorted before the comparison. The v1 test compares the unsorted text, because there the
        // file's own bytes come back.
        EXPECT_EQ(rig.entry()["lastResponsePayload"], core::compact_sorted(core::parse_json(c.file).value()));
    }
}

}  // namespace
}  // namespace qorvi::device_service
