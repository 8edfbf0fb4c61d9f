// The scan snapshot as the interface reads it, and the scan summary text.

#include "device_service/snapshot.hpp"
#include "device_service/state.hpp"

#include <gtest/gtest.h>

namespace qorvi::device_service {
namespace {

using core::compact;

// The whole compact string is compared, so the order and spelling of the members are pinned along
// with their values. Empty lists and maps write as [] and {}, not as null, and lastEvent already
// holds a text before an operation has run.
TEST(Snapshot, AnEmptyStateSerialisesEveryMemberInOrder) {
    DeviceServiceState state;
    EXPECT_EQ(compact(to_json(build_snapshot(state))),
              R"({"isScanning":false,"transportReady":false,"scanRequestCount":0,"pendingSessionCount":0,)"
              R"("lastEvent":"BLE skeleton initialized. No native adapter is attached yet.","discoveredDevices":[],)"
              R"("deviceIdMigrations":{},"pinRequiredDeviceIds":[]})");
}

// An absent optional keeps its key and writes null, so a reader can rely on the key being there.
// Members that are not optional write their defaults instead: false, 0, "adopt", "disconnected"
// and "json".
TEST(Snapshot, ADeviceWithEveryOptionalAbsentWritesNulls) {
    BleDeviceSnapshot d;
    d.device_id = "AA:BB:CC:DD:EE:FF";
    EXPECT_EQ(compact(to_json(d)),
              R"({"deviceId":"AA:BB:CC:DD:EE:FF","name":null,"status":"adopt","connectionState":"disconnected",)"
              R"("serviceDiscovered":false,"characteristicCount":0,"commandCharacteristicReady":false,)"
              R"("dataCharacteristicReady":false,"statusCharacteristicReady":false,"notificationsSubscribed":false,)"
              R"("v1CommandCharacteristicReady":false,"v1EventCharacteristicReady":false,"pendingCommand":null,)"
              R"("bufferedResponseKind":null,"lastResponseCommand":null,"lastResponsePayload":null,)"
              R"("lastSeenRssi":null,"earlyDataPayload":null,"earlyOk":false,"protocolFormat":"json",)"
              R"("isAdoptionProtocol":false})");
}

TEST(Snapshot, ADeviceWithEveryMemberSetWritesThemAll) {
    // The members are set to values other than their defaults, so one that is dropped or written
    // as a constant shows up in the text. Designated initialisers must follow the order of
    // declaration, so moving a member in BleDeviceSnapshot means moving it here too.
    BleDeviceSnapshot d{
        .device_id = "11:22:33:44:55:66",
        .name = "Qorvi Lab",
        .status = DeviceStatus::managed,
        .connection_state = ConnectionState::connecting,
        .service_discovered = true,
        .characteristic_count = 3,
        .command_characteristic_ready = true,
        .data_characteristic_ready = true,
        .status_characteristic_ready = true,
        .notifications_subscribed = true,
        .v1_command_characteristic_ready = true,
        .v1_event_characteristic_ready = true,
        .pending_command = "GET_SYSTEM",
        .buffered_response_kind = "GET_SYSTEM",
        .last_response_command = "GET_TIME",
        .last_response_payload = "__msgpack__",
        .last_seen_rssi = -67,
        .early_data_payload = "{}",
        .early_ok = true,
        .protocol_format = "msgpack",
        .is_adoption_protocol = true,
    };
    EXPECT_EQ(compact(to_json(d)),
              R"({"deviceId":"11:22:33:44:55:66","name":"Qorvi Lab","status":"managed","connectionState":"connecting",)"
              R"("serviceDiscovered":true,"characteristicCount":3,"commandCharacteristicReady":true,)"
              R"("dataCharacteristicReady":true,"statusCharacteristicReady":true,"notificationsSubscribed":true,)"
              R"("v1CommandCharacteristicReady":true,"v1EventCharacteristicReady":true,"pendingCommand":"GET_SYSTEM",)"
              R"("bufferedResponseKind":"GET_SYSTEM","lastResponseCommand":"GET_TIME",)"
              R"("lastResponsePayload":"__msgpack__","lastSeenRssi":-67,"earlyDataPayload":"{}","earlyOk":true,)"
              R"("protocolFormat":"msgpack","isAdoptionProtocol":true})");
}

// The two enums fall back at different points. A raw 2 still reads as connected, but as a status
// it is already past the known values and reads as adopt; 7 is out of range for both.
TEST(Snapshot, OutOfRangeEnumValuesFallBackToConnectedAndAdopt) {
    const struct {
        std::uint8_t raw;
        const char* connection;
        const char* status;
    } cases[] = {
        {0, "disconnected", "adopt"},
        {1, "connecting", "managed"},
        {2, "connected", "adopt"},
        {7, "connected", "adopt"},
    };
    for (const auto& c : cases) {
        // The cast to int makes the trace print the number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int(c.raw));
        EXPECT_EQ(connection_state_text(static_cast<ConnectionState>(c.raw)), c.connection);
        EXPECT_EQ(status_text(static_cast<DeviceStatus>(c.raw)), c.status);
    }
}

TEST(Snapshot, CopiesTheStateAndCountsPendingCommands) {
    DeviceServiceState state;
    state.devices.resize(2);
    state.devices[0].device_id = "A";
    state.devices[1].device_id = "B";
    // One of the two devices waits for a reply, so pending_session_count must come out as 1: it
    // counts devices with a pending command, not listed devices.
    state.devices[1].pending_command = "GET_SHOW";
    state.device_id_migrations = {{"OLD", "B"}};
    state.pin_required = {"B"};
    state.scan_request_count = 4;
    state.is_scanning = true;
    state.last_event = "x";

    const BleServiceStatus s = build_snapshot(state);
    EXPECT_EQ(s.pending_session_count, 1u);
    EXPECT_EQ(s.discovered_devices, state.devices);
    EXPECT_EQ(compact(to_json(s)["deviceIdMigrations"]), R"({"OLD":"B"})");
    EXPECT_EQ(compact(to_json(s)["pinRequiredDeviceIds"]), R"(["B"])");
    EXPECT_TRUE(s.is_scanning);
    EXPECT_EQ(s.scan_request_count, 4u);

    // The live state changes after the snapshot was taken. A snapshot that merely referred to the
    // state would now show 0 devices and "changed" instead of 2 and "x".
    state.devices.clear();
    state.last_event = "changed";
    EXPECT_EQ(s.discovered_devices.size(), 2u) << "the copy is deep";
    EXPECT_EQ(s.last_event, "x");
}

// Checks the written JSON against the declared shapes, once for an untouched state and once for a
// filled one, so empty containers and filled ones both have to fit.
TEST(Snapshot, WritesTheShapeThePageIsToldOf) {
    DeviceServiceState state;
    state.devices.resize(2);
    state.devices[0].device_id = "A";
    // Device B sets its optionals while A leaves them out, so a single list holds both the null
    // and the text or number form. Members not named here keep their default initialisers.
    state.devices[1] = BleDeviceSnapshot{.device_id = "B",
                                         .name = "Lab",
                                         .pending_command = "GET_SHOW",
                                         .buffered_response_kind = "json",
                                         .last_response_command = "GET_TIME",
                                         .last_response_payload = "{}",
                                         .last_seen_rssi = -90,
                                         .early_data_payload = "{}"};
    state.device_id_migrations = {{"OLD", "B"}};
    state.pin_required = {"B"};
    // Both snapshots are built before the first pass of the loop. The temporary DeviceServiceState
    // may be gone by then, because a snapshot holds its own copies.
    for (const auto& snapshot : {build_snapshot(DeviceServiceState{}), build_snapshot(state)}) {
        auto why = core::shape_mismatch(to_json(snapshot), kSnapshotShapes[0], kSnapshotShapes);
        // The dereference sits in the failure message, which is evaluated only when the
        // expectation fails, that is when why holds a text.
        EXPECT_FALSE(why) << *why;
    }
}

// Without a name the optional stays empty, which is what makes the summary fall back to the id as
// the label.
BleDeviceSnapshot device(const char* id, std::optional<std::string> name = std::nullopt) {
    BleDeviceSnapshot d;
    d.device_id = id;
    d.name = std::move(name);
    return d;
}

// The seen count is given separately because it covers peripherals that are not candidates: the
// last case below has 9 seen and 5 devices.
DiscoveredDeviceRead read(std::vector<BleDeviceSnapshot> devices, std::vector<std::string> names, std::uint64_t seen) {
    DiscoveredDeviceRead r;
    r.devices = std::move(devices);
    r.sample_names = std::move(names);
    r.seen_count = seen;
    return r;
}

// The text has three parts: the two counts, the candidates and the sample names. When there are no
// names, the last part depends on the seen count: 0 says that nothing has been reported, 4 says
// that the peripherals seen gave no names.
TEST(ScanSummary, WordsTheRead) {
    const struct {
        const char* label;
        DiscoveredDeviceRead read;
        const char* want;
    } cases[] = {
        {"nothing listed", read({}, {}, 0),
         "Scanning: 0 BLE peripheral(s) seen, 0 Qorvi candidate(s). No Qorvi candidates identified yet. "
         "No BLE peripherals have been reported yet."},
        {"seen but unnamed", read({}, {}, 4),
         "Scanning: 4 BLE peripheral(s) seen, 0 Qorvi candidate(s). No Qorvi candidates identified yet. "
         "Nearby peripherals have not reported any names yet."},
        {"named, no candidates", read({}, {"Phone", "Watch"}, 2),
         "Scanning: 2 BLE peripheral(s) seen, 0 Qorvi candidate(s). No Qorvi candidates identified yet. "
         "Sample names: Phone, Watch."},
        {"five candidates, three labels, one by id",
         read({device("01", "Qorvi A"), device("02:00"), device("03", "Qorvi C"), device("04", "Qorvi D"),
               device("05", "Qorvi E")},
              {"Qorvi A", "Qorvi C", "Qorvi D", "Qorvi E", "TV"}, 9),
         "Scanning: 9 BLE peripheral(s) seen, 5 Qorvi candidate(s). Candidates: Qorvi A, 02:00, Qorvi C. "
         "Sample names: Qorvi A, Qorvi C, Qorvi D, Qorvi E, TV."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // In the case of five candidates the count says 5 but three labels are written, in list
        // order: Qorvi A, then 02:00 for the device without a name, then Qorvi C. The five sample
        // names are written in full, so the limit of three does not apply to them.
        EXPECT_EQ(scan_summary(c.read), c.want);
    }
}

}  // namespace
}  // namespace qorvi::device_service
