// The managed devices across restarts: reading and writing
// managed-ble-devices.json, set_managed, and the merge that follows a managed
// device to a new id.

#include "device_service/persistence.hpp"
#include "device_service/device_service.hpp"
#include "device_service/text_command.hpp"

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::device_service {
namespace {

namespace fs = std::filesystem;
using qorvi::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be read gives a marker text, so a comparison fails with a readable message
// instead of the test breaking off.
std::string read_text(const fs::path& p) { return core::read_file(p).value_or("<no file>"); }

// ASSERT works here because the function returns void, but it only leaves this helper: on a failed
// write the failure is recorded and the calling test goes on.
void write_text(const fs::path& p, std::string_view text) { ASSERT_TRUE(core::write_file_atomic(p, text)); }

// Leaves every other field at its default, so a test sees only what the service itself adds to a
// record.
BleDeviceSnapshot named(const char* id, const char* name) {
    BleDeviceSnapshot d;
    d.device_id = id;
    d.name = name;
    return d;
}

// Keeps the order of the list, so comparisons through this helper check the order of devices as
// well as their presence.
std::vector<std::string> ids_of(const std::vector<BleDeviceSnapshot>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.device_id);
    return out;
}

// The ids are required and the names may be absent, though not null. Unknown members are ignored
// even when repeated, but a repeated known member is an error. The ids come back in file order:
// "B","A" is not sorted at this stage.
TEST(PersistedState, ReadingIsStrict) {
    const struct {
        const char* text;
        const char* error;  // nullptr: valid
        std::vector<std::string> ids;
    } cases[] = {
        {R"({"managedDeviceIds":["B","A"]})", nullptr, {"B", "A"}},
        {R"({"managedDeviceIds":[],"managedDeviceNames":{"Lab":"A"},"extra":[1]})", nullptr, {}},
        {R"({"extra":1,"extra":2,"managedDeviceIds":["A"]})", nullptr, {"A"}},
        {R"({"managedDeviceIds":["A"],"managedDeviceIds":["B"]})", "duplicate field `managedDeviceIds`", {}},
        {R"({"managedDeviceIds":[],"managedDeviceNames":{},"managedDeviceNames":{}})",
         "duplicate field `managedDeviceNames`",
         {}},
        {R"({"managedDeviceNames":{}})", "missing field `managedDeviceIds`", {}},
        {R"({"managedDeviceIds":[7]})", "invalid type: a number, expected a string", {}},
        {R"({"managedDeviceIds":["A"],"managedDeviceNames":{"Lab":1}})",
         "invalid type: a number, expected a string",
         {}},
        {R"({"managedDeviceIds":["A"],"managedDeviceNames":null})", "invalid type: null, expected a map", {}},
        {R"(["A"])", "invalid type: an array, expected struct PersistedBleState", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_persisted_state(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->managed_device_ids, c.ids);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // Text cut off in the middle of the array. Only part of the message is checked, unlike the
    // exact texts in the table.
    auto broken = parse_persisted_state("{\"managedDeviceIds\": [");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), HasSubstr("syntax error"));
}

// Devices are listed by sorted id although the file names BB:00 first. The index maps names to
// ids, so AA:00 gets "Lab" and BB:00 has no name. "Gone" leads to CC:00, which is not managed, and
// so adds no device. A file that fails to parse gives the same start as no file.
TEST(PersistedState, TheServiceStartsFromTheFile) {
    const struct {
        const char* label;
        std::optional<std::string> file;  // nothing: no file
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> names;
        const char* last_event;
    } cases[] = {
        {"first start", std::nullopt, {}, {}, "BLE skeleton initialized. No native adapter is attached yet."},
        {"two managed devices",
         R"({"managedDeviceIds":["BB:00","AA:00"],"managedDeviceNames":{"Lab":"AA:00","Gone":"CC:00"}})",
         {"AA:00", "BB:00"},
         {"Lab", std::nullopt},
         "Loaded 2 cached managed device(s). Waiting for auto-connect."},
        {"not JSON", "managed: AA:00", {}, {}, "BLE skeleton initialized. No native adapter is attached yet."},
        {"a member given twice",
         R"({"managedDeviceIds":["AA:00"],"managedDeviceIds":["AA:00"]})",
         {},
         {},
         "BLE skeleton initialized. No native adapter is attached yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path file = dir / "managed-ble-devices.json";
        if (c.file) write_text(file, *c.file);
        // Created before the service, because the file is read while the service is constructed.
        qorvi::testing::LogCapture captured;
        DeviceService service(file);
        EXPECT_EQ(captured.take_out(), "") << "reading says nothing";
        EXPECT_EQ(captured.take_err(), "");

        const BleServiceStatus s = service.snapshot_under_lock();
        EXPECT_EQ(ids_of(s.discovered_devices), c.ids);
        // Bounded by both lists, so that a wrong number of devices, already reported by the
        // comparison above, does not index past the end of either.
        for (std::size_t i = 0; i < s.discovered_devices.size() && i < c.names.size(); ++i) {
            const auto& d = s.discovered_devices[i];
            EXPECT_EQ(d.name, c.names[i]);
            EXPECT_EQ(d.status, DeviceStatus::managed);
            EXPECT_EQ(d.connection_state, ConnectionState::disconnected);
            EXPECT_EQ(d.protocol_format, "json");
        }
        EXPECT_EQ(s.last_event, c.last_event);
        EXPECT_EQ(s.scan_request_count, 0u);
        EXPECT_TRUE(s.pin_required_device_ids.empty());
        EXPECT_EQ(service.has_managed_devices(), !c.ids.empty());
        // Holds for the unreadable texts too: a broken file is left where it is, and a missing one
        // is not created.
        EXPECT_EQ(fs::exists(file), c.file.has_value()) << "starting writes nothing";
    }
}

class ManagedFile : public ::testing::Test {
protected:
    // The order of these members matters: the file path is built from the directory and the state
    // from the path. No file exists yet, so each test begins with nothing managed.
    TempDir dir;
    fs::path file = dir / "managed-ble-devices.json";
    DeviceServiceState state = initial_state(file);
};

TEST_F(ManagedFile, ManagingWritesTheSortedIdsAndTheNameIndex) {
    set_managed(state, "CC:00", "Stage", true);
    set_managed(state, "AA:00", std::nullopt, true);
    // CC:00 was managed first but AA:00 is written first. AA:00 was given no name and so appears
    // only among the ids.
    EXPECT_EQ(read_text(file),
              "{\n"
              "  \"managedDeviceIds\": [\n"
              "    \"AA:00\",\n"
              "    \"CC:00\"\n"
              "  ],\n"
              "  \"managedDeviceNames\": {\n"
              "    \"Stage\": \"CC:00\"\n"
              "  }\n"
              "}");
    set_managed(state, "AA:00", std::nullopt, false);
    set_managed(state, "CC:00", "Stage", false);
    // With nothing left to manage the file is still rewritten, with both members present and
    // empty, rather than deleted.
    EXPECT_EQ(read_text(file), "{\n  \"managedDeviceIds\": [],\n  \"managedDeviceNames\": {}\n}");
    EXPECT_EQ(state.last_event, std::string(kSkeletonEvent)) << "a good save leaves last_event alone";

    std::vector<std::string> leftovers;
    // Storing filename() in a vector of strings relies on fs::path converting to std::string,
    // which it does where native paths are narrow, as on POSIX.
    for (const auto& entry : fs::directory_iterator(dir.path())) leftovers.push_back(entry.path().filename());
    EXPECT_EQ(leftovers, std::vector<std::string>{"managed-ble-devices.json"}) << "no temporary file stays";
}

// A call saves when it changes the managed set or when it carries a name. Repeating the current
// managed state without a name leaves the file alone. The state runs on from case to case, so the
// order of the table matters.
TEST_F(ManagedFile, SavesOnlyWhenSomethingCanHaveChanged) {
    set_managed(state, "AA:00", "Lab", true);
    const struct {
        const char* label;
        const char* id;
        std::optional<std::string> name;
        bool managed;
        bool saves;
    } cases[] = {
        {"managed again without a name", "AA:00", std::nullopt, true, false},
        {"unmanaging an unmanaged id without a name", "ZZ:00", std::nullopt, false, false},
        {"managed again with a name", "AA:00", "Lab 2", true, true},
        {"unmanaging an unmanaged id with a name", "ZZ:00", "Nobody", false, true},
        {"managing a new id without a name", "BB:00", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Put back before every case, so a write by an earlier case cannot pass for one by this
        // case.
        write_text(file, "sentinel");
        set_managed(state, c.id, c.name, c.managed);
        EXPECT_EQ(read_text(file) != "sentinel", c.saves);
    }
    // Managing under a second name adds an index entry and keeps the first, so two names lead to
    // AA:00. "Nobody", given while unmanaging, is not entered.
    EXPECT_EQ(state.managed_names,
              (std::map<std::string, std::string, std::less<>>{{"Lab", "AA:00"}, {"Lab 2", "AA:00"}}));
}

TEST_F(ManagedFile, UnmanagingWithANameDropsThatNameWhateverIdItHolds) {
    set_managed(state, "AA:00", "Lab", true);
    set_managed(state, "BB:00", "Desk", true);
    // The id and the name are handled separately. AA:00 leaves the managed set, and "Desk" leaves
    // the index although it pointed to BB:00. BB:00 stays managed without a name, and "Lab" still
    // points to AA:00, which is no longer managed.
    set_managed(state, "AA:00", "Desk", false);
    EXPECT_EQ(state.managed_ids, (IdSet{"BB:00"}));
    EXPECT_EQ(state.managed_names, (std::map<std::string, std::string, std::less<>>{{"Lab", "AA:00"}}));
}

TEST(ManagedFileFailures, AFailedSaveWarnsAndKeepsTheChange) {
    TempDir dir;
    // A regular file in the path's way makes creating "blocker/sub" fail. The second case uses the
    // temporary directory itself as the file, so its parent exists and only the write fails.
    write_text(dir / "blocker", "a file where a directory is expected");
    const struct {
        const char* label;
        fs::path file;
        std::string warning;
    } cases[] = {
        {"directory cannot be made", dir / "blocker" / "sub" / "managed-ble-devices.json",
         fmt::format("Unable to create BLE persistence directory {}: ", (dir / "blocker" / "sub").string())},
        {"file cannot be written", dir.path(),
         fmt::format("Unable to write BLE persistence file {}: Is a directory (os error 21)", dir.path().string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceServiceState state = initial_state(c.file);
        // A known text in front shows that the warning is appended to last_event and does not
        // replace it.
        state.last_event = "Before.";
        set_managed(state, "AA:00", "Lab", true);
        EXPECT_THAT(state.last_event, StartsWith("Before. Persistence warning: " + c.warning));
        // The first case's expected text ends before the system's reason, so this checks that a
        // reason follows.
        EXPECT_THAT(state.last_event, HasSubstr("(os error "));
        EXPECT_TRUE(state.managed_ids.contains("AA:00")) << "the change stays in memory";
        EXPECT_EQ(state.managed_names.at("Lab"), "AA:00");
    }
}

TEST(ManagedFileFailures, WithoutAPathNothingIsWrittenAndNothingWarns) {
    DeviceServiceState state = initial_state(std::nullopt);
    set_managed(state, "AA:00", "Lab", true);
    // Having no path means that saving is switched off. That is not a failed save, so last_event
    // gets no warning.
    EXPECT_EQ(state.last_event, kSkeletonEvent);
    EXPECT_TRUE(state.managed_ids.contains("AA:00"));
}

TEST(Migration, AManagedDeviceIsFollowedToEachNewId) {
    TempDir dir;
    const fs::path file = dir / "managed-ble-devices.json";
    write_text(file, R"({"managedDeviceIds":["AA:00"],"managedDeviceNames":{"Lab":"AA:00"}})");
    DeviceServiceState state = initial_state(file);

    // Each call has a capture of its own, so the returned text holds only what that one
    // replacement printed.
    auto replace = [&](std::vector<BleDeviceSnapshot> read) {
        qorvi::testing::LogCapture captured;
        replace_discovered_devices(state, std::move(read));
        return captured.take_out();
    };

    // The index leads from "Lab" to AA:00, which is managed, so the same name under BB:00 counts
    // as the same device. The managed status and the index entry move to BB:00, while "Other" has
    // no entry and is only offered for adoption.
    EXPECT_EQ(replace({named("BB:00", "Lab"), named("EE:00", "Other")}),
              "[merge] Device 'Lab' reappeared with new ID BB:00 (was AA:00). Migrating managed status.\n");
    EXPECT_EQ(state.managed_ids, (IdSet{"BB:00"}));
    EXPECT_EQ(ids_of(state.devices), (std::vector<std::string>{"BB:00", "EE:00"}));
    EXPECT_EQ(state.devices[0].status, DeviceStatus::managed);
    EXPECT_EQ(state.devices[1].status, DeviceStatus::adopt);
    EXPECT_EQ(core::compact(to_json(build_snapshot(state))["deviceIdMigrations"]), R"({"AA:00":"BB:00"})");
    // The move is saved as part of the replacement, without any call to set_managed.
    EXPECT_EQ(read_text(file), R"({
  "managedDeviceIds": [
    "BB:00"
  ],
  "managedDeviceNames": {
    "Lab": "BB:00"
  }
})");

    EXPECT_EQ(replace({named("CC:00", "Lab")}),
              "[merge] Device 'Lab' reappeared with new ID CC:00 (was BB:00). Migrating managed status.\n");
    // Earlier entries are brought up to date: AA:00 now leads straight to CC:00 and not to BB:00.
    // One lookup therefore reaches the current id, however many moves there were.
    EXPECT_EQ(core::compact(to_json(build_snapshot(state))["deviceIdMigrations"]),
              R"({"AA:00":"CC:00","BB:00":"CC:00"})");
    EXPECT_EQ(state.managed_ids, (IdSet{"CC:00"}));
    EXPECT_THAT(read_text(file), HasSubstr(R"("Lab": "CC:00")"));
    EXPECT_THAT(read_text(file), HasSubstr("[\n    \"CC:00\"\n  ]"));

    // The old ids come back with the same name: they stay what they are and
    // leave the list.
    EXPECT_EQ(replace({named("AA:00", "Lab"), named("BB:00", "Lab"), named("CC:00", "Lab")}), "");
    // The records read for AA:00 and BB:00 carry the managed name but are dropped. The empty
    // output above shows that no move back took place.
    EXPECT_EQ(ids_of(state.devices), std::vector<std::string>{"CC:00"});
    EXPECT_EQ(state.devices[0].status, DeviceStatus::managed);
    EXPECT_EQ(state.managed_ids, (IdSet{"CC:00"}));
}

TEST(Migration, OnlyANameThatStillLeadsToAManagedIdMigrates) {
    DeviceServiceState state = initial_state(std::nullopt);
    // An index entry can outlive its id's managed status, as when a device is unmanaged under a
    // different name. The name alone must not make a stranger managed.
    state.managed_names = {{"Lab", "AA:00"}};  // AA:00 itself is no longer managed
    qorvi::testing::LogCapture captured;
    replace_discovered_devices(state, {named("BB:00", "Lab")});
    EXPECT_EQ(captured.take_out(), "");
    // at() throws on an empty list, so a device missing from the result fails the test instead of
    // reading past the end.
    EXPECT_EQ(state.devices.at(0).status, DeviceStatus::adopt);
    EXPECT_TRUE(state.managed_ids.empty());
    EXPECT_TRUE(state.device_id_migrations.empty());
}

TEST(Migration, ASaveThatFailsDuringAMoveWarns) {
    TempDir dir;
    write_text(dir / "managed-ble-devices.json",
               R"({"managedDeviceIds":["AA:00"],"managedDeviceNames":{"Lab":"AA:00"}})");
    DeviceServiceState state = initial_state(dir / "managed-ble-devices.json");
    // Changed only after loading, so the state starts with AA:00 managed and just the save during
    // the move fails.
    state.persistence_path = dir.path();  // a directory: the write fails
    state.last_event = "Scanning.";
    qorvi::testing::LogCapture captured;
    replace_discovered_devices(state, {named("BB:00", "Lab")});
    // Takes the merge line out of the capture and drops it; its wording is checked in
    // AManagedDeviceIsFollowedToEachNewId.
    captured.take_out();
    EXPECT_THAT(state.last_event, StartsWith("Scanning. Persistence warning: Unable to write BLE persistence file "));
    // The move stays in memory although it could not be written, the same rule as for a failed
    // set_managed.
    EXPECT_EQ(state.managed_ids, (IdSet{"BB:00"}));
}

TEST(Rename, TheDeviceAnswersToItsNewNameOnly) {
    TempDir dir;
    const fs::path file = dir / "managed-ble-devices.json";
    // An index as older versions wrote it: the device under two former names.
    write_text(file, R"({"managedDeviceIds":["AA:00"],"managedDeviceNames":{"Qorvi Lab":"AA:00","Bench":"AA:00",)"
                     R"("Hall":"CC:00"}})");
    {
        DeviceService service(file);
        // A completed SET_NAME replaces every name that led to AA:00, here both "Qorvi Lab" and
        // "Bench", with "Bar". "Hall" belongs to CC:00 and stays. set_managed, in contrast, leaves
        // a device's earlier names in the index.
        note_v1_request_completed(service, "AA:00", "SET_NAME", "", std::string("Bar"));
        EXPECT_EQ(read_text(file), R"({
  "managedDeviceIds": [
    "AA:00"
  ],
  "managedDeviceNames": {
    "Bar": "AA:00",
    "Hall": "CC:00"
  }
})");
        // Another controller that took up the former name gains nothing.
        qorvi::testing::LogCapture captured;
        // Had "Qorvi Lab" still led to AA:00, BB:00 would have been taken for the same device and
        // would have received its managed status.
        service.with_state([](DeviceServiceState& s) {
            replace_discovered_devices(s, {named("BB:00", "Qorvi Lab"), named("AA:00", "Bar")});
        });
        EXPECT_EQ(captured.take_out(), "");
        const BleServiceStatus s = service.snapshot_under_lock();
        EXPECT_EQ(ids_of(s.discovered_devices), (std::vector<std::string>{"BB:00", "AA:00"}));
        EXPECT_EQ(s.discovered_devices.at(0).status, DeviceStatus::adopt);
        EXPECT_EQ(s.discovered_devices.at(1).status, DeviceStatus::managed);
    }
    // After a restart the device is listed under the name it has now.
    DeviceService restarted(file);
    const BleServiceStatus s = restarted.snapshot_under_lock();
    ASSERT_EQ(ids_of(s.discovered_devices), std::vector<std::string>{"AA:00"});
    // The name can only have come from the file, as this service has not been given any device
    // list.
    EXPECT_EQ(s.discovered_devices[0].name, "Bar");
}

// What a fresh inspection keeps of the record the service already has.
TEST(Merge, CarriesTheServicesKnowledgeIntoAFreshRecord) {
    // The fields are given recognisable values, so the checks below can tell what came from this
    // record and what from the fresh one.
    BleDeviceSnapshot known;
    known.device_id = "AA:00";
    known.name = "Old name";
    known.status = DeviceStatus::managed;  // though no longer in the managed set
    known.connection_state = ConnectionState::connecting;
    known.notifications_subscribed = true;
    known.v1_command_characteristic_ready = true;
    known.pending_command = "GET_SHOW";
    known.buffered_response_kind = "GET_SHOW";
    known.last_response_command = "GET_TIME";
    known.last_response_payload = "12:00";
    known.early_data_payload = "early";
    known.early_ok = true;
    known.protocol_format = "msgpack";

    // Lists only the results that vary between cases; what comes out the same in all of them is
    // checked directly in the loop.
    struct Want {
        ConnectionState connection;
        bool subscribed;
        std::optional<std::string> pending;
        std::optional<std::string> early;
        bool early_ok;
    };
    const struct {
        const char* label;
        ConnectionState fresh_state;
        bool data_and_status, v1_event;
        Want want;
    } cases[] = {
        {"still disconnected while connecting",
         ConnectionState::disconnected,
         true,
         true,
         {ConnectionState::connecting, false, std::nullopt, std::nullopt, false}},
        {"connected with the legacy pair",
         ConnectionState::connected,
         true,
         false,
         {ConnectionState::connected, true, "GET_SHOW", "early", true}},
        {"connected with the v1 pair (command carried over)",
         ConnectionState::connected,
         false,
         true,
         {ConnectionState::connected, true, "GET_SHOW", "early", true}},
        {"connected without either pair",
         ConnectionState::connected,
         false,
         false,
         {ConnectionState::connected, false, "GET_SHOW", "early", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The managed set stays empty here, so the managed status in the result can only come from
        // the known record.
        DeviceServiceState state;
        state.devices = {known};
        BleDeviceSnapshot fresh = named("AA:00", "New name");
        fresh.connection_state = c.fresh_state;
        // The legacy pair is switched as a whole. Of the v1 pair the fresh record sets only the
        // event half, and the command half comes from the known record: in the third case the two
        // together make the pair complete.
        fresh.data_characteristic_ready = fresh.status_characteristic_ready = c.data_and_status;
        fresh.v1_event_characteristic_ready = c.v1_event;
        // Must not appear in any result: the pending command is the service's own, or nothing when
        // the device is not connected.
        fresh.pending_command = "from inspection";

        const BleDeviceSnapshot merged = merge_discovered_device(state, fresh);
        // A known `connecting` survives a fresh `disconnected`, so an inspection does not undo an
        // attempt in progress. A fresh `connected` stands.
        EXPECT_EQ(merged.connection_state, c.want.connection);
        // The subscription is kept only for a connected device with a complete pair. The first
        // case has the characteristics but no connection, and the last has the connection but no
        // pair.
        EXPECT_EQ(merged.notifications_subscribed, c.want.subscribed);
        EXPECT_EQ(merged.pending_command, c.want.pending);
        EXPECT_EQ(merged.buffered_response_kind, c.want.pending);
        // The early reply follows the connection and not the characteristics: it is kept in the
        // last case, where the subscription is lost, and cleared in the first.
        EXPECT_EQ(merged.early_data_payload, c.want.early);
        EXPECT_EQ(merged.early_ok, c.want.early_ok);
        EXPECT_EQ(merged.status, DeviceStatus::managed) << "carried";
        EXPECT_EQ(merged.name, "New name") << "not managed: the fresh name stays";
        EXPECT_TRUE(merged.v1_command_characteristic_ready) << "ready in either";
        EXPECT_EQ(merged.last_response_command, "GET_TIME");
        EXPECT_EQ(merged.last_response_payload, "12:00");
        EXPECT_EQ(merged.protocol_format, "msgpack");
        EXPECT_EQ(state.devices, std::vector<BleDeviceSnapshot>{known}) << "the caller stores the result";
    }
}

TEST(Merge, AManagedDeviceKeepsItsKnownName) {
    DeviceServiceState state;
    // BB:00 is managed but has no record in the list, so there is no earlier name for it to keep.
    state.managed_ids = {"AA:00", "BB:00"};
    state.devices = {named("AA:00", "Lab")};
    // For a managed device the name in the list wins over the fresh one, the reverse of the
    // unmanaged device in the test above.
    EXPECT_EQ(merge_discovered_device(state, named("AA:00", "Renamed")).name, "Lab");
    const BleDeviceSnapshot unlisted = merge_discovered_device(state, named("BB:00", "Desk"));
    EXPECT_EQ(unlisted.name, "Desk");
    // The managed set is enough to give the status; no earlier record is needed.
    EXPECT_EQ(unlisted.status, DeviceStatus::managed);
}

}  // namespace
}  // namespace qorvi::device_service
