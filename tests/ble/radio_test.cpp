// The simulated radio through the central interface, as the back end sees it:
// scanning and listing, properties, the link, the rules of the GATT table,
// and the call log.

#include "ble/ble_support.hpp"
#include "support/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::testing {
namespace {

using ble::Uuid;
using ble::WriteType;
using core::Outcome;
using ::testing::Contains;
using ::testing::ElementsAre;

const Uuid kMgmt = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00");
const Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
const Uuid kEvent = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05");
const Uuid kCommand = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04");
const Uuid kDeviceMgmt = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06");
const Uuid kDeviceInfo = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01");

// Uses EXPECT rather than ASSERT because a coroutine may not contain the plain return that ASSERT
// expands to. On failure, or with no adapter, the caller gets null and has to check it.
asio::awaitable<ble::AdapterHandle> only_adapter(std::shared_ptr<ble::Central> central) {
    auto adapters = co_await central->adapters();
    EXPECT_TRUE(adapters && adapters->size() == 1);
    co_return adapters && !adapters->empty() ? adapters->front() : nullptr;
}

/// The ids the adapter lists after a scan with `filter` and then a stop.
asio::awaitable<std::vector<std::string>> scan_and_list(ble::AdapterHandle adapter, ble::ScanFilter filter) {
    // The list is fetched after the scan has stopped, so it shows what the adapter remembers and
    // not what a running scan delivers.
    EXPECT_TRUE(co_await adapter->start_scan(filter));
    EXPECT_TRUE(co_await adapter->stop_scan());
    std::vector<std::string> ids;
    auto listed = co_await adapter->peripherals();
    EXPECT_TRUE(listed);
    if (listed)
        for (const auto& p : *listed) ids.push_back(p->id());
    co_return ids;
}

asio::awaitable<std::vector<std::string>> listed_ids(ble::AdapterHandle adapter) {
    std::vector<std::string> ids;
    auto listed = co_await adapter->peripherals();
    if (listed)
        for (const auto& p : *listed) ids.push_back(p->id());
    co_return ids;
}

TEST(SimRadio, AScanListsWhatItsFilterSawInFleetOrderAndNothingLeavesTheList) {
    runtime::Runtime rt(2, 1);
    // The first and third device advertise kMgmt, the third as its second entry, and the middle
    // one advertises nothing. A filter for kMgmt must therefore find two, and must look at the
    // whole list of a device.
    auto fleet = fleet_of(R"({"peripherals":[
        {"id":"AA:00:00:00:00:01","advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"]},
        {"id":"AA:00:00:00:00:02"},
        {"id":"AA:00:00:00:00:03","advertises":["12345678-1234-1234-1234-123456789abc","6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"]}]})");
    auto adapter = run(rt, only_adapter(fleet.central()));
    ASSERT_TRUE(adapter);

    EXPECT_THAT(run(rt, listed_ids(adapter)), ::testing::IsEmpty()) << "nothing before a scan has seen it";
    EXPECT_THAT(run(rt, scan_and_list(adapter, ble::ScanFilter{{kMgmt}})),
                ElementsAre("AA:00:00:00:00:01", "AA:00:00:00:00:03"));
    EXPECT_THAT(run(rt, scan_and_list(adapter, ble::ScanFilter{})),
                ElementsAre("AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:03"))
        << "an empty filter reports every advertisement; the list keeps fleet order";
    // No device advertises kAuth, so this scan matches none; the three come from the earlier
    // scans.
    EXPECT_THAT(run(rt, scan_and_list(adapter, ble::ScanFilter{{kAuth}})), ::testing::SizeIs(3))
        << "seen once, listed for good";

    // The whole log in order: finding the adapter, one listing without a scan, then start, stop
    // and listing for each of three filters, eleven calls in all. A further call anywhere in the
    // helpers would break this match.
    EXPECT_THAT(fleet.radio().log(),
                ElementsAre(sim::adapters(), sim::call(sim::Op::Peripherals), sim::start_scan({{kMgmt}}),
                            sim::stop_scan(), sim::call(sim::Op::Peripherals), sim::start_scan({}), sim::stop_scan(),
                            sim::call(sim::Op::Peripherals), sim::start_scan({{kAuth}}), sim::stop_scan(),
                            sim::call(sim::Op::Peripherals)));
}

// 99 marks a failed call, so that an error is not taken for a radio without adapters.
asio::awaitable<std::size_t> adapter_count(std::shared_ptr<ble::Central> central) {
    auto adapters = co_await central->adapters();
    co_return adapters ? adapters->size() : 99;
}

