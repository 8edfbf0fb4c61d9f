// The registry commands against the simulated radio: the adapter, the scan
// and its initial window, the device list and the auto-connects.

#include "device_service/registry.hpp"

#include "core/json.hpp"
#include "device_service/characteristics.hpp"
#include "sim/ble/fleet.hpp"
#include "support/backend.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace qorvi::device_service {
namespace {

using core::Value;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;

// The fleets below repeat this UUID as text in their advertised services and service data, so a
// change here has to be made there as well.
constexpr std::string_view kManagementUuid = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";

// Turns a JSON description into a simulated radio. A description that does not parse is reported
// with the parser's message.
sim::Fleet fleet(std::string_view json) {
    auto f = sim::Fleet::from_json(json);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    return *f;
}

// Gives the service held in the backend's own state, the one its commands work on, so a test can
// prepare or inspect it without going through a command.
std::shared_ptr<DeviceService> service_of(Backend& backend) { return backend.services().state.get<DeviceService>(); }

// Puts the ids straight into the managed set under the state lock. It has to run before the scan
// or the initialization, since those pick the devices to connect from this set.
void make_managed(Backend& backend, std::initializer_list<std::string_view> ids) {
    service_of(backend)->with_state([&](DeviceServiceState& s) {
        for (auto id : ids) s.managed_ids.emplace(id);
    });
}

// Unwraps a call that is expected to succeed. A rejected call is recorded as a failure and gives a
// null Value, so the test runs on to its later checks.
Value ok(const CallResult& r) {
    EXPECT_TRUE(r.ok.has_value()) << r;
    return r.ok.value_or(Value());
}

using qorvi::testing::eventually;

/// A connector for the service of one test, recording its calls.
class FakeConnect {
public:
    // The optional callback runs inside each connect, which lets a test change the service state
    // while the connect is still under way.
    explicit FakeConnect(std::function<void(const DeviceService&, const std::string&)> during = {})
        : during_(std::move(during)) {}
    // The connector keeps a pointer to this object, so the object must outlive the backend that
    // uses it. The tests therefore declare it before the backend, which is then destroyed first.
    device_service::Connector connector() {
        // Service and id are taken by value because a coroutine keeps its parameters in its own
        // frame; references could outlast what they refer to.
        return [this](DeviceService service, std::string id) -> Task<void> {
            record(service, id);
            // Each connect is recorded and then fails, so no device becomes connected through it
            // and the handling after a failure can be watched.
            co_return core::fail("no link");
        };
    }
    std::vector<std::string> calls() const {
        // Connects may run on another thread than the test that polls this, so the list is copied
        // under the lock.
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    void record(const DeviceService& service, const std::string& id) {
        // The callback runs before the id is recorded and outside the lock. Once calls() shows an
        // id, the callback's changes are therefore already in place, which the test of a competing
        // connect relies on.
        if (during_) during_(service, id);
        std::lock_guard lock(m_);
        calls_.push_back(id);
    }
    std::function<void(const DeviceService&, const std::string&)> during_;
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

TEST(NoAdapter, EveryCommandTellsTheUserAndSucceeds) {
    // A backend built without a fleet has no adapter. The scan commands still resolve and explain
    // this in their last event.
    Backend backend;
    // The snapshot is compared as one compact text, so a renamed, added or missing key fails the
    // test as well as a wrong value.
    EXPECT_EQ(core::compact(ok(backend.call("get_ble_scan_snapshot"))),
              R"({"isScanning":false,"transportReady":false,"scanRequestCount":0,"pendingSessionCount":0,)"
              R"("lastEvent":"No system BLE adapter detected. Enable Bluetooth to begin scanning.",)"
              R"("discoveredDevices":[],"deviceIdMigrations":{},"pinRequiredDeviceIds":[]})");
    // Reading the snapshot sends no event, so the count below starts at zero.
    EXPECT_TRUE(backend.events().events().empty());

    const struct {
        const char* command;
        const char* last_event;
    } cases[] = {
        {"start_ble_scan", "No system BLE adapter detected. Enable Bluetooth and retry the scan."},
        {"stop_ble_scan", "No system BLE adapter detected. There is no active scan to stop."},
        {"initialize_ble", "No system BLE adapter detected. Enable Bluetooth to begin scanning."},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Value answer = ok(backend.call(c.command));
        EXPECT_EQ(answer["lastEvent"], c.last_event);
        EXPECT_EQ(answer["transportReady"], false);
        EXPECT_EQ(answer["isScanning"], false);
        auto events = backend.events().payloads("ble://snapshot");
        // Each command sends exactly one snapshot even though nothing could be scanned: the totals
        // are 1, 2 and 3. The event carries the same status as the answer.
        ASSERT_EQ(events.size(), ++sent);
        EXPECT_EQ(events.back(), answer);
    }

    Value caps = ok(backend.call("get_app_capabilities"));
    EXPECT_EQ(caps["appName"], "Qorvi Duzuzoz Urarud");
    EXPECT_EQ(caps["appVersion"], "0.1.0");
    EXPECT_EQ(caps["transports"][0]["kind"], "ble");
    EXPECT_EQ(caps["transports"][0]["ready"], false);
    EXPECT_EQ(caps["transports"][0]["summary"],
              "BLE backend is wired to a real adapter layer, but no system adapter is currently available.");
    EXPECT_EQ(caps["transports"][1]["ready"], false);
    EXPECT_EQ(backend.events().events().size(), sent);  // capabilities send nothing

    // Reading the signal strength is rejected without an adapter, where the scan commands above
    // resolve with a text.
    EXPECT_EQ(backend.call("read_device_rssi", core::parse_json(R"({"peripheralId":"AA:BB:CC:00:00:01"})").value()),
              CallResult::rejected("No BLE adapter available."));
}

TEST(Capabilities, AnAdapterMakesBluetoothReady) {
    // The fleet has an adapter but no peripherals: readiness depends on the adapter alone and not
    // on devices in range.
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[]})")});
    Value caps = ok(backend.call("get_app_capabilities"));
    EXPECT_EQ(caps["transports"][0]["ready"], true);
    EXPECT_EQ(caps["transports"][0]["summary"],
              "Native adapter detected. Scan start/stop now use the real BLE backend; connect/pair and command "
              "flows are next.");
    EXPECT_EQ(ok(backend.call("get_ble_scan_snapshot"))["lastEvent"],
              "System BLE adapter detected. Ready to scan for Qorvi devices.");
}

TEST(AdapterSlot, KeepsTheFirstAdapterFoundAndAsksAgainWhileNoneIs) {
    // Only the first listing succeeds: every later command works only if the
    // adapter is not asked for again.
    Backend kept(BackendOptions{.fleet = fleet(R"({"faults":{"adapters":{"error":"bus gone","skip":1}}})")});
    // With skip 1 the listing fails from the second request on, so the second and third calls show
    // the adapter only if the first one was kept.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok(kept.call("get_ble_scan_snapshot"))["transportReady"], true);

    // A failed listing is not kept: the next call asks again.
    Backend retried(BackendOptions{.fleet = fleet(R"({"faults":{"adapters":{"error":"bus gone","times":1}}})")});
    EXPECT_EQ(retried.call("start_ble_scan"), CallResult::rejected("Unable to enumerate BLE adapters: bus gone"));
    // The count is 1 and not 2 because the start that failed before it is not counted.
    EXPECT_EQ(ok(retried.call("start_ble_scan"))["scanRequestCount"], 1);
}

TEST(SignalStrength, FindsThePeripheralByItsExactId) {
    // The second peripheral has no signal strength, which makes it the case where the device is
    // found but the reading fails.
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[
        {"id":"AA:BB:CC:00:00:0A","name":"Qorvi A","rssi":-67},
        {"id":"AA:BB:CC:00:00:0B","name":"Qorvi B"}]})")});
    ok(backend.call("start_ble_scan"));  // the adapter lists what a scan has seen
    const struct {
        const char* id;
        CallResult expected;
    } cases[] = {
        {"AA:BB:CC:00:00:0A", CallResult::resolved(-67)},
        {"aa:bb:cc:00:00:0a", CallResult::rejected("Peripheral not found: aa:bb:cc:00:00:0a")},
        {"AA:BB:CC:00:00", CallResult::rejected("Peripheral not found: AA:BB:CC:00:00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Value args = Value::object();
        args["peripheralId"] = c.id;
        EXPECT_EQ(backend.call("read_device_rssi", args), c.expected);
    }
    auto none = backend.call("read_device_rssi", core::parse_json(R"({"peripheralId":"AA:BB:CC:00:00:0B"})").value());
    ASSERT_TRUE(none.err.has_value()) << none;
    // Only the start of the text is checked, since the rest is the reason passed on from the
    // failed reading.
    EXPECT_THAT(*none.err, ::testing::StartsWith("read RSSI failed: "));
}

TEST(Scan, StartCountsCandidatesAndQueuesTheManagedDevices) {
    FakeConnect connect;
    // The first device qualifies by its name, the second by its advertised service and the third
    // by neither.
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[
        {"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab"},
        {"id":"AA:BB:CC:00:00:02","advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"]},
        {"id":"AA:BB:CC:00:00:03","name":"Kitchen Speaker"}]})"),
                                   .connector = connect.connector()});
    make_managed(backend, {"AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"});

    Value answer = ok(backend.call("start_ble_scan"));
    // Three peripherals are seen and two are candidates. The one without a name is listed by its
    // id among the candidates and is left out of the sample names, where the speaker appears
    // although it is no candidate.
    EXPECT_EQ(answer["lastEvent"],
              "Scan request 1 started on the system BLE adapter. Scanning: 3 BLE peripheral(s) seen, 2 Qorvi "
              "candidate(s). Candidates: Qorvi Lab, AA:BB:CC:00:00:02. Sample names: Qorvi Lab, Kitchen Speaker. "
              "Auto-connect queued for 2 managed device(s).");
    EXPECT_EQ(answer["isScanning"], true);
    EXPECT_EQ(answer["scanRequestCount"], 1);
    ASSERT_EQ(answer["discoveredDevices"].size(), 2u);
    // The answer already shows both devices as managed and connecting: they are claimed when the
    // connects are queued, not when a connect finishes.
    for (const auto& d : answer["discoveredDevices"]) {
        EXPECT_EQ(d["status"], "managed");
        EXPECT_EQ(d["connectionState"], "connecting");
    }
    EXPECT_EQ(answer["discoveredDevices"][1]["isAdoptionProtocol"], true);
    EXPECT_EQ(backend.events().payloads("ble://snapshot").size(), 1u);

    // The connects run after the answer, so the test has to wait for them, and their order is not
    // fixed.
    ASSERT_TRUE(eventually([&] { return connect.calls().size() == 2; }));
    EXPECT_THAT(connect.calls(), ::testing::UnorderedElementsAre("AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"));
    // A connect that failed hands the device back: it is picked again.
    auto service = service_of(backend);
    // A call is recorded before its failure is handled, so seeing two calls is not enough. The
    // scan below can pick the devices again only after they are back to disconnected.
    ASSERT_TRUE(eventually([&] {
        auto devices = service->known_devices_under_lock();
        return std::ranges::all_of(devices,
                                   [](const auto& d) { return d.connection_state == ConnectionState::disconnected; });
    }));

    // A second start leaves the running scan and its count alone but still queues the managed
    // devices, which brings the connects from 2 to 4.
    Value again = ok(backend.call("start_ble_scan"));
    EXPECT_EQ(again["lastEvent"],
              "Scan request ignored because the system BLE adapter is already scanning. Auto-connect queued for 2 "
              "managed device(s).");
    EXPECT_EQ(again["scanRequestCount"], 1);
    ASSERT_TRUE(eventually([&] { return connect.calls().size() == 4; }));

    EXPECT_EQ(ok(backend.call("stop_ble_scan"))["isScanning"], false);
    // Stopping an idle adapter is no error: the call resolves and says that it was ignored.
    EXPECT_THAT(ok(backend.call("stop_ble_scan"))["lastEvent"].get<std::string>(),
                ::testing::StartsWith("Stop request ignored because the system BLE adapter was already idle."));
    // Two starts and two stops give four snapshots, including the two calls that were ignored. The
    // failed connects send none.
    EXPECT_EQ(backend.events().payloads("ble://snapshot").size(), 4u);
}

