// The BlueZ central against python3-dbusmock's bluez5 template on a private
// bus: an independent model of BlueZ's adapter and device objects, with the
// GATT objects added by the fixture.

#include "platform/ble/bluez/central.hpp"
#include "ble/ble_support.hpp"
#include "platform/ble/deadline.hpp"
#include "sim/bluez/private_bus.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qorvi::testing {
namespace {

using ble::Uuid;
using ::testing::ElementsAre;

constexpr const char* kMgmt = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
constexpr const char* kInfo = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01";
constexpr const char* kCommand = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";
constexpr const char* kEvent = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05";
// Bluetooth's 16-bit UUID 0x2902 written out in full over the standard base UUID.
constexpr const char* kClientConfig = "00002902-0000-1000-8000-00805f9b34fb";

// Dereferences the parse result unchecked, so it takes only literals known to parse; the
// deliberately bad UUIDs below are passed as raw strings instead.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

using qorvi::testing::eventually;

// Builds an a{sv} from the members. The builder takes over each floating value, and the result is
// floating too, so the call it is passed to consumes it. Naming the type up front lets an empty
// list give a valid empty dictionary.
GVariant* dict(std::initializer_list<std::pair<const char*, GVariant*>> members) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : members) g_variant_builder_add(&b, "{sv}", k, v);
    return g_variant_builder_end(&b);
}

// GLib copies the elements into the new array value, so the local vector may end with this
// function. An empty list gives an empty byte array.
GVariant* bytes(std::initializer_list<std::uint8_t> b) {
    const std::vector<std::uint8_t> v(b);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.data(), v.size(), 1);
}

