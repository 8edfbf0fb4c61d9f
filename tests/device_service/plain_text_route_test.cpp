// Legacy text devices: the plain text route, its write modes and log line,
// the secrets kept out of the log, early, protocol and binary replies, a last
// reply that stands only for a line sent before it, and write failures.

#include "device_rig.hpp"

namespace qorvi::device_service {
namespace {

// The scripted device sends the JSON in two chunks and then an OK. The reply is complete after the
// second chunk, so the OK arrives with nothing pending. The test follows that order: first the
// immediate answer, with the command still pending, then the snapshot events, then the log line
// and the bytes that reached the device.
TEST(PlainTextRoute, ALowerCaseTextIsRoutedByItsName) {
    Rig rig(one_device(kLegacy + R"(,"legacy":{"GET_SYSTEM":[{"data":"{\"a\":"},{"data":"1}"},{"status":"OK"}]})"));
    qorvi::testing::LogCapture captured;
    // The blanks are trimmed and the name is upper-cased for routing and status texts, but the
    // device gets the trimmed text in its own case, "get_system". That is where the 10 bytes come
    // from; with the blanks they would be 12.
    CallResult answer = rig.send_now(" get_system ");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["pendingCommand"], "GET_SYSTEM");
    EXPECT_EQ(
        (*answer.ok)["lastEvent"],
        "GET_SYSTEM sent to Qorvi Lab (10 byte(s), with-response write). Waiting for chunked data notifications.");
    // The device answers 20 ms later; the snapshot after its last answer carries the reply.
    auto last_snapshot_entry = [&] {
        const auto snapshots = rig.backend.events().payloads(core::events::kSnapshot.name);
        // Calling back() on an empty vector is undefined, so before the first snapshot this gives
        // a null Value, for which the earlyOk check below stays false and the wait goes on.
        return snapshots.empty() ? Value() : snapshots.back()["discoveredDevices"][0];
    };
    // The wait is on earlyOk and not on the payload because the OK is the last of the three
    // scripted answers. Stopping at the payload would end the test before the OK had been handled.
    ASSERT_TRUE(rig.clock.advance_until([&] { return last_snapshot_entry()["earlyOk"] == true; },
                                        std::chrono::milliseconds(5)));
    const std::string out = captured.take_out();
    EXPECT_EQ(lines(rig), (std::vector<std::string>{"get_system"}));
    EXPECT_EQ(rig.entry()["lastResponseCommand"], "GET_SYSTEM");
    EXPECT_EQ(rig.entry()["earlyOk"], true) << "the OK after the completed reply is stashed";
    // The command is named in upper case, while the preview after the bar shows the text as it was
    // written.
    EXPECT_THAT(out,
                HasSubstr("[ble-send] → GET_SYSTEM to AA:BB:CC:00:00:01 (10 bytes, with-response) | get_system\n"));
    // The chunks {"a": and 1} are joined in the order they arrived.
    EXPECT_EQ(last_snapshot_entry()["lastResponsePayload"], R"({"a":1})");
}

