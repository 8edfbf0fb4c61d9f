// The device commands through the dispatcher: the texts they build, the
// hardware token check and the LAN key provisioning.

#include "device_rig.hpp"

namespace qorvi::device_service {
namespace {

// The builders are compared as whole strings, so key order and the lack of spaces are part of the
// contract. Keys come out alphabetically, sha256, size, url, variant, although the arguments go in
// as url, variant, sha256, size.
TEST(DeviceCommands, TextsTheyBuild) {
    EXPECT_EQ(ota_begin_url_text("u", "w", "ab12", 1048576),
              R"(OTA_BEGIN_URL:{"sha256":"ab12","size":1048576,"url":"u","variant":"w"})");
    // Empty strings and a zero size are written out, not left out, and a quote or backslash in the
    // URL is escaped so that the text after the colon stays valid JSON.
    EXPECT_EQ(ota_begin_url_text("h\"t\\p", "", "", 0),
              R"(OTA_BEGIN_URL:{"sha256":"","size":0,"url":"h\"t\\p","variant":""})");
    // Milliseconds become whole seconds by dropping the remainder: 1767225600999 gives 1767225600,
    // where rounding would give 1767225601.
    EXPECT_EQ(iot_provisioning_text(1'767'225'600'999), R"(START_IOT_PROVISIONING:{"ts":1767225600})");
    // A time before the epoch gives 0. Flooring -1 ms to whole seconds would give -1 instead.
    EXPECT_EQ(iot_provisioning_text(-1), R"(START_IOT_PROVISIONING:{"ts":0})");
}

TEST(DeviceCommands, HardwareTokenCheck) {
    // The dash between 8 and 128 is not ASCII, and the refusal is compared byte for byte, so
    // retyping it as a hyphen fails the test.
    const std::string refusal = "Invalid hardware token: must be 8–128 printable ASCII characters (no spaces).";
    // Both bounds are inclusive: 8 and 128 characters pass, 7 and 129 do not. The token with
    // \xc3\xa9 is split into two literals because the f that follows is a hex digit and would be
    // read as part of the escape.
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
        // An empty text can stand for a refusal because an accepted token yields at least the
        // command name.
        if (c.text.empty()) {
            EXPECT_EQ(text, core::Outcome<std::string>(core::fail(refusal)));
        } else {
            EXPECT_EQ(text, core::Outcome<std::string>(c.text));
        }
    }
}

TEST(DeviceCommands, ThroughTheDispatcher) {
    Rig rig(one_device(kPlainV1));
    // The rig has already started a scan in its constructor, so snapshots are counted against a
    // baseline and not against zero.
    const std::size_t before = rig.snapshots();
    // A refused token sends nothing and emits nothing.
    EXPECT_TRUE(rig.call("ble_set_hardware_token", Value{{"deviceId", kId}, {"token", "short"}}).err);
    EXPECT_EQ(rig.snapshots(), before);
    // A negative size is refused by the argument reader.
    EXPECT_TRUE(rig.call("ble_ota_begin_url",
                         Value{{"deviceId", kId}, {"url", "u"}, {"variant", "w"}, {"sha256", "s"}, {"size", -1}})
                    .err);
    EXPECT_EQ(rig.snapshots(), before);
    // Both refusals happen before the controller is reached, so its request list is still empty.
    EXPECT_TRUE(rig.requests().empty());

    // A clock of -5000 ms must still send ts 0. Plain division would give -5, so this needs a real
    // lower limit, which the -1 ms case above cannot show.
    rig.clock.set_wall_ms(-5'000);
    const struct {
        const char* command;
        Value args;
        // The opcode and the JSON body expected at the controller; nullopt means that the request
        // carries no 0x80 record. The command name of the text form does not appear in the body.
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
        const std::size_t snapshots = rig.snapshots();
        CallResult answer = rig.call(c.command, c.args);
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_TRUE((*answer.ok)["discoveredDevices"].is_array());
        // The rig is shared by the cases and its request list grows, so only the last entry
        // belongs to the current command.
        EXPECT_EQ(seen(rig.requests()).back(), c.request);
        // The request's collector emits once, the command once.
        EXPECT_EQ(rig.snapshots() - snapshots, 2u);
    }
    const std::size_t snapshots = rig.snapshots();
    // An empty command is rejected with a readable message, yet unlike the refused token above it
    // still emits a snapshot.
    EXPECT_EQ(rig.call("send_ble_command", Value{{"deviceId", kId}, {"commandText", ""}}),
              CallResult::rejected("Enter a command before sending it to the device."));
    EXPECT_EQ(rig.snapshots() - snapshots, 1u) << "a failed send still emits once";
}

TEST(DeviceCommands, ProvisionLanKey) {
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    {
        Rig rig(one_device(kPlainV1));
        ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
        // A null keyB64 and an absent one, as in the second call, both make the service create a
        // key and answer with it.
        CallResult fresh = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", nullptr}});
        ASSERT_TRUE(fresh.ok) << fresh;
        ASSERT_TRUE(fresh.ok->is_string());
        const std::string made = fresh.ok->get<std::string>();
        // Base64 turns 32 bytes into 44 characters: eleven groups of up to three bytes, four
        // characters a group.
        EXPECT_EQ(made.size(), 44u);
        // The key sent must be the one answered, or the caller would hold a key the device does
        // not know. Doubled braces are fmt's escape for a single one.
        EXPECT_EQ(seen(rig.requests()).back(), (Seen{0x73, fmt::format(R"({{"key":"{}"}})", made)}));
        CallResult again = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}});
        ASSERT_TRUE(again.ok) << again;
        EXPECT_NE(*again.ok, *fresh.ok) << "a new key each time";

        // Space and line break around a given key are trimmed, both in the answer and in what the
        // device receives.
        CallResult given = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", " " + key + "\n"}});
        EXPECT_EQ(given, CallResult::resolved(key));
        EXPECT_EQ(seen(rig.requests()).back(), (Seen{0x73, fmt::format(R"({{"key":"{}"}})", key)}));

        // The next key is 24 characters with two of padding, which is 16 bytes and not 32. It has
        // to be refused before a request or a snapshot is made.
        const std::size_t requests = rig.requests().size(), snapshots = rig.snapshots();
        CallResult short_key =
            rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", "AAECAwQFBgcICQoLDA0ODw=="}});
        EXPECT_TRUE(short_key.err) << short_key;
        EXPECT_EQ(rig.requests().size(), requests);
        EXPECT_EQ(rig.snapshots(), snapshots);
    }
    {
        // Without an adapter the caller gets a message about the WiFi key, while the snapshot's
        // last event keeps the general reason. This failure emits once, unlike the refused key
        // above and the legacy device below.
        Rig rig(R"({"adapter":false})");
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.call("ble_provision_lan_key", Value{{"deviceId", kId}, {"keyB64", key}});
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
