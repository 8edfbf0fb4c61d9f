// The contract the page is checked against: every record it names is
// declared once, every event names a declared payload, and a payload that
// strays from its record is caught.

#include "app/contract.hpp"
#include "adoption/pairing.hpp"
#include "cloud/auth_callback.hpp"
#include "core/events.hpp"
#include "device_service/file_cache.hpp"
#include "lan_client/discovery.hpp"
#include "media_upload/server_state.hpp"
#include "support/records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qorvi::app {
namespace {

using core::parse_json;

// A kind outside this set has to be the name of a declared record. The whole text is compared, so
// a new scalar kind must be added here before a record may use it.
bool is_scalar_kind(std::string_view kind) {
    static const std::set<std::string_view> kinds = {"text", "boolean", "u8",  "u16", "u32",
                                                     "u64",  "i32",     "i64", "f64", "json"};
    return kinds.contains(kind);
}

TEST(Contract, EveryRecordIsDeclaredOnceAndEveryKindIsKnown) {
    // The names are gathered in a pass of their own, so a record may refer to one declared after
    // it.
    std::set<std::string_view> names;
    for (const auto& shape : answer_records()) EXPECT_TRUE(names.insert(shape.name).second) << shape.name;
    for (const auto& shape : answer_records()) {
        // Starts afresh for each record: two records may share a member name, but one record may
        // not repeat it.
        std::set<std::string_view> members;
        for (const auto& m : shape.members) {
            EXPECT_TRUE(members.insert(m.name).second) << shape.name << "." << m.name << " twice";
            EXPECT_TRUE(is_scalar_kind(m.kind) || names.contains(m.kind))
                << shape.name << "." << m.name << ": " << m.kind;
        }
    }
    std::set<std::string_view> events;
    for (const auto& event : core::events::kAll) {
        EXPECT_TRUE(events.insert(event.name).second) << event.name;
        // An empty payload name declares an event that carries nothing.
        EXPECT_TRUE(event.payload.empty() || names.contains(event.payload)) << event.name;
    }
}

// The records answered by hand-written serialisers, written as the page is
// told they are (the snapshot and the cloud records have their own tests).
TEST(Contract, HandWrittenAnswersAreTheirDeclaredRecords) {
    // The cache serialises to an object under the same keys, so the entry at "show" is the record
    // to check.
    const device_service::BleCache cache{{"show", {"m5", "{}"}}};
    // Some records appear twice, once filled and once sparse. The second LanDevice sets just name
    // and ip and leaves the rest at their defaults, and it must still match the full declaration.
    const struct {
        const char* what;
        core::Value value;
        std::string_view record;
    } cases[] = {
        {"a LAN device with a serial",
         lan_client::LanDevice{"qorvi-S1", "S1", "10.0.0.2", {"10.0.0.2", "fd00::2"}, 5886, 5885, "h.local."}.to_json(),
         "LanDevice"},
        {"a LAN device without one", lan_client::LanDevice{.name = "lamp", .ip = "10.0.0.3"}.to_json(), "LanDevice"},
        {"the media server at rest", media_upload::to_json(media_upload::no_server_status()), "MediaServerStatus"},
        {"a media server that failed",
         media_upload::to_json(media_upload::MediaServerStatus{false, 2, false, 0, "refused"}), "MediaServerStatus"},
        {"the sign-in redirect", cloud::to_json(cloud::AuthCallbackTarget{"/auth/callback", "code=a"}), "AuthCallback"},
        {"a pairing probe", adoption::DeviceAuthProbe{255, "S1", "QV-4"}.to_json(), "DeviceAuthProbe"},
        {"a cached file", device_service::to_json(cache)["show"], "BleCacheEntry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::expect_record(c.value, c.record);
    }
}

TEST(Contract, AnEventMustBeTheTablesWithItsDeclaredPayload) {
    // An empty why means the payload fits. An event without a payload must carry null, so even {}
    // is a mismatch, and a number sent as the text "50" is not an f64. The payload is parsed
    // without a check, so it has to be valid JSON.
    const struct {
        const char* name;
        const char* payload;
        const char* why;
    } cases[] = {
        {"lan-status", R"({"deviceId":"d","payload":"{}"})", ""},
        {"menu://check-for-updates", "null", ""},
        {"lan-status", R"({"deviceId":"d"})", "LanStatusEvent: member payload is missing or out of its place"},
        {"firmware-flash-progress", R"({"stage":"writing","current":1,"total":2,"percent":"50"})",
         R"(FlashProgressEvent.percent: "50" is not of kind f64)"},
        {"menu://check-for-updates", "{}", "menu://check-for-updates carries {}, where it declares no payload"},
        {"lan_status", "null", "lan_status is not an event of the table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        // No mismatch comes back as an empty optional, folded here into the empty string the table
        // uses.
        EXPECT_EQ(event_mismatch(c.name, *parse_json(c.payload)).value_or(""), c.why);
    }
}

TEST(Contract, ListsCommandsRecordsAndEvents) {
    const core::Value contract = contract_json(Dispatcher::standard());
    EXPECT_EQ(contract["commands"], command_table_json(Dispatcher::standard()));
    ASSERT_EQ(contract["records"].size(), answer_records().size());
    EXPECT_EQ(contract["events"].size(), core::events::kAll.size());
    // Points into contract, which therefore has to outlive it.
    const core::Value* snapshot = nullptr;
    for (const auto& r : contract["records"])
        if (r["name"] == "BleServiceStatus") snapshot = &r;
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(snapshot, nullptr);
    // Index 5 is the sixth member, so inserting or moving a member ahead of discoveredDevices
    // fails here even if the record is otherwise sound. The kind of a list is spelled list<...>
    // around its element's record.
    EXPECT_EQ((*snapshot)["members"][5], *parse_json(R"({"name":"discoveredDevices","kind":"list<BleDeviceSnapshot>",
                                                      "nullable":false})"));
    // Fixes which event comes first in the table as well as how an entry is written.
    EXPECT_EQ(contract["events"][0], *parse_json(R"({"name":"ble://snapshot","payload":"BleServiceStatus"})"));
}

}  // namespace
}  // namespace qorvi::app