// FALSE leaves out type annotations at the outermost level, but GLib still annotates what sits
// inside a variant. That is why the expected strings below contain `@as []` and `byte 0x01`.
std::string print(const Variant& v) {
    gchar* text = g_variant_print(v.get(), FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

/// A Python statement of the mock that fails a call with BlueZ's error.
std::string raise(const char* name, const char* message) {
    // Both arguments land unescaped between single quotes in Python source, so neither may contain
    // a quote or a backslash.
    return fmt::format("raise dbus.exceptions.DBusException('{}', name='{}')", message, name);
}

// A central with the runtime its calls run on. Construct it once DBUS_SYSTEM_BUS_ADDRESS points at
// the bus under test, since system_central() is given no address. Members are destroyed in reverse
// order, so `central` is released before `rt`.
struct Central {
    runtime::Runtime rt{2, 1};
    std::shared_ptr<ble::Central> central = ble::bluez::system_central();

    // A failed call is recorded as a test failure and then yields an empty list, so `at(0)` on the
    // result throws instead of reading past the end.
    std::vector<ble::AdapterHandle> adapters() {
        auto listed = run(rt, central->adapters());
        EXPECT_TRUE(listed) << listed.error();
        return listed.value_or(std::vector<ble::AdapterHandle>{});
    }
    std::vector<ble::PeripheralHandle> peripherals(ble::Adapter& adapter) {
        auto listed = run(rt, adapter.peripherals());
        EXPECT_TRUE(listed) << listed.error();
        return listed.value_or(std::vector<ble::PeripheralHandle>{});
    }
    // An empty optional means the call worked but the device has no properties, as after its
    // removal; a failed call throws from value() instead.
    std::optional<ble::PeripheralProperties> props(ble::Peripheral& p) { return run(rt, p.properties()).value(); }
};

// No reachable bus, no BlueZ on the bus and BlueZ without an adapter must each give an empty list
// and not an error: c.adapters() records a failure if the call itself fails.
TEST(BluezCentral, ListsTheAdaptersInPathOrderAndNoneWithoutBluez) {
    {
        // No bus at that address at all.
        const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ? std::getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qorvi-no-bus", 1);
        Central c;
        EXPECT_TRUE(c.adapters().empty());
        // An address that was unset and one that was set but empty both arrive here as an empty
        // string, and both are put back as unset.
        if (saved.empty())
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    }
    {
        // A bus without bluetoothd.
        PrivateBus bus;
        Central c;
        EXPECT_TRUE(c.adapters().empty());
    }
    // From here the declaration order matters: the bus sets the address that the mock inherits and
    // the central uses, and the central is destroyed before either.
    PrivateBus bus;
    BluezMock mock(bus);
    Central c;
    EXPECT_TRUE(c.adapters().empty());
    // hci1 goes in before hci0, so creation order and path order differ and only sorting by path
    // puts hci0 first.
    mock.add_adapter("hci1");
    EXPECT_EQ(c.adapters().size(), 1u);
    mock.add_adapter("hci0");
    auto two = c.adapters();
    ASSERT_EQ(two.size(), 2u);
    // The first one is hci0: its scan reaches that object.
    ASSERT_TRUE(run(c.rt, two[0]->start_scan({})));
    EXPECT_EQ(mock.calls("/org/bluez/hci0", "StartDiscovery").size(), 1u);
    EXPECT_TRUE(mock.calls("/org/bluez/hci1", "StartDiscovery").empty());
}

TEST(BluezCentral, ScansWithTheFilterAndAbsorbsBluezPerClientDiscoveryAnswers) {
    PrivateBus bus;
    BluezMock mock(bus);
    const std::string hci0 = mock.add_adapter("hci0");
    Central c;
    auto adapter = c.adapters().at(0);

    ASSERT_TRUE(run(c.rt, adapter->start_scan({{uuid(kMgmt)}})));
    auto filters = mock.calls(hci0, "SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 1u);
    // The mock logs each call's arguments as an array of variants, hence the outer brackets and
    // the `<...>` around the one dictionary argument.
    EXPECT_EQ(print(filters[0]), "[<{'UUIDs': <['6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00']>, 'Transport': <'le'>}>]");
    ASSERT_TRUE(run(c.rt, adapter->start_scan({})));
    // A scan without services still sends a filter, with an empty UUID list. The log keeps growing
    // over the test, so this second call is at index 1.
    EXPECT_EQ(print(mock.calls(hci0, "SetDiscoveryFilter").at(1)), "[<{'UUIDs': <@as []>, 'Transport': <'le'>}>]");

    // BlueZ's own answers to a second start and to a stop without a start.
    mock.add_method(hci0, "org.bluez.Adapter1", "StartDiscovery", "", "",
                    raise("org.bluez.Error.InProgress", "Operation already in progress"));
    // Adding a method under a name the object already has replaces it, so the calls from here on
    // get these errors.
    mock.add_method(hci0, "org.bluez.Adapter1", "StopDiscovery", "", "",
                    raise("org.bluez.Error.Failed", "No discovery started"));
    // Both wishes are already fulfilled when BlueZ answers so: discovery is running, or is not.
    // The central therefore reports success.
    EXPECT_EQ(error_of(run(c.rt, adapter->start_scan({}))), "ok");
    EXPECT_EQ(error_of(run(c.rt, adapter->stop_scan())), "ok");

    // Any other failure is the error, in BlueZ's words.
    mock.add_method(hci0, "org.bluez.Adapter1", "StartDiscovery", "", "",
                    raise("org.bluez.Error.NotReady", "Resource Not Ready"));
    // This has the same error name as the absorbed "No discovery started", so the name alone
    // cannot decide; stop_scan has to look at the message as well.
    mock.add_method(hci0, "org.bluez.Adapter1", "StopDiscovery", "", "",
                    raise("org.bluez.Error.Failed", "Operation already in progress"));
    EXPECT_EQ(error_of(run(c.rt, adapter->start_scan({}))), "org.bluez.Error.NotReady: Resource Not Ready");
    EXPECT_EQ(error_of(run(c.rt, adapter->stop_scan())), "org.bluez.Error.Failed: Operation already in progress");
}

TEST(BluezCentral, ListsPeripheralsInTheOrderFirstSeenWithTheirProperties) {
    PrivateBus bus;
    BluezMock mock(bus);
    mock.add_adapter("hci0");
    // The lower-case address checks that ids come out in upper case. This device exists before the
    // central does, while the second one is added afterwards.
    const std::string first = mock.add_device("hci0", "aa:bb:cc:00:00:02", "Qorvi Lab");
    Central c;
    auto adapter = c.adapters().at(0);
    // This address sorts before the first device's, so the order expected below, 02 then 01,
    // cannot come from sorting.
    const std::string second = mock.add_device("hci0", "AA:BB:CC:00:00:01", "Other");

    auto listed = c.peripherals(*adapter);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]->id(), "AA:BB:CC:00:00:02");  // upper case, as the interface prints ids
    EXPECT_EQ(listed[1]->id(), "AA:BB:CC:00:00:01");

    auto props = c.props(*listed[0]);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->local_name, "Qorvi Lab");
    EXPECT_EQ(props->advertisement_name, "Qorvi Lab");
    EXPECT_EQ(props->rssi, -79);  // the template's
    EXPECT_TRUE(props->services.empty());

    // Changes arrive by PropertiesChanged; a name of the wrong type is no name,
    // an unparsable UUID and service data that is no byte array are skipped.
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    // Of the three entries only this one has both a parsable UUID as its key and a byte array as
    // its value, so it alone is expected in service_data.
    g_variant_builder_add(&data, "{sv}", kMgmt, bytes({0x01, 0x02}));
    g_variant_builder_add(&data, "{sv}", "not-a-uuid", bytes({0x03}));
    g_variant_builder_add(&data, "{sv}", kInfo, g_variant_new_string("text"));
    // The null ends the array, because g_variant_new_strv is given -1 as the length.
    const char* uuids[] = {kMgmt, "garbage", nullptr};
    mock.update(first, "org.bluez.Device1",
                dict({{"Name", bytes({0xff, 0xfe})},
                      {"RSSI", g_variant_new_int16(-42)},
                      {"UUIDs", g_variant_new_strv(uuids, -1)}}));
    // The template cannot store a dictionary member; the change is signalled.
    mock.emit_changed(first, "org.bluez.Device1", dict({{"ServiceData", g_variant_builder_end(&data)}}));
    // Signals from one sender arrive in order, so once the service data shows, the earlier update
    // of name, signal strength and UUIDs has been applied too. The checks after this need no
    // waiting of their own.
    ASSERT_TRUE(eventually([&] { return !c.props(*listed[0])->service_data.empty(); }));
    props = c.props(*listed[0]);
    EXPECT_EQ(props->local_name, std::nullopt);
    EXPECT_EQ(props->advertisement_name, std::nullopt);
    EXPECT_THAT(props->services, ElementsAre(uuid(kMgmt)));
    EXPECT_EQ(props->service_data, (std::map<Uuid, core::Bytes>{{uuid(kMgmt), {0x01, 0x02}}}));
    EXPECT_EQ(run(c.rt, listed[0]->read_rssi()).value(), -42);

    // BlueZ drops the signal strength when discovery ends.
    mock.emit_changed(first, "org.bluez.Device1", dict({}), {"RSSI"});
    // The signal carries no new value and names RSSI as invalidated, so the central must drop the
    // stored -42 and not keep it as the last known reading.
    ASSERT_TRUE(eventually([&] { return !c.props(*listed[0])->rssi; }));
    EXPECT_EQ(error_of(run(c.rt, listed[0]->read_rssi())), "no signal strength recorded for the peripheral");

    // A removed device stays listed, without properties.
    mock.remove_device("hci0", second);
    ASSERT_TRUE(eventually([&] { return !c.props(*listed[1]); }));
    auto again = c.peripherals(*adapter);
    ASSERT_EQ(again.size(), 2u);
    // The removed device keeps its place in the list, and its handle still equals the one handed
    // out before.
    EXPECT_EQ(again[1], listed[1]);
}

