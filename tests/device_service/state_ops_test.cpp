// The state operations of the registry: what each one changes, the status
// text it leaves, and the managed devices it picks to connect.

#include "device_service/device_service.hpp"

#include "core/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

namespace qorvi::device_service {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The status is left at its default, adopt. A device that turns up as managed in these tests got
// that from the service's managed ids, not from the read.
BleDeviceSnapshot device(const char* id, std::optional<std::string> name = std::nullopt,
                         ConnectionState state = ConnectionState::disconnected) {
    BleDeviceSnapshot d;
    d.device_id = id;
    d.name = std::move(name);
    d.connection_state = state;
    return d;
}

// The sample names stay empty, which is why the summaries in these tests end by saying that no
// names were reported, even when a listed device has one.
DiscoveredDeviceRead read_of(std::vector<BleDeviceSnapshot> devices, std::uint64_t seen) {
    DiscoveredDeviceRead r;
    r.devices = std::move(devices);
    r.seen_count = seen;
    return r;
}

// Shared by the three rows that read two devices during or at the start of a scan. BB:00 stands
// for itself because that device has no name.
const std::string kSummaryOfTwo =
    "Scanning: 3 BLE peripheral(s) seen, 2 Qorvi candidate(s). Candidates: Qorvi A, BB:00. "
    "Nearby peripherals have not reported any names yet.";

// Builds a new read at each call, so rows cannot affect one another through it. The devices are
// unmanaged until a row puts their ids into managed_ids.
DiscoveredDeviceRead two_unmanaged() { return read_of({device("AA:00", "Qorvi A"), device("BB:00")}, 3); }

// One row is one run: before prepares the state, op is the single operation under test, and the
// remaining members are what the snapshot and the answer must show afterwards.
struct Row {
    const char* label;
    std::function<void(DeviceServiceState&)> before;
    /// Runs the operation; answers the picked ids.
    std::function<Strings(const DeviceService&)> op;
    std::string last_event;
    bool scanning;
    bool transport;
    std::uint32_t count;
    // Both lists are compared in order. The picks and the listed devices follow the order of the
    // read.
    Strings picked;
    Strings listed;
};

// Gives rows without preparation something to call; calling an empty std::function would throw.
void no_change(DeviceServiceState&) {}
void scanning(DeviceServiceState& s) { s.is_scanning = true; }

// The same refresh words its text in two ways: idle, it reports the cached devices or that it is
// ready; during a scan it gives the scan summary. A note about queued connects is added when at
// least one device was picked. The operations here also leave transport_ready true, though it
// starts out false.
TEST(StateOperations, EachLeavesItsTextFlagsAndPicks) {
    const Row rows[] = {
        {"refresh while idle, two devices",
         no_change,
         [](const DeviceService& s) { return s.store_discovered_devices(two_unmanaged()); },
         "System BLE adapter detected. 2 Qorvi device(s) currently cached.",
         false,
         true,
         0,
         {},
         {"AA:00", "BB:00"}},
        {"refresh while idle, no devices",
         no_change,
         [](const DeviceService& s) { return s.store_discovered_devices(read_of({}, 0)); },
         "System BLE adapter detected. Ready to scan for Qorvi devices.",
         false,
         true,
         0,
         {},
         {}},
        {"refresh while scanning",
         scanning,
         [](const DeviceService& s) { return s.store_discovered_devices(two_unmanaged()); },
         kSummaryOfTwo,
         true,
         true,
         0,
         {},
         {"AA:00", "BB:00"}},
        {"refresh that picks managed devices",
         [](DeviceServiceState& s) {
             // Of these five managed ids two are picked. AA:00 and BB:00 are listed and
             // disconnected, CC:00 is already connected, DD:00 has a connect in flight, and FF:00
             // is not in the read. EE:00 is listed but not managed, so it is passed over as well.
             s.managed_ids = {"AA:00", "BB:00", "CC:00", "DD:00", "FF:00"};
             s.connects_in_flight = {"DD:00"};
         },
         [](const DeviceService& s) {
             // EE:00 sits between the two picks, so the expected picks also show that passing over
             // a device does not end the search.
             return s.store_discovered_devices(
                 read_of({device("AA:00"), device("EE:00"), device("BB:00"),
                          device("CC:00", std::nullopt, ConnectionState::connected), device("DD:00")},
                         5));
         },
         "System BLE adapter detected. 5 Qorvi device(s) currently cached. Auto-connect queued for 2 managed "
         "device(s).",
         false,
         true,
         0,
         {"AA:00", "BB:00"},
         {"AA:00", "EE:00", "BB:00", "CC:00", "DD:00"}},
        {"first scan start",
         no_change,
         [](const DeviceService& s) { return s.note_scan_started(two_unmanaged()).picked; },
         "Scan request 1 started on the system BLE adapter. " + kSummaryOfTwo,
         true,
         true,
         1,
         {},
         {"AA:00", "BB:00"}},
        {"scan start that picks",
         [](DeviceServiceState& s) { s.managed_ids = {"BB:00"}; },
         [](const DeviceService& s) { return s.note_scan_started(two_unmanaged()).picked; },
         "Scan request 1 started on the system BLE adapter. " + kSummaryOfTwo +
             " Auto-connect queued for 1 managed device(s).",
         true,
         true,
         1,
         {"BB:00"},
         {"AA:00", "BB:00"}},
        {"scan start at the last count wraps",
         [](DeviceServiceState& s) { s.scan_request_count = std::numeric_limits<std::uint32_t>::max(); },
         [](const DeviceService& s) { return s.note_scan_started(read_of({}, 0)).picked; },
         "Scan request 0 started on the system BLE adapter. Scanning: 0 BLE peripheral(s) seen, 0 Qorvi "
         "candidate(s). No Qorvi candidates identified yet. No BLE peripherals have been reported yet.",
         true,
         true,
         0,
         {},
         {}},
        {"scan start while scanning",
         [](DeviceServiceState& s) {
             // A start during a running scan must not count as a new request, so the count stays
             // at 3. The list is still refreshed and AA:00 is still picked.
             s.is_scanning = true;
             s.scan_request_count = 3;
             s.managed_ids = {"AA:00"};
         },
         [](const DeviceService& s) { return s.note_scan_already_running(two_unmanaged().devices).picked; },
         "Scan request ignored because the system BLE adapter is already scanning. Auto-connect queued for 1 "
         "managed device(s).",
         true,
         true,
         3,
         {"AA:00"},
         {"AA:00", "BB:00"}},
        {"stop of a running scan",
         scanning,
         [](const DeviceService& s) { return s.note_scan_stopped(two_unmanaged().devices, true).picked; },
         "Scan stopped. Discovered Qorvi devices remain cached for the next connection step.",
         false,
         true,
         0,
         {},
         {"AA:00", "BB:00"}},
        {"stop while idle",
         no_change,
         [](const DeviceService& s) { return s.note_scan_stopped({}, false).picked; },
         "Stop request ignored because the system BLE adapter was already idle.",
         false,
         true,
         0,
         {},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // Without a path there is no managed-device file to load, and each row starts from a new
        // service, so nothing carries over from the row before.
        DeviceService service(std::nullopt);
        service.with_state(r.before);
        const Strings picked = r.op(service);
        const BleServiceStatus s = service.snapshot_under_lock();
        EXPECT_EQ(s.last_event, r.last_event);
        EXPECT_EQ(s.is_scanning, r.scanning);
        EXPECT_EQ(s.transport_ready, r.transport);
        // In the wrapping row the 32-bit count goes from 4294967295 to 0, as unsigned addition
        // does, and the status text names the same 0.
        EXPECT_EQ(s.scan_request_count, r.count);
        EXPECT_EQ(picked, r.picked);
        Strings listed;
        for (const auto& d : s.discovered_devices) {
            listed.push_back(d.device_id);
            const bool was_picked = std::find(picked.begin(), picked.end(), d.device_id) != picked.end();
            if (was_picked) {
                // A picked device is already marked connecting when the operation answers, before
                // a connect has been made. Devices that were not picked are left unchecked here
                // because their state differs by row: CC:00, for one, is connected.
                EXPECT_EQ(d.connection_state, ConnectionState::connecting) << d.device_id;
            }
        }
        EXPECT_EQ(listed, r.listed);
    }
}

// The answer carries its own snapshot, so a caller need not ask again and risk seeing a later
// change. It must be taken after the picks are applied, which is why the device already shows as
// connecting.
TEST(StateOperations, TheAnsweredSnapshotIsTheOneTheOperationLeft) {
    DeviceService service(std::nullopt);
    service.with_state([](DeviceServiceState& s) { s.managed_ids = {"AA:00"}; });
    const ScanUpdate update = service.note_scan_started(two_unmanaged());
    EXPECT_EQ(update.snapshot, service.snapshot_under_lock());
    EXPECT_EQ(update.snapshot.discovered_devices.at(0).connection_state, ConnectionState::connecting);
    // The read lists the device with the default status; managed comes from managed_ids while the
    // list is stored.
    EXPECT_EQ(update.snapshot.discovered_devices.at(0).status, DeviceStatus::managed);
}

TEST(StateOperations, WithoutAnAdapterTheListAndReplyBuffersGoButManagedDevicesStay) {
    // Four operations find out that there is no adapter. They clear the same things and differ in
    // the advice they leave; the refresh and the capability check share one text.
    const struct {
        const char* label;
        std::function<void(const DeviceService&)> op;
        const char* last_event;
    } rows[] = {
        {"scan start", [](const DeviceService& s) { s.note_scan_without_adapter(); },
         "No system BLE adapter detected. Enable Bluetooth and retry the scan."},
        {"scan stop", [](const DeviceService& s) { s.note_stop_without_adapter(); },
         "No system BLE adapter detected. There is no active scan to stop."},
        {"refresh", [](const DeviceService& s) { s.note_no_adapter(); },
         "No system BLE adapter detected. Enable Bluetooth to begin scanning."},
        {"capability check", [](const DeviceService& s) { s.adapter_status_text(false); },
         "No system BLE adapter detected. Enable Bluetooth to begin scanning."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        DeviceService service(std::nullopt);
        // The members checked below get a value other than empty or false first, so that both
        // clearing and keeping can be told from a member that was never filled.
        service.with_state([](DeviceServiceState& s) {
            s.managed_ids = {"AA:00"};
            s.managed_names = {{"Lab", "AA:00"}};
            s.is_scanning = s.transport_ready = true;
            s.scan_request_count = 2;
            s.devices = {device("AA:00", "Lab")};
            s.text_buffers["AA:00"] = "partial";
            s.msgpack_buffers["AA:00"] = {1, 2};
            s.listening_devices = {"AA:00"};
            s.session_ok_devices = {"AA:00"};
        });
        r.op(service);
        // The buffers and listener sets are not part of the snapshot, so these checks have to look
        // at the state itself through with_state.
        service.with_state([&](DeviceServiceState& s) {
            EXPECT_EQ(s.last_event, r.last_event);
            EXPECT_FALSE(s.is_scanning);
            EXPECT_FALSE(s.transport_ready);
            EXPECT_TRUE(s.devices.empty());
            EXPECT_TRUE(s.text_buffers.empty());
            EXPECT_TRUE(s.msgpack_buffers.empty());
            EXPECT_TRUE(s.listening_devices.empty());
            EXPECT_EQ(s.managed_ids, IdSet{"AA:00"});
            // Losing the adapter does not restart the count of scan requests; the next scan goes
            // on from 2.
            EXPECT_EQ(s.scan_request_count, 2u);
            EXPECT_EQ(s.session_ok_devices, IdSet{"AA:00"}) << "not the adapter's to clear";
        });
        // The managed device shows managed again at the next refresh that lists it.
        service.store_discovered_devices(read_of({device("AA:00", "Lab")}, 1));
        EXPECT_EQ(service.known_devices_under_lock().at(0).status, DeviceStatus::managed);
    }
}

// Finding an adapter marks the transport ready in all three cases, but replaces the text only when
// no scan runs and nothing is listed. Otherwise the text of the scan or the list would be lost to
// a mere capability check.
TEST(StateOperations, AnAdapterFoundKeepsAScanOrAListsText) {
    const struct {
        const char* label;
        std::function<void(DeviceServiceState&)> before;
        const char* last_event;
    } rows[] = {
        {"idle, nothing listed", no_change, "System BLE adapter detected. Ready to scan for Qorvi devices."},
        {"scanning", scanning, "Earlier text."},
        {"devices listed", [](DeviceServiceState& s) { s.devices = {device("AA:00")}; }, "Earlier text."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        DeviceService service(std::nullopt);
        service.with_state([&](DeviceServiceState& s) {
            // Stands for whatever an earlier operation left. The first row expects it to be
            // replaced and the other two expect it to survive.
            s.last_event = "Earlier text.";
            r.before(s);
        });
        service.adapter_status_text(true);
        const BleServiceStatus s = service.snapshot_under_lock();
        EXPECT_EQ(s.last_event, r.last_event);
        EXPECT_TRUE(s.transport_ready);
    }
}

TEST(StateOperations, ReadsAnswerWithoutChanging) {
    DeviceService service(std::nullopt);
    // Both questions are asked on an untouched service first, so the true answers further down
    // come from the state set in between and not from a constant.
    EXPECT_FALSE(service.has_managed_devices());
    EXPECT_FALSE(service.is_scan_running());
    service.with_state([](DeviceServiceState& s) {
        s.managed_ids = {"AA:00"};
        s.is_scanning = true;
        s.devices = {device("AA:00")};
    });
    const BleServiceStatus before = service.snapshot_under_lock();
    EXPECT_TRUE(service.has_managed_devices());
    EXPECT_TRUE(service.is_scan_running());
    EXPECT_EQ(service.known_devices_under_lock(), before.discovered_devices);
    // Compares the whole snapshot from before and after the reads. AA:00 is managed and
    // disconnected, so a read that also queued connects would show here as a changed connection
    // state or text.
    EXPECT_EQ(service.snapshot_under_lock(), before);
}

TEST(StateOperations, ConcurrentChangesAreNeverSeenHalfDone) {
    // One writer keeps replacing the list with n devices and "n" as the text;
    // readers must always see the two agree.
    DeviceService service(std::nullopt);
    // The flag is shared by both threads without the service's lock, hence the atomic. The state
    // itself is reached only through with_state and the snapshot call.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The count runs from 0 to 6 and starts over, so the list keeps growing and then drops
        // back to empty.
        for (int n = 0; !stop; n = (n + 1) % 7) {
            service.with_state([&](DeviceServiceState& s) {
                s.devices.assign(static_cast<std::size_t>(n), device("AA:00"));
                s.last_event = std::to_string(n);
            });
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const BleServiceStatus s = service.snapshot_under_lock();
        // Until the writer's first change the text is still the initial one and the list is empty,
        // so that text is read as "0". After that the number in the text must equal the size of
        // the list from the same snapshot.
        ASSERT_EQ(s.last_event == kSkeletonEvent ? "0" : s.last_event, std::to_string(s.discovered_devices.size()));
    }
    // The writer loops until it sees this flag, so it must be set before the join; the other way
    // round the join would not return.
    stop = true;
    writer.join();
}

// ---- unmanaging, on a service built from a managed-device file ----

class Unmanage : public ::testing::Test {
protected:
    // The file has to be written before the service is built, because the service takes its
    // managed devices from it. It then lists them in stored order, and that is why devices.at(0)
    // below is AA:00 with the name Lab.
    void SetUp() override {
        ASSERT_TRUE(core::write_file_atomic(file, R"({"managedDeviceIds":["AA:00","BB:00"],)"
                                                  R"("managedDeviceNames":{"Lab":"AA:00","Desk":"BB:00"}})"));
        service.emplace(file);
        service->with_state([](DeviceServiceState& s) {
            // AA:00 gets a connection, a command in progress, early data and a last response, all
            // things that unmanaging must reset. The characteristic count is filled as well, but
            // that one is meant to survive.
            s.devices.at(0).connection_state = ConnectionState::connected;
            s.devices.at(0).pending_command = "GET_SHOW";
            s.devices.at(0).buffered_response_kind = "GET_SHOW";
            s.devices.at(0).early_data_payload = "x";
            s.devices.at(0).last_response_command = "GET_TIME";
            s.devices.at(0).last_response_payload = "12:00";
            s.devices.at(0).early_ok = true;
            s.devices.at(0).characteristic_count = 4;
            // Both ids go into each set and buffer, so the tests can tell removing one device's
            // entry from clearing the whole container.
            for (const char* id : {"AA:00", "BB:00"}) {
                s.listening_devices.insert(id);
                s.session_ok_devices.insert(id);
                s.pin_required.insert(id);
                s.connects_in_flight.insert(id);
                s.text_buffers[id] = "t";
                s.msgpack_buffers[id] = {1};
                s.pending_responses[id] = PendingResponse{};
                s.subscribed_devices.insert(id);
            }
            // A start value other than 0 lets the test see that the generation is counted on from
            // 5 and not begun anew.
            s.listener_generations["AA:00"] = 5;
            s.device_id_migrations = {{"OLD", "AA:00"}};
        });
    }

    // The path below is built from dir, so dir must be declared before it. Members are destroyed
    // in reverse order, so the service goes before the directory object.
    qorvi::testing::TempDir dir;
    fs::path file = dir / "managed-ble-devices.json";
    // An optional, because the service can only be built once SetUp has written the file it loads.
    std::optional<DeviceService> service;
};

TEST_F(Unmanage, ForgetsTheDeviceButKeepsItListedAsAdoptable) {
    const BleServiceStatus s = service->remove_managed_device("AA:00");
    EXPECT_EQ(s.last_event, "Device Lab has been removed from managed devices.");
    // The file is compared byte for byte, indentation included. The id and its name are both gone,
    // and the entry for BB:00 is left as it was.
    EXPECT_EQ(core::read_file(file).value(),
              "{\n  \"managedDeviceIds\": [\n    \"BB:00\"\n  ],\n  \"managedDeviceNames\": {\n    \"Desk\": "
              "\"BB:00\"\n  }\n}");

    ASSERT_EQ(s.discovered_devices.size(), 2u);
    // A fresh device with just its id and name set. Equality with it proves in one step that the
    // status is back to adopt, the connection state is disconnected, and the pending command,
    // buffered kind, early data and last response have been reset.
    BleDeviceSnapshot want = device("AA:00", "Lab");
    want.characteristic_count = 4;  // what inspection found stays
    EXPECT_EQ(s.discovered_devices[0], want);
    EXPECT_EQ(s.discovered_devices[1].status, DeviceStatus::managed);
    EXPECT_EQ(s.pin_required_device_ids, Strings{"BB:00"});
    EXPECT_EQ(s.device_id_migrations.at("OLD"), "AA:00") << "migrations stay";

    service->with_state([](DeviceServiceState& st) {
        EXPECT_EQ(st.managed_ids, IdSet{"BB:00"});
        // The generation is raised by one, from 5 to 6, where the other entries of the device are
        // erased.
        EXPECT_EQ(st.listener_generations.at("AA:00"), 6u);
        // These four sets held both ids before, so being equal to just BB:00 shows that AA:00 left
        // and that the other device was not touched.
        for (const IdSet* set :
             {&st.listening_devices, &st.session_ok_devices, &st.pin_required, &st.connects_in_flight})
            EXPECT_EQ(*set, IdSet{"BB:00"});
        EXPECT_FALSE(st.text_buffers.contains("AA:00"));
        EXPECT_FALSE(st.msgpack_buffers.contains("AA:00"));
        EXPECT_FALSE(st.pending_responses.contains("AA:00"));
        EXPECT_TRUE(st.text_buffers.contains("BB:00"));
        EXPECT_TRUE(st.subscribed_devices.contains("AA:00")) << "not the unmanage's to clear";
    });
}

TEST_F(Unmanage, AnUnlistedIdIsNamedByItselfAndStartsItsGeneration) {
    // The service has already loaded the file, so replacing its content does not change the state.
    // It serves as a marker: a save during the call would overwrite it.
    ASSERT_TRUE(core::write_file_atomic(file, "sentinel"));
    const BleServiceStatus s = service->remove_managed_device("ZZ:00");
    EXPECT_EQ(s.last_event, "Device ZZ:00 has been removed from managed devices.");
    EXPECT_EQ(core::read_file(file).value(), "sentinel") << "nothing to save: not managed, no name";
    EXPECT_EQ(s.discovered_devices.size(), 2u);
    service->with_state([](DeviceServiceState& st) {
        // An id without an entry counts as generation 0, so the first unmanage leaves 1, even for
        // a device that was neither listed nor managed.
        EXPECT_EQ(st.listener_generations.at("ZZ:00"), 1u);
        EXPECT_EQ(st.managed_ids.size(), 2u);
    });
}

TEST_F(Unmanage, AFailedSaveLeavesNoTraceInTheText) {
    // The path now points at a directory, which cannot be replaced by a file, so the save fails.
    service->with_state([&](DeviceServiceState& s) { s.persistence_path = dir.path(); });
    const BleServiceStatus s = service->remove_managed_device("BB:00");
    // The text is the same as after a save that worked. It still says Desk, so the name has to be
    // looked up before the entry that holds it is removed.
    EXPECT_EQ(s.last_event, "Device Desk has been removed from managed devices.");
    // The removal stands in memory although it could not be written to disk.
    service->with_state([](DeviceServiceState& st) { EXPECT_EQ(st.managed_ids, IdSet{"AA:00"}); });
}

}  // namespace
}  // namespace qorvi::device_service