TEST(SimRadio, TheFleetIsTheBackendsRadioAndWithoutOneThereIsNoAdapter) {
    const struct {
        const char* name;
        std::optional<std::string> fleet;
        std::size_t adapters;
    } cases[] = {
        {"no fleet", std::nullopt, 0},
        {"a fleet", R"({"peripherals":[]})", 1},
        {"a fleet without adapter", R"({"adapter":false,"peripherals":[{"id":"AA:00:00:00:00:01"}]})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackendOptions options;
        // The option stays unset in the first case, which is how a back end without a fleet is
        // made. A fleet with no peripherals still has its adapter, and one with adapter false has
        // none even though it names a device.
        if (c.fleet) options.fleet = fleet_of(*c.fleet);
        Backend backend(options);
        EXPECT_EQ(run(backend.runtime(), adapter_count(backend.services().central)), c.adapters);
    }
}

// Holds whole outcomes instead of values, since the test tells a failed call from a call that
// succeeds with nothing.
struct Seen {
    Outcome<std::optional<ble::PeripheralProperties>> properties;
    Outcome<std::int16_t> rssi;
};

asio::awaitable<Seen> look_at(ble::PeripheralHandle p) {
    auto properties = co_await p->properties();
    auto rssi = co_await p->read_rssi();
    co_return Seen{std::move(properties), std::move(rssi)};
}

// Three kinds of absence are kept apart. The second device has properties with each field at its
// default, and its signal strength is an error. For the third the call succeeds but the optional
// inside is empty, because its faults say absent.
TEST(SimRadio, PropertiesTheDeviceNeverSentAreAbsentNotEmpty) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[
        {"id":"AA:BB:CC:DD:EE:01","name":"Qorvi Lab","advertisementName":"QL","rssi":-67,
         "advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"],"serviceData":{"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00":"0102"}},
        {"id":"AA:BB:CC:DD:EE:02"},
        {"id":"AA:BB:CC:DD:EE:03","faults":{"properties":{"absent":true}}}]})");

    auto full = run(rt, look_at(fleet.device(0).peripheral));
    ASSERT_TRUE(full.properties && *full.properties);
    // Refers into full, which has to live as long as p is used.
    const auto& p = **full.properties;
    EXPECT_EQ(p.local_name, "Qorvi Lab");
    EXPECT_EQ(p.advertisement_name, "QL");
    EXPECT_EQ(p.rssi, -67);
    EXPECT_THAT(p.services, ElementsAre(kMgmt));
    EXPECT_EQ(p.service_data.at(kMgmt), (core::Bytes{1, 2}));
    EXPECT_EQ(full.rssi, -67);

    auto bare = run(rt, look_at(fleet.device(1).peripheral));
    ASSERT_TRUE(bare.properties && *bare.properties);
    EXPECT_EQ(**bare.properties, ble::PeripheralProperties{});
    EXPECT_EQ(error_of(bare.rssi), ble::sim::kNoRssi);

    auto none = run(rt, look_at(fleet.device(2).peripheral));
    ASSERT_TRUE(none.properties);
    EXPECT_FALSE(*none.properties) << "the library holds no properties for it";
}

// The two flags start at the opposite of what the test wants, so a run that does not reach them
// fails.
struct LinkRun {
    std::string discover_before, stream_before, write_before;
    bool connected_after_connect = false, connected_after_disconnect = true;
    std::vector<Uuid> characteristics;
};

// Tries three calls with no link, then runs one full round: connect, discover, subscribe, write,
// disconnect. The order matters to the test, which compares the log with it call for call.
asio::awaitable<LinkRun> link_round(ble::PeripheralHandle p) {
    LinkRun out;
    // Built by hand, because before a discovery characteristic() has nothing to find. The error
    // wanted from the write is that of the missing link.
    const ble::Characteristic auth{kAuth, kMgmt, 0x18, {}};
    out.discover_before = error_of(co_await p->discover_services());
    out.stream_before = error_of(co_await p->notifications());
    const core::Bytes frame{1, 2};
    out.write_before = error_of(co_await p->write(auth, frame, WriteType::WithResponse));
    EXPECT_TRUE(co_await p->connect());
    // An error is read here as not connected and after the disconnect as connected, each time the
    // answer that fails the test.
    out.connected_after_connect = (co_await p->is_connected()).value_or(false);
    EXPECT_TRUE(co_await p->discover_services());
    for (const auto& c : p->characteristics()) out.characteristics.push_back(c.uuid);
    // Subscribed before the write, so that the controller's answer goes out as a notification and
    // shows in the log.
    EXPECT_TRUE(co_await p->subscribe(characteristic(*p, kAuth)));
    EXPECT_TRUE(co_await p->write(characteristic(*p, kAuth), frame, WriteType::WithResponse));
    EXPECT_TRUE(co_await p->disconnect());
    out.connected_after_disconnect = (co_await p->is_connected()).value_or(true);
    co_return out;
}