TEST(AutoConnect, AnEntryAnotherConnectHoldsIsLeftAlone) {
    // While the auto-connect ran, a connect of its own took the device over.
    FakeConnect connect([](const DeviceService& service, const std::string& id) {
        // Marks the device as held by another connect while the auto-connect for it is still
        // running.
        service.with_state([&](DeviceServiceState& s) { s.connects_in_flight.insert(id); });
    });
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi"}]})"),
                                   .connector = connect.connector()});
    make_managed(backend, {"AA:BB:CC:00:00:01"});
    ok(backend.call("start_ble_scan"));
    ASSERT_TRUE(eventually([&] { return connect.calls().size() == 1; }));
    qorvi::testing::quiet_period();  // for a wrong change after the failed connect
    auto devices = service_of(backend)->known_devices_under_lock();
    ASSERT_EQ(devices.size(), 1u);
    // In the scan test above a failed connect put the device back to disconnected. Here the entry
    // belongs to the other connect, so the failure must not change its state.
    EXPECT_EQ(devices[0].connection_state, ConnectionState::connecting);
}

// Initializing with a managed device starts a scan that ends by itself. The test checks the time
// just before the limit and then the end, which changes the last event without sending a snapshot.
TEST(InitialWindow, ClosesAfterThreeSecondsWithoutAnEvent) {
    qorvi::testing::VirtualClock clock;
    FakeConnect connect;
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi"}]})"),
                                   .connector = connect.connector()});
    make_managed(backend, {"AA:BB:CC:00:00:01"});
    auto service = service_of(backend);

    Value answer = ok(backend.call("initialize_ble"));
    EXPECT_EQ(answer["isScanning"], true);
    EXPECT_EQ(answer["scanRequestCount"], 1);
    // The timer has to be waiting before the clock moves; otherwise the advance would pass before
    // the three seconds had begun to count.
    ASSERT_TRUE(clock.wait_due_in(std::chrono::seconds(3)));
    clock.advance(std::chrono::milliseconds(2900));
    // After 2900 ms exactly 100 ms remain, so the window is still the same timer and has not been
    // restarted.
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(100));
    EXPECT_TRUE(service->is_scan_running());
    // The scan is stopped by a background task, so the clock moves in small steps until the
    // service reports the end.
    ASSERT_TRUE(clock.advance_until([&] { return !service->is_scan_running(); }, std::chrono::milliseconds(50)));
    EXPECT_THAT(service->snapshot_under_lock().last_event,
                ::testing::StartsWith("Scan stopped. Discovered Qorvi devices remain cached for the next connection "
                                      "step."));
    EXPECT_EQ(backend.events().payloads("ble://snapshot").size(), 1u);  // initialize_ble's only
}