/// An adapter with one device carrying the management service: DeviceInfo
/// (read), Command (write both ways, notify, with its configuration
/// descriptor), Event (notify) and a characteristic with flags the central
/// has no bits for.
struct GattFixture {
    // The order of the members is needed: the bus sets the address, the mock inherits it, and the
    // central connects through it. Destruction runs backwards, so the peripheral and the central
    // go while the bus is still up.
    PrivateBus bus;
    BluezMock mock{bus};
    std::string device;
    // Object paths of the four characteristics, for setting their values and reading their call
    // logs.
    std::string info, command, event, odd;
    Central c;
    ble::PeripheralHandle peripheral;

    // The whole GATT tree is in place before the central first lists anything. The handle after
    // each characteristic is left free, as GATT puts the value there: command 0x13, its value
    // 0x14, its descriptor 0x15.
    GattFixture() {
        mock.add_adapter("hci0");
        device = mock.add_device("hci0", "AA:BB:CC:00:00:01", "Qorvi Lab");
        const std::string service = mock.add_service(device, 0x10, kMgmt);
        info = mock.add_characteristic(service, 0x11, kInfo, {"read"});
        command = mock.add_characteristic(service, 0x13, kCommand, {"write", "write-without-response", "notify"});
        mock.add_descriptor(command, 0x15, kClientConfig);
        event = mock.add_characteristic(service, 0x16, kEvent, {"notify", "indicate"});
        odd = mock.add_characteristic(service, 0x18, "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07",
                                      {"read", "encrypt-read", "reliable-write", "frobnicate"});
        auto adapter = c.adapters().at(0);
        peripheral = c.peripherals(*adapter).at(0);
    }

