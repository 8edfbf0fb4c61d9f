// The v1 request exchange with a simulated controller: chunked replies,
// refusals, silence and hanging writes in virtual time, serialised requests
// and the secrets that never reach the log.

#include "device_rig.hpp"

#include <fstream>
#include <sstream>

namespace qorvi::device_service {
namespace {

TEST(V1Request, ChunkedReplyIsJoinedIntoTheEntry) {
    // Three runs of different letters, one per frame at an even split, so that a lost, repeated or
    // swapped frame would change the joined text. Their 450 bytes are the count in the expected
    // event and log lines.
    const std::string payload = std::string(150, 'a') + std::string(150, 'b') + std::string(150, 'c');
    // Doubled braces come out of the format as single ones. `kPlainV1` is joined on outside the
    // format string, so its own braces need no doubling.
    Rig rig(
        one_device(kPlainV1 + fmt::format(R"(,"replies":{{"GET_SYSTEM":{{"payload":"{}","frames":3}}}})", payload)));
    // Created after the rig, so what the rig prints while it is being built stays out of the
    // captured text.
    qorvi::testing::LogCapture captured;
    CallResult answer = rig.send("GET_SYSTEM");
    const std::string out = captured.take_out();
    // Stops here on a failure, because the lines below read the answer's value.
    ASSERT_TRUE(answer.ok) << answer;
    const Value entry = (*answer.ok)["discoveredDevices"][0];
    EXPECT_EQ(entry["lastResponseCommand"], "GET_SYSTEM");
    EXPECT_EQ(entry["lastResponsePayload"], payload);
    // A finished request must no longer be pending.
    EXPECT_EQ(entry["pendingCommand"], nullptr);
    EXPECT_EQ((*answer.ok)["lastEvent"], "v1 GET_SYSTEM from AA:BB:CC:00:00:01 completed (450 byte payload).");
    EXPECT_THAT(out, HasSubstr("[v1-rx] GET_SYSTEM frame #3 ("));
    EXPECT_THAT(out, HasSubstr("[v1-rx] GET_SYSTEM COMPLETE after 3 frames, 450 B payload; head=\"aaaa"));
    EXPECT_THAT(out, HasSubstr("[v1] GET_SYSTEM ← OK (450 byte payload) from AA:BB:CC:00:00:01\n"));
}

TEST(V1Request, ScriptedAnswersComeInTurnAndEventsFollowARequest) {
    // A list under "replies" is used up one answer per request, and its last entry is repeated
    // from then on. Entries under "after" are events that the device sends on its own once the
    // named request has been made, each after its own delay.
    const std::string members = kPlainV1 + R"(,"replies":{"GET_WIFI_STATUS":[{"payload":"first"},)"
                                           R"({"payload":"later","afterMs":300}]},)"
                                           R"("after":{"OTA_BEGIN_URL":[{"event":10,"payload":"p40","afterMs":300},)"
                                           R"({"event":10,"payload":"done","afterMs":600}]})";
    Rig rig(one_device(members));
    // Reads through `ok` unchecked, so each result has to be asserted before it is passed in.
    auto payload = [](const CallResult& r) { return (*r.ok)["discoveredDevices"][0]["lastResponsePayload"]; };

    CallResult first = rig.send("GET_WIFI_STATUS");
    ASSERT_TRUE(first.ok) << first;
    EXPECT_EQ(payload(first), "first");
    // The second answer waits its time; the last one repeats.
    const auto asked_at = core::Clock::now();
    // The call must return with the delayed answer, not with the first one again.
    CallResult second = rig.send("GET_WIFI_STATUS");
    ASSERT_TRUE(second.ok) << second;
    EXPECT_EQ(payload(second), "later");
    EXPECT_GE(core::Clock::now() - asked_at, std::chrono::milliseconds(300));
    CallResult third = rig.send("GET_WIFI_STATUS");
    ASSERT_TRUE(third.ok) << third;
    EXPECT_EQ(payload(third), "later");

    auto& events = rig.backend.events();
    // Taken before the request is sent, so the time measured below includes the request itself and
    // cannot come out shorter than the script's 600 ms.
    const auto begun_at = core::Clock::now();
    // The request is answered without waiting for the scripted events.
    ASSERT_TRUE(rig.send(R"(OTA_BEGIN_URL:{"url":"https://x/fw.bin"})").ok);
    EXPECT_TRUE(events.payloads("ota-progress").empty()) << "nothing before its time";
    // Virtual time moves in steps of 10 ms until both events have arrived. No real waiting is
    // needed.
    ASSERT_TRUE(rig.clock.advance_until([&] { return events.payloads("ota-progress").size() == 2; },
                                        std::chrono::milliseconds(10)));
    EXPECT_GE(core::Clock::now() - begun_at, std::chrono::milliseconds(600));
    const auto seen = events.payloads("ota-progress");
    // The event due at 300 ms has to come before the one due at 600 ms, each as a separate payload
    // carrying the device's id.
    EXPECT_EQ(core::compact(seen[0]), R"({"deviceId":"AA:BB:CC:00:00:01","payload":"p40"})");
    EXPECT_EQ(core::compact(seen[1]), R"({"deviceId":"AA:BB:CC:00:00:01","payload":"done"})");
}

TEST(V1Request, DeviceRefusalsAndSilence) {
    // The fault replaces the device's reply with fixed bytes. The second one, 8a, is the 138 that
    // the expected error reports where 137 was wanted.
    const std::string wrong_op =
        R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","replyHex":"018a00000100"}})";
    // The write itself succeeds here and just no reply follows, unlike the hanging write further
    // down.
    const std::string silent = R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","reply":"none"}})";
    const struct {
        const char* name;
        std::string members;
        const char* error;
        // Two when the device answered, even with a refusal or a wrong opcode, and one when
        // nothing came back.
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
        // Read after the rig is built, so that only the snapshots emitted by the call are counted.
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.send("GET_SYSTEM", std::chrono::milliseconds(50));
        EXPECT_EQ(answer, CallResult::rejected(c.error));
        // The caller and the event line get the same text.
        EXPECT_EQ(rig.last_event(), c.error);
        // Cleared in all three cases, since the command did reach the device. A failed write
        // leaves it set.
        EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
        EXPECT_EQ(rig.snapshots() - before, c.snapshots);
        // The reply route has to be removed on every way out, the timeout included, or it would
        // outlive the request it was made for.
        EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.v1_reply_routes.empty(); }));
    }
}

TEST(V1Request, SilenceFailsFifteenSecondsAfterTheWrite) {
    Rig rig(
        one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","reply":"none"}})"));
    // Started without waiting for the answer, because the test needs to catch the moment of the
    // write while the call is still running.
    auto pending = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    // The small step keeps the time noted below close to the actual write, which the limit is
    // measured from.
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
    // "times":1 restricts the fault to the first write, so the second request meets a working
    // device.
    Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                       R"(","hang":true,"times":1}})"));
    CallResult answer = rig.send("GET_SYSTEM", std::chrono::milliseconds(50));
    const std::string text = "Unable to send v1 GET_SYSTEM command (2 byte frame): write timed out after 5 s";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    EXPECT_EQ(rig.entry()["pendingCommand"], "GET_SYSTEM") << "a write failure leaves the command pending";
    // Neither the command left pending nor the write that timed out may block the next request.
    CallResult next = rig.send("GET_VOLUME");
    EXPECT_TRUE(next.ok) << next;
    // Only the second request reached the device: one opcode, 0x31, and no body. The hung write
    // must not turn up late.
    EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x31, std::nullopt}}));
}