// A stop by the user does not cancel the window. Its timer still runs out and its own stop then
// finds the adapter idle.
TEST(InitialWindow, AStopDuringTheWindowLeavesItNothingToStop) {
    qorvi::testing::VirtualClock clock;
    FakeConnect connect;
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi"}]})"),
                                   .connector = connect.connector()});
    make_managed(backend, {"AA:BB:CC:00:00:01"});
    auto service = service_of(backend);
    ok(backend.call("initialize_ble"));
    ok(backend.call("stop_ble_scan"));
    ASSERT_TRUE(clock.advance_until(
        [&] {
            // This text belongs to a stop that found no scan. The stop command above ended a
            // running one, so seeing the text proves that the end of the window was reached.
            return service->snapshot_under_lock().last_event.starts_with(
                "Stop request ignored because the system BLE adapter was already idle.");
        },
        std::chrono::milliseconds(50)));
    // One snapshot for the initialization and one for the stop command; the end of the window adds
    // none.
    EXPECT_EQ(backend.events().payloads("ble://snapshot").size(), 2u);
}

// No device is managed here, so initializing leaves the adapter idle even with a Qorvi device in
// range. It still sends its one snapshot.
TEST(InitialWindow, WithoutManagedDevicesNoScanStarts) {
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi"}]})")});
    Value answer = ok(backend.call("initialize_ble"));
    EXPECT_EQ(answer["isScanning"], false);
    EXPECT_EQ(answer["scanRequestCount"], 0);
    EXPECT_EQ(answer["lastEvent"], "System BLE adapter detected. Ready to scan for Qorvi devices.");
    EXPECT_EQ(backend.events().payloads("ble://snapshot").size(), 1u);
}