TEST(SimRadio, TheLinkComesFirstAndTheLogRecordsEveryCall) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1"}]})");
    auto r = run(rt, link_round(fleet.device(0).peripheral));

    EXPECT_EQ(r.discover_before, ble::sim::kNotConnected);
    EXPECT_EQ(r.stream_before, ble::sim::kNotConnected);
    EXPECT_EQ(r.write_before, ble::sim::kNotConnected);
    EXPECT_TRUE(r.connected_after_connect);
    EXPECT_FALSE(r.connected_after_disconnect);
    EXPECT_THAT(r.characteristics, ElementsAre(kDeviceInfo, ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03"), kCommand,
                                               kEvent, kDeviceMgmt, ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07"),
                                               kAuth, ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a")))
        << "ascending by UUID";
    const core::Bytes frame{1, 2};
    // Refused calls are logged like the others: the first three entries are the ones made without
    // a link. The first write draws no answer; the second is followed by the controller's
    // notification, which stands in the same log between the calls.
    EXPECT_THAT(
        fleet.device(0).log(),
        ElementsAre(sim::discover_services(), sim::open_notifications(),
                    sim::write(kAuth, frame, WriteType::WithResponse), sim::connect(), sim::call(sim::Op::IsConnected),
                    sim::discover_services(), sim::subscribe(kAuth), sim::write(kAuth, frame, WriteType::WithResponse),
                    sim::notify(kAuth, core::Bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0x12}),  // ChannelRequired
                    sim::disconnect(), sim::call(sim::Op::IsConnected)));
}

/// Whether the peripheral is linked, then the outcome of a connect ("ok" or its error).
asio::awaitable<std::pair<bool, std::string>> linked_then_connect(ble::PeripheralHandle p) {
    // Taken before the connect, which would change the answer. A failed query counts as not
    // linked.
    auto linked = co_await p->is_connected();
    co_return std::pair{linked && *linked, error_of(co_await p->connect())};
}

TEST(SimRadio, ADeviceOutOfRangeLosesItsLinkAndTakesNoConnectUntilItIsBack) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:02","layout":"v1","connected":true}]})");
    auto& device = *fleet.device(0).peripheral;

    // The device starts linked, so the false that follows shows that leaving the range cut the
    // link.
    device.set_in_range(false);
    EXPECT_EQ(run(rt, linked_then_connect(fleet.device(0).peripheral)),
              std::pair(false, std::string(ble::sim::kOutOfRange)));
    EXPECT_EQ(run(rt, linked_then_connect(fleet.device(0).peripheral)),
              std::pair(false, std::string(ble::sim::kOutOfRange)))
        << "it stays away until it is brought back";
    device.set_in_range(true);
    // Back in range the device is still unlinked; the link returns with the connect, not with the
    // range.
    EXPECT_EQ(run(rt, linked_then_connect(fleet.device(0).peripheral)), std::pair(false, std::string("ok")));
    EXPECT_TRUE(device.linked());
    EXPECT_THAT(device.log(), Contains(sim::note("the device went out of range")));
    EXPECT_THAT(device.log(), Contains(sim::note("the device came into range")));
}

asio::awaitable<std::vector<std::string>> misuse(ble::PeripheralHandle p) {
    // Connects and discovers first, so that the refusals below come from the characteristic and
    // not from a missing link or discovery.
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    const core::Bytes value{0x01, 0x01};
    std::vector<std::string> out;
    out.push_back(error_of(co_await p->write(characteristic(*p, kAuth), value, WriteType::WithoutResponse)));
    out.push_back(error_of(co_await p->write(characteristic(*p, kCommand), value, WriteType::WithoutResponse)));
    out.push_back(error_of(co_await p->read(characteristic(*p, kAuth))));
    out.push_back(error_of(co_await p->subscribe(characteristic(*p, kDeviceMgmt))));
    // Pairs a known characteristic UUID with a service it does not belong to, which shows that the
    // lookup goes by both.
    const ble::Characteristic elsewhere{kAuth, ble::uuid("12345678-1234-1234-1234-123456789abc"), 0x18, {}};
    out.push_back(error_of(co_await p->subscribe(elsewhere)));
    co_return out;
}

// The texts stand in the order of the calls in misuse. The second is ok: kCommand takes the same
// kind of write that kAuth refuses.
TEST(SimRadio, ACharacteristicTakesOnlyWhatItsPropertiesPermit) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1"}]})");
    EXPECT_THAT(
        run(rt, misuse(fleet.device(0).peripheral)),
        ElementsAre("characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 does not permit writes without response", "ok",
                    "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 does not permit reads",
                    "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06 supports neither notifications nor "
                    "indications",
                    "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 of service "
                    "12345678-1234-1234-1234-123456789abc has not been discovered"));
}

}  // namespace
}  // namespace qorvi::testing
