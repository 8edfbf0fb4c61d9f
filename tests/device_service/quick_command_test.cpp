// Quick commands: the frames they send to a v1 device, their routes and
// texts, and the legacy characteristic preferred where a device has it.

#include "device_rig.hpp"

#include "support/hex_bytes.hpp"

namespace qorvi::device_service {
namespace {

TEST(QuickCommand, FramesOnAV1Device) {
    // The first number falls back to output 1 when it is missing, not a number or too large:
    // 4294967296 is 2^32, one more than 32 bits hold. OUTPUT_ON reads everything after its colon
    // as one number, so "3:1" falls back too, while OUTPUT_PULSE and OUTPUT_PWM split at the next
    // colon. A blank before the duration is accepted, but one after the output number is not: "2
    // :250" gives output 1 and 250 ms.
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
    Rig rig(one_device(kPlainV1));
    // One connection serves all rows. Without it the quick command would be refused for a missing
    // command characteristic.
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The rig is shared, so the counts are read afresh before each row and compared as
        // differences.
        const std::size_t before_requests = rig.requests().size();
        const std::size_t before_snapshots = rig.snapshots();
        const std::string before_event = rig.last_event();
        CallResult answer = rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", c.text}});
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        auto requests = rig.requests();
        // Exactly one frame per command; the check must stop the test here because back() below
        // needs an element.
        ASSERT_EQ(requests.size(), before_requests + 1);
        auto body = requests.back().record(0x80);
        EXPECT_EQ(body ? text_of(*body) : std::string(), c.body);
        // A quick command answers null, sends no snapshot and leaves the last event alone, unlike
        // the normal send.
        EXPECT_EQ(rig.snapshots(), before_snapshots);
        EXPECT_EQ(rig.last_event(), before_event);
    }
    // This relies on STOP_ALL being the last row. Its frame is just the two leading bytes: a
    // missing body is left out, not sent as a record of length zero.
    EXPECT_EQ(rig.writes(sim::gatt::kCommand).back(), (Bytes{0x01, 0x58}));
    // Built by hand: 01 3b, then tag 80 with length 00 0c and {"output":3}.
    const Bytes output_on = rig.writes(sim::gatt::kCommand)[0];
    // This relies on OUTPUT_ON:3 being the first row. The length 00 0c is 12, the bytes of
    // {"output":3}, so the frame has 2 + 3 + 12 = 17 bytes.
    EXPECT_EQ(output_on, qorvi::testing::hex::bytes("01 3b 80 00 0c 7b 22 6f 75 74 70 75 74 22 3a 33 7d"));
}

TEST(QuickCommand, RoutesAndTexts) {
    const std::string command_fault =
        R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","error":"gatt busy"}})";
    // Left open so that one row can close it with an error and another with a hang.
    const std::string legacy_fault = R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321",)";
    // The rows fail at different stages: the text, the adapter, the listing, the device, its
    // characteristic and the write. A lower-case name has no v1 frame and would need the legacy
    // characteristic, so on a v1-only device it ends with the same text as a device that was never
    // connected.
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
        if (c.connect) {
            ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        }
        // Counted after the connect, so that snapshots sent while connecting are not blamed on the
        // quick command.
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.call("send_ble_command_quick", Value{{"deviceId", c.id}, {"commandText", c.text}},
                                     std::chrono::milliseconds(50));
        EXPECT_EQ(answer, CallResult::rejected(c.error));
        EXPECT_EQ(rig.snapshots(), before);
    }
}

TEST(QuickCommand, LegacyCharacteristicIsPreferredAndSealingIsLogged) {
    {
        // The device offers both characteristics. The text goes to the legacy one, trimmed but in
        // its own case and without response, and no v1 request is made.
        Rig rig(one_device(R"("layout":"both","session":{"allowPlain":true})"));
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        CallResult answer =
            rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", " output_on:3 "}});
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        EXPECT_THAT(rig.device().log(), Contains(sim::write(sim::gatt::kLegacyCommand, bytes_of("output_on:3"),
                                                            ble::WriteType::WithoutResponse)));
        EXPECT_TRUE(rig.requests().empty());
    }
    {
        Rig rig(one_device(sealed_v1()), true);
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        qorvi::testing::LogCapture captured;
        CallResult answer =
            rig.call("send_ble_command_quick", Value{{"deviceId", kId}, {"commandText", "OUTPUT_ON:3"}});
        // Two leading bytes, three for the record header and 300 of text give the 305 B in the
        // error. The size is checked before anything is written.
        CallResult too_long = rig.call("send_ble_command_quick",
                                       Value{{"deviceId", kId}, {"commandText", "SET_WIFI:" + std::string(300, 'p')}});
        const std::string out = captured.take_out();
        EXPECT_EQ(answer, CallResult::resolved(nullptr));
        // The 17 B are the plain frame of OUTPUT_ON:3; sealing adds 20 B here.
        EXPECT_THAT(out, HasSubstr("[v3-tx] AA:BB:CC:00:00:01 OUTPUT_ON:3: quick sealed 17 B -> 37 B\n"));
        EXPECT_EQ(too_long, CallResult::rejected(
                                "Quick BLE: could not seal SET_WIFI: frame is 305 B, over the 224 B sealed limit"));
        // The only request is the first command, so nothing of the overlong one reached the
        // device.
        EXPECT_EQ(seen(rig.requests()), (std::vector<Seen>{{0x3B, R"({"output":3})"}}));
    }
}

}  // namespace
}  // namespace qorvi::device_service