TEST(Scan, RadioErrorsEndTheCallAndChangeNothing) {
    // The first four rows make the radio fail and the last two a single peripheral. That
    // peripheral is no Qorvi device, yet an error while inspecting it ends the whole scan call.
    const struct {
        const char* faults;
        const char* command;
        const char* error;
    } cases[] = {
        {R"("faults":{"startScan":{"error":"radio off"}})", "start_ble_scan", "Unable to start BLE scan: radio off"},
        {R"("faults":{"adapters":{"error":"no bus"}})", "start_ble_scan", "Unable to enumerate BLE adapters: no bus"},
        {R"("faults":{"peripherals":{"error":"busy"}})", "get_ble_scan_snapshot",
         "Unable to read discovered BLE peripherals: busy"},
        {R"("faults":{"peripherals":{"error":"busy"}})", "list_known_devices",
         "Unable to read discovered BLE peripherals: busy"},
        {R"("peripherals":[{"id":"AA:BB:CC:00:00:03","name":"Lamp","faults":{"properties":{"error":"gone"}}}])",
         "start_ble_scan", "Unable to read peripheral properties: gone"},
        {R"("peripherals":[{"id":"AA:BB:CC:00:00:03","name":"Lamp","faults":{"isConnected":{"error":"dbus"}}}])",
         "start_ble_scan", "Unable to inspect peripheral connection state: dbus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // In the format string {{ and }} stand for literal braces, so each row is wrapped into a
        // complete JSON object.
        Backend backend(BackendOptions{.fleet = fleet(fmt::format("{{{}}}", c.faults))});
        auto service = service_of(backend);
        const BleServiceStatus before = service->snapshot_under_lock();
        EXPECT_EQ(backend.call(c.command), CallResult::rejected(c.error));
        // The complete status is compared, so a raised scan count, a changed last event or a
        // half-filled device list would all show.
        EXPECT_EQ(service->snapshot_under_lock(), before);
    }
}

TEST(Inspection, NamesServiceDataAndConnectionErrors) {
    // Seven peripherals test what gets into the list. The fourth is left out because its Ö is not
    // matched as an O, and the fifth because it has no properties to inspect, although its name
    // would fit.
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[
        {"id":"AA:BB:CC:00:00:01","name":"QORVI-Lab","advertisementName":"ignored","rssi":-40},
        {"id":"AA:BB:CC:00:00:02","advertisementName":"qorvi ad"},
        {"id":"AA:BB:CC:00:00:03","serviceData":{"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00":"01"}},
        {"id":"AA:BB:CC:00:00:04","name":"Q\u00d6RVI"},
        {"id":"AA:BB:CC:00:00:05","name":"Qorvi hidden","faults":{"properties":{"absent":true}}},
        {"id":"AA:BB:CC:00:00:06","name":"Qorvi linked","connected":true,
         "faults":{"isConnected":{"error":"Channel CLOSED by peer"}}},
        {"id":"AA:BB:CC:00:00:07","name":"Qorvi linked too","connected":true}]})")});
    ok(backend.call("start_ble_scan"));
    Value devices = ok(backend.call("list_known_devices"));
    ASSERT_EQ(devices.size(), 5u) << devices;
    // The rows follow the order of the fleet, without the two that are not listed. The first shows
    // that the name wins over the advertised name, the third that a device without any name has
    // null there.
    const struct {
        const char* id;
        Value name;
        bool adoption;
        const char* state;
    } expected[] = {
        {"AA:BB:CC:00:00:01", "QORVI-Lab", false, "disconnected"},
        {"AA:BB:CC:00:00:02", "qorvi ad", false, "disconnected"},
        {"AA:BB:CC:00:00:03", nullptr, true, "disconnected"},
        {"AA:BB:CC:00:00:06", "Qorvi linked", false, "disconnected"},
        {"AA:BB:CC:00:00:07", "Qorvi linked too", false, "connected"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(devices[i]["deviceId"], expected[i].id);
        EXPECT_EQ(devices[i]["name"], expected[i].name);
        EXPECT_EQ(devices[i]["isAdoptionProtocol"], expected[i].adoption);
        // An error saying that the channel is closed counts as disconnected, so the sixth
        // peripheral stays in the list. Other errors of that check, as in the test before, end the
        // call.
        EXPECT_EQ(devices[i]["connectionState"], expected[i].state);
        EXPECT_EQ(devices[i]["characteristicCount"], 0);
        EXPECT_EQ(devices[i]["commandCharacteristicReady"], false);
    }
    EXPECT_EQ(devices[0]["lastSeenRssi"], -40);
    // A signal strength that was never reported is null and not zero.
    EXPECT_EQ(devices[1]["lastSeenRssi"], nullptr);
}