    // The mock's Connect does not resolve the services, so link_up has to come between the two
    // calls; without it discover_services would keep run() waiting. A failing ASSERT leaves this
    // function only, not the test that called it.
    void connect_and_discover() {
        ASSERT_EQ(error_of(run(c.rt, peripheral->connect())), "ok");
        mock.link_up(device);
        ASSERT_EQ(error_of(run(c.rt, peripheral->discover_services())), "ok");
    }
    ble::Characteristic chr(const char* u) { return characteristic(*peripheral, uuid(u)); }
};

TEST(BluezCentral, ConnectsDiscoversReadsAndWrites) {
    GattFixture f;
    EXPECT_FALSE(run(f.c.rt, f.peripheral->is_connected()).value());
    EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->discover_services())), "the peripheral is not connected");

    ASSERT_EQ(error_of(run(f.c.rt, f.peripheral->connect())), "ok");
    // The connected state follows a signal from the mock's process, so it may lag behind the
    // answer to Connect.
    ASSERT_TRUE(eventually([&] { return run(f.c.rt, f.peripheral->is_connected()).value(); }));
    // Discovery waits for BlueZ to resolve the services.
    auto discovered = start(f.c.rt, f.peripheral->discover_services());
    // Started without blocking, because this thread must still send link_up. That no result
    // arrives within 100 ms shows that discovery waits, where an early return or an error would
    // have finished it.
    EXPECT_EQ(discovered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    f.mock.link_up(f.device);
    ASSERT_EQ(error_of(discovered.get()), "ok");

    using namespace ble::property;
    const auto services = f.peripheral->services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid, uuid(kMgmt));
    const auto chars = f.peripheral->characteristics();
    ASSERT_EQ(chars.size(), 4u);
    // Expected in the order of their handles, 0x11, 0x13, 0x16 and 0x18, which is also the order
    // the fixture added them in.
    EXPECT_EQ(chars[0], (ble::Characteristic{uuid(kInfo), uuid(kMgmt), kRead, {}}));
    EXPECT_EQ(chars[1], (ble::Characteristic{uuid(kCommand),
                                             uuid(kMgmt),
                                             kWrite | kWriteWithoutResponse | kNotify,
                                             {ble::Descriptor{uuid(kClientConfig)}}}));
    EXPECT_EQ(chars[2].properties, kNotify | kIndicate);
    EXPECT_EQ(chars[3].properties, kRead);  // the unknown flags are ignored

    f.mock.update(f.info, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0xa1, 0x03})}}));
    // The mock's ReadValue returns the stored Value property, so the update above decides the
    // answer.
    EXPECT_EQ(run(f.c.rt, f.peripheral->read(f.chr(kInfo))).value(), (core::Bytes{0xa1, 0x03}));
    EXPECT_EQ(print(f.mock.calls(f.info, "ReadValue").at(0)), "[<@a{sv} {}>]");

    const core::Bytes frame{0x01, 0x02};
    ASSERT_TRUE(run(f.c.rt, f.peripheral->write(f.chr(kCommand), frame, ble::WriteType::WithResponse)));
    ASSERT_TRUE(run(f.c.rt, f.peripheral->write(f.chr(kCommand), frame, ble::WriteType::WithoutResponse)));
    auto writes = f.mock.calls(f.command, "WriteValue");
    ASSERT_EQ(writes.size(), 2u);
    // The write type travels in the options dictionary: WithResponse becomes 'request' and
    // WithoutResponse becomes 'command'.
    EXPECT_EQ(print(writes[0]), "[<[byte 0x01, 0x02]>, <{'type': <'request'>}>]");
    EXPECT_EQ(print(writes[1]), "[<[byte 0x01, 0x02]>, <{'type': <'command'>}>]");

    // A characteristic discovery did not find is refused without a call.
    const ble::Characteristic unknown{uuid(kEvent), uuid(kInfo), kRead, {}};
    // kEvent was discovered, but under kMgmt and not kInfo, so the lookup has to match the service
    // as well as the characteristic.
    EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->read(unknown))),
              fmt::format("characteristic {} of service {} has not been discovered", kEvent, kInfo));
}