TEST(V1Request, TwoRequestsToOneDeviceAreSerialised) {
    // The 200 ms before each reply keep the first request open long enough for the second to
    // arrive in the meantime. With instant replies the order would hold by chance.
    Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                       R"(","replyDelayMs":200}})"));
    // Connecting beforehand leaves the two calls nothing to compete for but the request itself,
    // and keeps the connection's output out of the capture below.
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    qorvi::testing::LogCapture captured;
    auto first = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    auto second = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_VOLUME"}});
    // The calls may end in either order. Both must succeed, so the second has to wait its turn and
    // not be turned away.
    CallResult a = rig.finish(first), b = rig.finish(second);
    const std::string out = captured.take_out();
    EXPECT_TRUE(a.ok) << a;
    EXPECT_TRUE(b.ok) << b;
    // Whichever took the lock first completes before the other is sent.
    const auto system_sent = out.find("[v1] → GET_SYSTEM");
    const auto volume_sent = out.find("[v1] → GET_VOLUME");
    // A text that was not found gives npos, the largest value, which would silently distort the
    // comparison of positions below.
    ASSERT_NE(system_sent, std::string::npos) << out;
    ASSERT_NE(volume_sent, std::string::npos) << out;
    const bool system_first = system_sent < volume_sent;
    const auto first_done = out.find(system_first ? "[v1] GET_SYSTEM ← OK" : "[v1] GET_VOLUME ← OK");
    // Also fails when the completion line is missing, because npos is not less than any position.
    EXPECT_LT(first_done, system_first ? volume_sent : system_sent) << out;
}