TEST(Inspection, CandidateTestTakesServicesBeforeTheName) {
    const ble::Uuid management = *ble::Uuid::parse(kManagementUuid);
    ble::PeripheralProperties advertised;
    advertised.services = {gatt::kLegacyService};
    // The data is stored under the management UUID while the call below passes the legacy one, so
    // service data for the management service is enough by itself.
    ble::PeripheralProperties with_data;
    with_data.service_data[management] = {1};
    const ble::PeripheralProperties bare;
    // The three calls up to the one with the true flag have no name, so each leaves a single
    // reason for the match; the bare call after them shows that without any reason there is none.
    EXPECT_TRUE(is_qorvi_candidate(advertised, std::nullopt, gatt::kLegacyService, false));
    EXPECT_TRUE(is_qorvi_candidate(with_data, std::nullopt, gatt::kLegacyService, false));
    EXPECT_TRUE(is_qorvi_candidate(bare, std::nullopt, gatt::kLegacyService, true));
    EXPECT_FALSE(is_qorvi_candidate(bare, std::nullopt, gatt::kLegacyService, false));
    // The name may hold the word anywhere and in any case, but its letters must stand together:
    // "Q-orvi" does not match.
    EXPECT_TRUE(is_qorvi_candidate(bare, std::string("my qOrVi"), gatt::kLegacyService, false));
    EXPECT_FALSE(is_qorvi_candidate(bare, std::string("Q-orvi"), gatt::kLegacyService, false));
}

