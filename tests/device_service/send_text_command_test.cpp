// The routes of the send path through the in-process back end against the
// simulated controllers: which characteristic a text goes to, in the clear
// or sealed, shown by what the controller received and what the call
// answered.

#include "device_rig.hpp"

#include "support/hex_bytes.hpp"

namespace qorvi::device_service {
namespace {

// A text that parses as a DMX frame is written without response, so the successful answer is the
// service's own snapshot and not a reply from the controller. In the expected frame the second
// byte, 0x37, is the DMX_DIM opcode, under which the unparsed text 1:999 also goes out, and the
// last byte, 0x80, is the 128 from the text.
TEST(SendTextCommand, DmxFrameGoesWithoutResponseAndAnswersTheSnapshot) {
    Rig rig(one_device(kPlainV1));
    CallResult answer = rig.send("DMX_DIM:1:128");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["deviceId"], kId);
    EXPECT_THAT(rig.device().log(),
                Contains(sim::write(sim::gatt::kCommand, qorvi::testing::hex::bytes("01 37 90 00 02 00 01 92 00 01 80"),
                                    ble::WriteType::WithoutResponse)));
}

// Each rejected row expects an empty request list along with its exact text, so a command that is
// turned down must not have reached the controller first. The name is checked apart from the
// argument: :GET_SYSTEM is not empty text, yet nothing stands before its colon, so it gets the
// message about the name.
TEST(SendTextCommand, RoutesByNameAndCharacteristics) {
    const struct {
        const char* name;
        std::string members;
        const char* text;
        // An entry with no second value is a request without a body; an empty vector means no
        // request at all.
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
        Rig rig(one_device(c.members));
        CallResult answer = rig.send(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(answer.ok) << answer;
        } else {
            EXPECT_EQ(answer, CallResult::rejected(c.error));
        }
        EXPECT_EQ(seen(rig.requests()), c.requests);
        // Checked for every row, the legacy layout included: a v1-only command must not fall back
        // to the legacy characteristic.
        EXPECT_TRUE(rig.writes(sim::gatt::kLegacyCommand).empty());
    }
}

// The two cases end differently: without an adapter the call succeeds and gives the reason in
// lastEvent, while a device absent from a present adapter is a rejection.
TEST(SendTextCommand, NoAdapterAndMissingDevice) {
    {
        Rig rig(R"({"adapter":false})");
        CallResult answer = rig.send("GET_SYSTEM");
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_EQ((*answer.ok)["lastEvent"], "No system BLE adapter detected. Unable to send the selected command.");
        EXPECT_EQ((*answer.ok)["transportReady"], false);
    }
    {
        Rig rig(one_device(kPlainV1));
        // The id differs from the simulated device's only in letter case, and ids are matched
        // exactly, so the device counts as missing. The rejection lists possible causes, while
        // last_event holds a shorter text of its own.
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
        // Capture starts once the rig is built, so the text checked comes from the send alone.
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send("GET_SYSTEM");
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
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
        // A 4-byte counter in front, 2 bytes of ciphertext and the 16-byte GCM tag make 22.
        EXPECT_EQ(written[0].size(), 22u);
        // The controller unsealed the frame to the bare opcode 0x09, the same request as in the
        // clear case.
        EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x09, std::nullopt}}));
        // Prove and Session::Start used the counters 0 and 1.
        EXPECT_THAT(out, HasSubstr("GET_SYSTEM: sealed ctr=2 2 B -> 22 B on the wire\n"));
    }
}

TEST(SendTextCommand, DmxFaults) {
    {
        Rig rig(one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid +
                           R"(","error":"radio busy"}})"));
        CallResult answer = rig.send("DMX_DIM:1:128");
        // The 11 bytes are the length of the unsealed frame that the first DMX test spells out.
        // Both the caller and last_event must get this same text.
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

}  // namespace
}  // namespace qorvi::device_service