TEST(V1Request, SetNameRenamesAndPersistsTheDevice) {
    // It advertises the management service, so it stays listed under any name.
    Rig rig(one_device(kPlainV1 + R"(,"advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"])"));
    // The text after the colon is sent as the JSON body {"name":"Hall B"}, as the check of the
    // request shows.
    CallResult answer = rig.send("SET_NAME:Hall B");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x0E, R"({"name":"Hall B"})"}}));
    EXPECT_EQ(rig.entry()["name"], "Hall B");
    // Reads the file from the back end's own data directory, to see that the rename was saved and
    // not just shown in the entry. Names are the keys there and ids the values.
    std::ifstream file(rig.backend.data_dir() / "managed-ble-devices.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(R"("Hall B": "AA:BB:CC:00:00:01")"));
    // Without a colon there is no name. The request still succeeds, and the entry must keep the
    // name given before.
    EXPECT_EQ(rig.send("SET_NAME").ok.has_value(), true);
    EXPECT_EQ(rig.entry()["name"], "Hall B") << "an empty name renames nothing";
}

TEST(V1Request, SecretsNeverReachStandardOutput) {
    // Each row pairs a command with the part of its body that must stay out of the log.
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
        // Has to exist before the request is sent, since the request line is the one that would
        // carry the body.
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send(c.text);
        const std::string out = captured.take_out();
        EXPECT_TRUE(answer.ok) << answer;
        // Proves that the request was logged with its body replaced. Without this check the next
        // one would also pass if nothing had been logged at all.
        EXPECT_THAT(out, HasSubstr("body=Some(\"<redacted>\")"));
        EXPECT_THAT(out, Not(HasSubstr(c.secret)));
        // Guards the index below, and shows that one command made one request.
        ASSERT_EQ(rig.requests().size(), 1u);
        // Redaction must touch only the log: the record 0x80 of the request holds the secret as it
        // was typed.
        EXPECT_THAT(text_of(*rig.requests()[0].record(0x80)), HasSubstr(c.secret)) << "the device gets the whole body";
    }
}

TEST(V1Request, ABodyOverTheRecordLimitFailsBeforeAnythingIsSent) {
    Rig rig(one_device(kPlainV1));
    // A body of 70,000 bytes. The test asks for an error without fixing its text.
    CallResult answer = rig.send("WRITE_FILE:" + std::string(70'000, 'x'));
    ASSERT_TRUE(answer.err) << answer;
    EXPECT_TRUE(rig.writes(sim::gatt::kCommand).empty());
    // A request refused this early must not leave a reply route behind.
    EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.v1_reply_routes.empty(); }));
}

TEST(V1Request, AnEventAfterARequestIsSealedBehindTheAnswersSentMeanwhile) {
    // The device reports its broker link seconds after it was told to
    // provision, while the host keeps reading its status over the same channel.
    Rig rig(one_device(sealed_v1(R"("after":{"START_IOT_PROVISIONING":[{"event":6,"afterMs":6000}]})")), true);
    // The event is scripted for 6000 ms after the provisioning request, late enough for both
    // status reads to finish first.
    auto& events = rig.backend.events();
    ASSERT_TRUE(rig.send(R"(START_IOT_PROVISIONING:{"ts":1})").ok);
    // These two answers use the sealed channel between the provisioning request and its event, so
    // the event has to take its place behind them to be accepted by the host.
    ASSERT_TRUE(rig.send("GET_IOT_STATUS").ok);
    ASSERT_TRUE(rig.send("GET_IOT_STATUS").ok);
    EXPECT_TRUE(events.payloads("iot-event").empty()) << "nothing before its time";
    ASSERT_TRUE(
        rig.clock.advance_until([&] { return !events.payloads("iot-event").empty(); }, std::chrono::milliseconds(50)));
    // Event 6 reaches the page as the word "connected", along with the device's id.
    EXPECT_EQ(core::compact(events.payloads("iot-event").at(0)),
              R"({"deviceId":"AA:BB:CC:00:00:01","event":"connected"})");
}

TEST(V1Request, TooLongToSealFailsWithTheChannelText) {
    Rig rig(one_device(sealed_v1()), true);
    // The 300 characters of body become a frame of 305 bytes, over the sealed limit of 224. The
    // same command over a plain channel is not covered here.
    CallResult answer = rig.send("SET_WIFI:" + std::string(300, 'w'));
    EXPECT_EQ(answer, CallResult::rejected("could not seal SET_WIFI: frame is 305 B, over the 224 B sealed limit"));
    // The size is checked before the write, so no part of the frame goes out.
    EXPECT_TRUE(rig.writes(sim::gatt::kCommand).empty());
    // The sending line is reported before the frame is sealed, and this failure does not replace
    // it. The caller sees the sealing error while the last event still says "Sending".
    EXPECT_EQ(rig.last_event(), "Sending v1 SET_WIFI to AA:BB:CC:00:00:01 (op=0x2c, 305 byte frame).");
}

}  // namespace
}  // namespace qorvi::device_service