TEST(BluezCentral, RefusesAnOversizedValueAndPassesAnEmptyOne) {
    GattFixture f;
    f.connect_and_discover();
    // The fixture's characteristics start with an empty Value; zero bytes is a valid answer and
    // not a failure.
    EXPECT_EQ(run(f.c.rt, f.peripheral->read(f.chr(kInfo))).value(), core::Bytes{});
    // 512 bytes is the longest attribute value Bluetooth allows, so 513 is the smallest size that
    // must be refused.
    const std::vector<std::uint8_t> big(513, 0x55);
    f.mock.update(f.info, "org.bluez.GattCharacteristic1",
                  dict({{"Value", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, big.data(), big.size(), 1)}}));
    EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->read(f.chr(kInfo)))),
              fmt::format("characteristic {} answered 513 bytes, more than 512", kInfo));
}

TEST(BluezCentral, FansNotificationsOutToEveryStreamUntilTheLinkEnds) {
    enum class End { Disconnect, LinkDropped, DeviceRemoved };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"our disconnect", End::Disconnect},
                 {"link dropped", End::LinkDropped},
                 {"device object removed", End::DeviceRemoved}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each way of ending the link uses it up, so every case gets a bus, mock and central of
        // its own.
        GattFixture f;
        f.connect_and_discover();
        ASSERT_TRUE(run(f.c.rt, f.peripheral->subscribe(f.chr(kCommand))));
        ASSERT_TRUE(run(f.c.rt, f.peripheral->subscribe(f.chr(kEvent))));
        // Both streams are opened before the first value changes, so both must deliver the
        // complete sequence.
        auto one = run(f.c.rt, f.peripheral->notifications());
        auto two = run(f.c.rt, f.peripheral->notifications());
        ASSERT_TRUE(one && two);

        f.mock.update(f.command, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0x10})}}));
        // Sits between two expected values on purpose: if it were passed on, the second next()
        // would return 0x99 and not the event's bytes.
        f.mock.update(f.info, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0x99})}}));  // not subscribed
        f.mock.update(f.event, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0x20, 0x21})}}));
        // An empty value is still a notification and must not be taken for the end of the stream,
        // which is nullopt.
        f.mock.update(f.command, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({})}}));
        const std::vector<ble::Notification> want{
            {uuid(kCommand), {0x10}}, {uuid(kEvent), {0x20, 0x21}}, {uuid(kCommand), {}}};
        // The first stream is drained completely before the second is touched, so each needs a
        // queue of its own.
        for (auto* stream : {&*one, &*two}) {
            for (const auto& n : want) EXPECT_EQ(run(f.c.rt, stream->next()), n);
        }

        switch (k.end) {
            case End::Disconnect:
                ASSERT_TRUE(run(f.c.rt, f.peripheral->disconnect()));
                break;
            case End::LinkDropped:
                f.mock.update(f.device, "org.bluez.Device1", dict({{"Connected", g_variant_new_boolean(FALSE)}}));
                break;
            case End::DeviceRemoved:
                f.mock.remove_device("hci0", f.device);
                break;
        }
        // next() waits until the stream ends, so the two cases that reach the central as signals
        // need no polling.
        EXPECT_EQ(run(f.c.rt, one->next()), std::nullopt);
        EXPECT_EQ(run(f.c.rt, two->next()), std::nullopt);
        // Checked without waiting: the link must already count as down by the time the streams
        // have ended.
        EXPECT_FALSE(run(f.c.rt, f.peripheral->is_connected()).value());
        EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->notifications())), "the peripheral is not connected");
    }
}