// The names arrive as A, B, A, C, D, E, F, G. The second A is skipped, E is the fifth distinct
// name, and F is already beyond the limit. The count of 8 still includes each peripheral, also the
// one without properties.
TEST(Inspection, SampleNamesAreTheFirstFiveDistinct) {
    Backend backend(BackendOptions{.fleet = fleet(R"({"peripherals":[
        {"id":"AA:BB:CC:00:00:01","name":"A"},{"id":"AA:BB:CC:00:00:02","name":"B"},
        {"id":"AA:BB:CC:00:00:03","name":"A"},{"id":"AA:BB:CC:00:00:04","name":"C"},
        {"id":"AA:BB:CC:00:00:05","name":"D"},{"id":"AA:BB:CC:00:00:06","name":"E"},
        {"id":"AA:BB:CC:00:00:07","name":"F"},
        {"id":"AA:BB:CC:00:00:08","name":"G","faults":{"properties":{"absent":true}}}]})")});
    EXPECT_EQ(ok(backend.call("start_ble_scan"))["lastEvent"],
              "Scan request 1 started on the system BLE adapter. Scanning: 8 BLE peripheral(s) seen, 0 Qorvi "
              "candidate(s). No Qorvi candidates identified yet. Sample names: A, B, C, D, E.");
}

