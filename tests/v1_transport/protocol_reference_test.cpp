// The protocol reference answered to the interface, against a copy written
// out by hand from the catalogue (data/protocol_reference.json).

#include "v1_transport/protocol_reference.hpp"

#include "core/files.hpp"
#include "support/harness_process.hpp"
#include "v1_transport/requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace qorvi::v1_transport {
namespace {

core::Value reference() {
    auto text = core::read_file(QORVI_V1_TEST_DATA "/protocol_reference.json");
    EXPECT_TRUE(text) << text.error();
    auto value = core::parse_json(text.value_or(""));
    EXPECT_TRUE(value);
    return value.value_or(core::Value());
}

// Counts matches that do not overlap: the search goes on after the whole of the last match, so
// "----" holds "--" twice, not three times. `part` must not be empty, or the search would stay at
// the same place.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ProtocolReference, AnswerIsTheCatalogueAsWritten) {
    auto answer = get_ble_protocol_info();
    // ASSERT, because the lines below dereference the answer.
    ASSERT_TRUE(answer) << answer.error();
    // Ordered values compare member order too; the text makes a mismatch readable.
    EXPECT_EQ(core::compact(*answer), core::compact(reference()));
    EXPECT_EQ(*answer, reference());
}

TEST(ProtocolReference, ListLengthsAndKeyOrder) {
    const auto answer = get_ble_protocol_info().value();
    std::vector<std::string> keys;
    // Collected into a vector and not a set, so that the comparison below checks the order of the
    // members as well as their names.
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"serviceUuid", "characteristics", "commands", "statuses", "chunkedResponses",
                                        "completionMarkers", "commandFormat", "pairingFlow", "sessionNotes"}));
    EXPECT_EQ(answer["characteristics"].size(), 8u);
    EXPECT_EQ(answer["commands"].size(), 90u);
    EXPECT_EQ(answer["statuses"].size(), 15u);
    EXPECT_EQ(answer["chunkedResponses"].size(), 10u);
    EXPECT_EQ(answer["completionMarkers"].size(), 1u);
    EXPECT_EQ(answer["pairingFlow"].size(), 8u);
    EXPECT_EQ(answer["sessionNotes"].size(), 7u);
    // The count alone would not show a list that was reordered; this pins which status comes last.
    EXPECT_EQ(answer["statuses"].back(), "TimeoutInProgress");
    for (const auto& c : answer["commands"]) {
        std::vector<std::string> command_keys;
        for (const auto& [k, v] : c.items()) command_keys.push_back(k);
        EXPECT_EQ(command_keys, (std::vector<std::string>{"name", "category", "payloadShape", "chunkedResponse"}));
        EXPECT_TRUE(c["chunkedResponse"].is_boolean());
    }
}

TEST(ProtocolReference, TypographicCharactersAreSingleCharacters) {
    const auto answer = get_ble_protocol_info().value();
    const std::string en_dash = "\xE2\x80\x93", em_dash = "\xE2\x80\x94", ellipsis = "\xE2\x80\xA6";
    // The dash is joined on as a string of its own: a hex escape takes in every hex digit that
    // follows it, so "\x93" directly before "0x94" would swallow the 0.
    const std::string dmx_shape = "[ver=0x01][op][TLV 0x90" + en_dash + "0x94 dmx_binary]";
    int dmx_entries = 0;
    // Each comparison adds 0 or 1, so the sum is the number of commands with exactly this shape.
    for (const auto& c : answer["commands"]) dmx_entries += c["payloadShape"] == dmx_shape;
    EXPECT_EQ(dmx_entries, 4);

    const std::string format = answer["commandFormat"];
    EXPECT_TRUE(format.starts_with("Binary TLV frames on the Command characteristic (" + ellipsis + "0b04): `"));
    // The needles are the characters' UTF-8 bytes, so a character replaced or encoded twice would
    // bring the count down.
    EXPECT_EQ(count(format, "\xE2\x89\xA4"), 1u);  // ≤
    EXPECT_EQ(count(format, "\xE2\x86\x92"), 2u);  // →
    EXPECT_EQ(count(format, "\xC2\xA7"), 1u);  // §
    const std::string first_step = answer["pairingFlow"][0];
    EXPECT_EQ(count(first_step, ellipsis), 1u);
    EXPECT_EQ(count(first_step, em_dash), 1u);

    // Nowhere an ASCII stand-in for them.
    const std::string all = core::compact(answer);
    EXPECT_EQ(count(all, "..."), 0u);
    EXPECT_EQ(count(all, " - "), 0u);
    EXPECT_EQ(count(all, "--"), 0u);
}

TEST(ProtocolReference, CatalogueAgainstTheOpcodeTable) {
    const auto answer = get_ble_protocol_info().value();
    std::set<std::string> catalogue;
    for (const auto& c : answer["commands"]) catalogue.insert(c["name"].get<std::string>());

    // Opcodes that the catalogue does not list. The set is compared exactly, so a new opcode
    // without an entry fails here, and so does an entry added for one of these names until the
    // name is taken off the list.
    std::set<std::string> without_entry;
    for (const auto& op : kV1Opcodes)
        if (!catalogue.contains(std::string(op.name))) without_entry.insert(std::string(op.name));
    EXPECT_EQ(without_entry,
              (std::set<std::string>{"GET_BUILD_INFO", "OUTPUT_PWM", "LED_SET_STATE", "LED_SET_PATTERN", "LED_SPEED",
                                     "GET_LED_STATE", "LED_SET_PIXEL", "GET_NVS", "SET_OUTPUT_SETTINGS",
                                     "LED_SET_COUNT", "GET_MESH_CONFIG", "SET_MESH_CONFIG", "MESH_QUERY_SLAVE",
                                     "MESH_SEND_CMD", "OTA_BEGIN_URL", "START_IOT_PROVISIONING", "LED_ON"}));

    // The other direction: catalogue names for which opcode_for_command finds nothing. Both
    // differences are needed, since either one alone would miss names that only the other side
    // has.
    std::set<std::string> without_opcode;
    for (const auto& name : catalogue)
        if (!opcode_for_command(name)) without_opcode.insert(name);
    EXPECT_EQ(without_opcode, (std::set<std::string>{"SET_IOT_CREDS_BEGIN", "SET_IOT_CREDS_CHUNK", "SET_IOT_CREDS_END",
                                                     "SET_IOT_CREDS_CANCEL"}));
}

TEST(ProtocolReference, AnswersThroughTheHarness) {
    // The same answer by way of a request line: the id sent here is the one run.answer looks up,
    // and the result is expected under "ok".
    auto run = testing::run_harness({R"({"id":1,"cmd":"get_ble_protocol_info","args":{}})"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto answer = run.answer(1);
    ASSERT_TRUE(answer.contains("ok")) << core::compact(answer);
    EXPECT_EQ(answer["ok"], reference());
}

}  // namespace
}  // namespace qorvi::v1_transport