// In the Bluetooth characteristic properties, 0x04 is write without response and 0x08 is write
// with response. 0x0C has both bits, and then the write with response wins.
TEST(PlainTextRoute, WriteModeFollowsThePropertyBits) {
    const struct {
        int properties;
        const char* word;
    } cases[] = {{0x04, "without-response"}, {0x08, "with-response"}, {0x0C, "with-response"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        // The properties belong to the fleet description, so each case builds its own rig. The
        // number is formatted in decimal: 0x0C goes in as 12.
        Rig rig(one_device(kLegacy + fmt::format(R"(,"commandProperties":{})", c.properties)));
        CallResult answer = rig.send("SET_I2S_GAIN:3");
        ASSERT_TRUE(answer.ok) << answer;
        // The count covers the whole text: 12 characters of name plus ":3" make 14. The event
        // names only the part before the colon, and it waits for a status because this command
        // brings back no data.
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
    // The limit counts bytes and is inclusive: exactly 140 bytes pass unchanged and get no
    // ellipsis.
    EXPECT_EQ(text_preview("X", std::string(140, 'a')), std::string(140, 'a'));
    EXPECT_EQ(text_preview("X", ascii200), std::string(140, 'a') + "…");
    // The three-byte character fills bytes 140 to 142. A cut at 140 would keep one byte of it and
    // leave invalid UTF-8 in the log, so the cut moves back to 139.
    EXPECT_EQ(text_preview("X", straddling), std::string(139, 'b') + "…");
    // Redaction depends on the command name in the first argument and replaces the whole text, so
    // the network name is hidden along with the password.
    EXPECT_EQ(text_preview("SET_WIFI", "SET_WIFI:lab:pw"), "<redacted>");
    EXPECT_EQ(text_preview("CHANGE_PIN", "CHANGE_PIN:1234"), "<redacted>");
}

// The capture starts before the send, so it holds whatever the send logs. The last check shows
// that the redaction touches the log copy only: the device still gets the complete line.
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

// Each case stores an early answer in the listed entry and then runs the bookkeeping that follows
// a write. An OK completes a status-only command and a payload completes a data command; an OK for
// a data command leaves it pending.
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
        DeviceService service(std::nullopt);
        // This snapshot is passed to the bookkeeping without early answers. They are set only on
        // the copy in the service state, so the result can be right only if they are read from
        // there.
        BleDeviceSnapshot fresh;
        fresh.device_id = std::string(kId);
        fresh.connection_state = ConnectionState::connected;
        service.with_state([&](DeviceServiceState& s) {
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
        // A command finished by an early OK is recorded as answered without a payload: SET_NAME is
        // named while its payload stays unset.
        EXPECT_EQ(entry.last_response_command, c.last_command);
        // The early payload is stored with a blank at each end and is expected here without them.
        EXPECT_EQ(entry.last_response_payload, c.last_payload);
        // The stash is emptied in every case, also when the OK did not fit the command, so that it
        // cannot be taken for the answer to a later one.
        EXPECT_FALSE(entry.early_ok);
        EXPECT_EQ(entry.early_data_payload, std::nullopt);
        EXPECT_THAT(out, HasSubstr(c.log));
    }
}

TEST(PlainTextRoute, AReplyCountsOnlyForTheCommandSentBeforeIt) {
    // The device answers one status read; the next one of the same command
    // ends without a reply of its own. What the entry then holds as the last
    // reply must not be the earlier status, or a reader that waits for a
    // status reply takes the old one for the answer to its own read.
    const std::string status = R"({\"connected\":true,\"ip\":\"10.0.0.9\"})";
    const std::string script = R"(,"legacy":{"GET_WIFI_STATUS":[{"status":"OK"},{"data":")" + status + R"("}]})";
    // With skip 1 the first write goes through and the second fails, so the first read can still
    // store its reply.
    const std::string second_write_fails =
        R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321","skip":1,"error":"gatt busy"}})";
    enum class End { ErrorByCount, ErrorFromNow, LinkDropped, WriteFails };
    const struct {
        const char* name;
        std::string fleet;
        End end;
    } cases[] = {
        {"ERROR from the second line on", kLegacy + script + R"(,"errorFrom":{"GET_WIFI_STATUS":2})",
         End::ErrorByCount},
        {"ERROR from the moment the device is told", kLegacy + script, End::ErrorFromNow},
        {"the link drops before the reply", kLegacy + script, End::LinkDropped},
        {"the write fails", kLegacy + script + second_write_fails, End::WriteFails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(one_device(c.fleet));
        // A null pending command marks the end of a read however it ended, so the same wait serves
        // both reads.
        const auto settled = [&] { return rig.entry()["pendingCommand"].is_null(); };
        ASSERT_TRUE(rig.send_now("GET_WIFI_STATUS").ok);
        ASSERT_TRUE(rig.clock.advance_until(settled, std::chrono::milliseconds(5)));
        // The first reply must really be stored, or the null checks at the end would prove
        // nothing.
        ASSERT_EQ(rig.entry()["lastResponseCommand"], "GET_WIFI_STATUS");
        ASSERT_EQ(rig.entry()["lastResponsePayload"], R"({"connected":true,"ip":"10.0.0.9"})");

        // This has to come after the first reply and before the second send. The case that counts
        // lines has its limit in the fleet instead.
        if (c.end == End::ErrorFromNow) rig.device().controller->answer_error_from_now("get_wifi_status");
        CallResult again = rig.send_now("GET_WIFI_STATUS");
        if (c.end == End::WriteFails) {
            EXPECT_EQ(again,
                      CallResult::rejected(
                          "Unable to send GET_WIFI_STATUS command (15 byte(s), with-response write): gatt busy"));
        } else {
            ASSERT_TRUE(again.ok) << again;
        }
        // The write was accepted, but the clock has not moved on yet, so the drop comes before the
        // scripted reply.
        if (c.end == End::LinkDropped) rig.device().peripheral->drop_link();
        ASSERT_TRUE(rig.clock.advance_until(settled, std::chrono::milliseconds(5)));
        rig.clock.advance(std::chrono::milliseconds(100));  // anything still due from the device has come
        EXPECT_EQ(rig.entry()["pendingCommand"], Value());
        EXPECT_EQ(rig.entry()["lastResponseCommand"], Value());
        EXPECT_EQ(rig.entry()["lastResponsePayload"], Value());
        if (c.end == End::ErrorByCount || c.end == End::ErrorFromNow) {
            EXPECT_EQ(rig.last_event(), "Qorvi Lab reported an error while handling GET_WIFI_STATUS.");
            // Both lines reached the device, so the error is its answer to the second read and not
            // a send that failed.
            EXPECT_EQ(lines(rig), (std::vector<std::string>{"GET_WIFI_STATUS", "GET_WIFI_STATUS"}));
        }
    }
}

TEST(PlainTextRoute, ProtocolFormatAndBinaryReplies) {
    Rig rig(one_device(kLegacy + R"(,"legacy":{"GET_SYSTEM":[{"dataHex":"81a161c3"},{"status":"OK"}]})"));
    CallResult msgpack = rig.send_now("SET_PROTOCOL_FORMAT:msgpack");
    ASSERT_TRUE(msgpack.ok) << msgpack;
    // The new format shows in the answer to the command itself. The wait after it lets the command
    // finish before the next one is sent.
    EXPECT_EQ((*msgpack.ok)["discoveredDevices"][0]["protocolFormat"], "msgpack");
    ASSERT_TRUE(
        rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); }, std::chrono::milliseconds(5)));
    CallResult reply = rig.send_now("GET_SYSTEM");
    ASSERT_TRUE(reply.ok) << reply;
    ASSERT_TRUE(
        rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); }, std::chrono::milliseconds(5)));
    // A MessagePack reply is stored as JSON text, the same form a text reply has.
    EXPECT_EQ(rig.entry()["lastResponsePayload"], R"({"a":true})");
    // The format name is accepted in upper case and stored in lower case.
    CallResult json = rig.send("SET_PROTOCOL_FORMAT:JSON");
    ASSERT_TRUE(json.ok) << json;
    EXPECT_EQ((*json.ok)["discoveredDevices"][0]["protocolFormat"], "json");
}

TEST(PlainTextRoute, WriteFailures) {
    // The fault text is left open here; each block closes it with its own kind of failure.
    const std::string fault = R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321",)";
    {
        // A refused write is reported twice with the same text, in the rejected call and as the
        // last event.
        Rig rig(one_device(kLegacy + fault + R"("error":"gatt busy"}})"));
        CallResult answer = rig.send("PING");
        const std::string text = "Unable to send PING command (4 byte(s), with-response write): gatt busy";
        EXPECT_EQ(answer, CallResult::rejected(text));
        EXPECT_EQ(rig.last_event(), text);
    }
    {
        // A hanging write never returns an error of its own, so the five-second limit ends it with
        // a separate text.
        Rig rig(one_device(kLegacy + fault + R"("hang":true}})"));
        CallResult answer = rig.send("PING", std::chrono::milliseconds(50));
        EXPECT_EQ(answer,
                  CallResult::rejected("PING write timed out after 5 second(s) before the BLE stack accepted it "
                                       "(4 byte(s), with-response write)."));
    }
}

}  // namespace
}  // namespace qorvi::device_service