// Reads the file anew on each call, so checks before and after a command see its contents at that
// moment. A file that cannot be opened gives an empty text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UnmanageCommand, DisconnectsTheLinkedPeripheralAndForgetsTheDevice) {
    // The test keeps its own handle on the radio, because the device logs read at the end show
    // what the backend did to the peripherals.
    auto radio = fleet(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","connected":true},
        {"id":"AA:BB:CC:00:00:02","name":"Qorvi Spare"}]})");
    Backend backend(BackendOptions{.fleet = radio});
    auto service = service_of(backend);
    // Adopting the device through the service also writes it to the file, which gives the later
    // check something to see removed.
    service->register_adopted_device("AA:BB:CC:00:00:01", std::string("Qorvi Lab"));
    const auto file = backend.data_dir() / "managed-ble-devices.json";
    ASSERT_THAT(file_text(file), ::testing::HasSubstr("AA:BB:CC:00:00:01"));
    // The scan brings the linked peripheral into the device list as connected, so there is a link
    // to be cut.
    Value scanned = ok(backend.call("start_ble_scan"));
    ASSERT_EQ(scanned["discoveredDevices"][0]["connectionState"], "connected");
    // The session is added by hand to show that unmanaging drops it along with the managed entry.
    service->add_v1_session("AA:BB:CC:00:00:01");
    const std::size_t sent = backend.events().events().size();

    // A call without the device id is rejected and sends no event, so the count taken above still
    // holds.
    EXPECT_TRUE(backend.call("unmanage_ble_device", Value::object()).err.has_value());
    EXPECT_EQ(backend.events().events().size(), sent);

    Value answer =
        ok(backend.call("unmanage_ble_device", core::parse_json(R"({"deviceId":"AA:BB:CC:00:00:01"})").value()));
    EXPECT_EQ(answer["lastEvent"], "Device Qorvi Lab has been removed from managed devices.");
    // The device is no longer managed but stays in the list, offered for adoption again.
    EXPECT_EQ(answer["discoveredDevices"][0]["status"], "adopt");
    EXPECT_EQ(answer["discoveredDevices"][0]["connectionState"], "disconnected");
    EXPECT_THAT(radio.device(0).log(), ::testing::Contains(sim::disconnect()));
    // The second peripheral must not be touched: only the device named in the call is
    // disconnected.
    EXPECT_THAT(radio.device(1).log(), ::testing::Not(::testing::Contains(sim::disconnect())));
    EXPECT_THAT(file_text(file), ::testing::Not(::testing::HasSubstr("AA:BB:CC:00:00:01")));
    EXPECT_FALSE(service->has_v1_session("AA:BB:CC:00:00:01"));
    auto events = backend.events().payloads("ble://snapshot");
    // The earlier count covers all events and this one only snapshots. They can be compared
    // because nothing but snapshots had been sent until then.
    ASSERT_EQ(events.size(), sent + 1);
    EXPECT_EQ(events.back(), answer);

    // Without an adapter the device still leaves the managed set.
    Backend offline;
    // This device was adopted without a name, so the text falls back to its id.
    service_of(offline)->register_adopted_device("AA:BB:CC:00:00:09", std::nullopt);
    Value gone =
        ok(offline.call("unmanage_ble_device", core::parse_json(R"({"deviceId":"AA:BB:CC:00:00:09"})").value()));
    EXPECT_EQ(gone["lastEvent"], "Device AA:BB:CC:00:00:09 has been removed from managed devices.");
    EXPECT_FALSE(service_of(offline)->has_managed_devices());
}

}  // namespace
}  // namespace qorvi::device_service