TEST(BluezCentral, ReportsBluezErrorsInItsOwnWords) {
    GattFixture f;
    f.mock.add_method(f.device, "org.bluez.Device1", "Connect", "", "",
                      raise("org.bluez.Error.Failed", "Operation already in progress"));
    EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->connect())), "org.bluez.Error.Failed: Operation already in progress");
    // A disconnect without a link is no error.
    EXPECT_EQ(error_of(run(f.c.rt, f.peripheral->disconnect())), "ok");
    // A device that disappears mid-call: the object is gone.
    f.mock.remove_device("hci0", f.device);
    // Waits until the central has noticed the removal, so that the connect below is made with the
    // object known to be gone.
    ASSERT_TRUE(eventually([&] { return !run(f.c.rt, f.peripheral->properties()).value(); }));
    // Only the error name is fixed; the text after it is worded by the D-Bus library.
    EXPECT_THAT(error_of(run(f.c.rt, f.peripheral->connect())),
                ::testing::StartsWith("org.freedesktop.DBus.Error.UnknownMethod: "));
}

TEST(BluezCentral, ACancelledCallEndsAtOnceAndItsLateReplyIsDropped) {
    GattFixture f;
    f.connect_and_discover();
    VirtualClock clock;
    f.mock.update(f.info, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0x01})}}));
    // The mock answers this read late, and marks when it has the call.
    TempDir dir;
    const auto mark = dir / "read-arrived";
    // The replacement creates the mark file, sleeps half a second and then returns the stored
    // value. The reply therefore comes at least 500 ms after the mark appears.
    f.mock.add_method(f.info, "org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", "ay",
                      fmt::format("open('{}', 'w').close()\ntime.sleep(0.5)\n"
                                  "ret = self.props['org.bluez.GattCharacteristic1']['Value']",
                                  mark.string()));
    const ble::Characteristic info = f.chr(kInfo);  // outlives the read it is passed to
    // The deadline runs on the virtual clock, so it passes when the test advances the clock and
    // not through a slow machine.
    auto bounded = start(f.c.rt, ble::with_deadline(f.peripheral->read(info), core::deadline_after(100)));
    // Without this wait the deadline could pass before the call reached the mock, and there would
    // be no late reply to drop.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
    clock.advance(100);
    // 400 ms is less than the mock's 500 ms sleep, so being ready in time shows that the read
    // ended without its reply.
    EXPECT_EQ(bounded.wait_for(std::chrono::milliseconds(400)), std::future_status::ready);
    EXPECT_FALSE(bounded.get().has_value());  // the deadline passed first

    f.mock.add_method(f.info, "org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", "ay",
                      "ret = self.props['org.bluez.GattCharacteristic1']['Value']");
    f.mock.update(f.info, "org.bluez.GattCharacteristic1", dict({{"Value", bytes({0x02})}}));
    // The abandoned read's reply carries 0x01. Getting 0x02 shows that it was not handed to this
    // later read.
    EXPECT_EQ(run(f.c.rt, f.peripheral->read(f.chr(kInfo))).value(), core::Bytes{0x02});
}

}  // namespace
}  // namespace qorvi::testing
