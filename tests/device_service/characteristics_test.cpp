// The characteristic table and the role lookups, on peripherals of the
// simulated radio with hand-made GATT tables.

#include "device_service/characteristics.hpp"

#include "platform/ble/sim/radio.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

namespace qorvi::device_service {
namespace {

using ble::Characteristic;
using ble::Service;
using ble::Uuid;

// The UUIDs as the controller's documentation writes them.
constexpr Uuid kLegacySvc = ble::uuid("12345678-1234-1234-1234-123456789abc");
constexpr Uuid kCmd = ble::uuid("87654321-4321-4321-4321-cba987654321");
constexpr Uuid kData = ble::uuid("11111111-2222-3333-4444-555555555555");
constexpr Uuid kStatus = ble::uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
constexpr Uuid kMgmtSvc = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00");
constexpr Uuid kV1Session = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03");
constexpr Uuid kV1Command = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04");
constexpr Uuid kV1Event = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05");
// These two differ in their first byte already, 0x00 against 0xff, so kLowSvc comes before
// kHighSvc in an order by bytes. The test of duplicate UUIDs rests on that.
constexpr Uuid kLowSvc = ble::uuid("00000000-0000-0000-0000-000000000001");
constexpr Uuid kHighSvc = ble::uuid("ffffffff-0000-0000-0000-000000000001");

// The default 0x18 joins the GATT property bits for write (0x08) and notify (0x10).
Characteristic ch(Uuid uuid, Uuid service, std::uint8_t properties = 0x18) { return {uuid, service, properties, {}}; }

// Each characteristic carries the UUID of the service that lists it, as the duplicate handling
// tells equal UUIDs apart by it. The cases leave a role out by not naming its UUID in `present`.
Service legacy_service(std::vector<Uuid> present) {
    Service s{kLegacySvc, true, {}};
    for (auto u : present) s.characteristics.push_back(ch(u, kLegacySvc));
    return s;
}
Service v1_service(std::vector<Uuid> present) {
    Service s{kMgmtSvc, true, {}};
    for (auto u : present) s.characteristics.push_back(ch(u, kMgmtSvc));
    return s;
}

/// The peripheral's roles and readiness after a connect and, when `discover`,
/// a service discovery.
struct Inspected {
    ResolvedCharacteristics roles;
    ReadinessFlags flags;
};

// The pointer comes in by value, so the coroutine frame keeps the peripheral alive across the
// suspensions. The checks are EXPECT because ASSERT expands to a plain `return`, which a coroutine
// may not contain; after a failed connect the lookups therefore still run.
asio::awaitable<Inspected> inspect(std::shared_ptr<ble::sim::SimPeripheral> p, bool discover) {
    EXPECT_TRUE(co_await p->connect());
    if (discover) {
        EXPECT_TRUE(co_await p->discover_services());
    }
    auto roles = resolve_characteristics(*p);
    co_return Inspected{roles, readiness_flags(roles, p->services())};
}

// The cases keep the two families apart. Legacy readiness holds with data and status but no
// command, and fails with the command alone, while v1 readiness takes both Command and Event.
// `service_discovered` and the count follow the legacy service: with both families present the
// count is 3 and not 6, and with v1 only it is 0.
TEST(ResolveCharacteristics, RolesReadinessAndProtocolOfEachLayout) {
    const struct {
        const char* name;
        std::vector<Service> gatt;
        bool discover;
        // command, data, status, v1 command, v1 event
        std::array<bool, 5> present;
        bool legacy_ready, v1_ready, service_discovered;
        std::uint64_t count;
    } cases[] = {
        {"services not discovered yet",
         {legacy_service({kCmd, kData, kStatus}), v1_service({kV1Command, kV1Event})},
         false,
         {false, false, false, false, false},
         false,
         false,
         false,
         0},
        {"v1 only",
         {v1_service({kV1Session, kV1Command, kV1Event})},
         true,
         {false, false, false, true, true},
         false,
         true,
         false,
         0},
        {"both families",
         {legacy_service({kCmd, kData, kStatus}), v1_service({kV1Session, kV1Command, kV1Event})},
         true,
         {true, true, true, true, true},
         true,
         true,
         true,
         3},
        {"v1 Command without Event",
         {legacy_service({kData, kStatus}), v1_service({kV1Command})},
         true,
         {false, true, true, true, false},
         true,
         false,
         true,
         2},
        {"v1 Event without Command",
         {v1_service({kV1Event})},
         true,
         {false, false, false, false, true},
         false,
         false,
         false,
         0},
        {"the legacy command alone",
         {legacy_service({kCmd})},
         true,
         {true, false, false, false, false},
         false,
         false,
         true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own runtime. It is declared before the peripheral, so the test's own
        // reference to the peripheral goes first and the runtime after it.
        runtime::Runtime rt(1, 1);
        auto p = std::make_shared<ble::sim::SimPeripheral>(
            ble::sim::PeripheralSpec{.id = "AA:BB:CC:DD:EE:FF", .gatt = c.gatt});
        // `get()` blocks the test thread until the coroutine has ended on the runtime and rethrows
        // whatever it threw, so the checks below see a finished result.
        auto got = asio::co_spawn(rt.executor(), inspect(p, c.discover), asio::use_future).get();
        const auto& r = got.roles;
        // The extra parentheses keep the preprocessor from splitting the array at its commas into
        // several macro arguments.
        EXPECT_EQ((std::array<bool, 5>{r.command.has_value(), r.data.has_value(), r.status.has_value(),
                                       r.v1_command.has_value(), r.v1_event.has_value()}),
                  c.present);
        EXPECT_EQ(r.legacy_ready(), c.legacy_ready);
        EXPECT_EQ(r.v1_ready(), c.v1_ready);

        // Starts from the default flags and sets those the case speaks of. As whole objects are
        // compared, a flag outside the table that differs from its default fails the case too.
        ReadinessFlags want;
        want.command_characteristic_ready = c.present[0];
        want.data_characteristic_ready = c.present[1];
        want.status_characteristic_ready = c.present[2];
        want.v1_command_characteristic_ready = c.present[3];
        want.v1_event_characteristic_ready = c.present[4];
        want.service_discovered = c.service_discovered;
        want.characteristic_count = c.count;
        EXPECT_EQ(got.flags, want);
    }
}

// Order of the input must not matter when a UUID occurs twice: the roles settle on the entry under
// the greater service UUID, the session lookup on the one under the smaller. Both lookups get the
// same list, so the difference lies in them and not in the data.
TEST(ResolveCharacteristics, OfOneUuidUnderTwoServicesTheRolesTakeTheGreaterAndSessionTheSmaller) {
    // Listed greater service first, so that a walk in the given order would
    // pick the other ones.
    const std::vector<Characteristic> set{
        ch(kV1Event, kHighSvc, 0x10),
        ch(kV1Command, kHighSvc, 0x1c),
        ch(kV1Session, kHighSvc, 0x18),
        ch(kV1Event, kLowSvc, 0x10),
        ch(kV1Command, kLowSvc, 0x1c),
        ch(kV1Session, kLowSvc, 0x18),
        ch(kData, kHighSvc),
        ch(kData, kLowSvc),
    };
    auto roles = resolve_characteristics(set);
    // Stops here when a role is empty, since the lines below dereference all three.
    ASSERT_TRUE(roles.v1_command && roles.v1_event && roles.data);
    EXPECT_EQ(roles.v1_command->service_uuid, kHighSvc);
    EXPECT_EQ(roles.v1_event->service_uuid, kHighSvc);
    EXPECT_EQ(roles.data->service_uuid, kHighSvc);
    EXPECT_EQ(roles.v1_command->properties, 0x1c) << "a full copy";

    auto session = find_session_characteristic(set);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->service_uuid, kLowSvc);
    // A list without the Session UUID gives an empty result, even when it holds another
    // characteristic of the same family.
    EXPECT_FALSE(find_session_characteristic({ch(kV1Command, kMgmtSvc)}));
}

// The kind equals the last byte of the UUID, but only for 3 to 7 and 9. Endings 00, 01, 08 and 0a
// give none although the rest of the UUID fits, and 1b04 gives none although it ends in 04, so
// neither the last byte nor the prefix is enough alone.
TEST(CharacteristicTable, KindBytesOfSealedFrames) {
    const struct {
        Uuid characteristic;
        std::optional<std::uint8_t> kind;
    } cases[] = {
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03"), 3},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04"), 4},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05"), 5},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06"), 6},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07"), 7},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09"), 9},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01"), std::nullopt},  // DeviceInfo
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a"), std::nullopt},  // SecureChannel
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"), std::nullopt},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b08"), std::nullopt},
        {ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a1b04"), std::nullopt},  // not of the family
        {kCmd, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.characteristic.text());
        EXPECT_EQ(gatt::sealed_frame_kind(c.characteristic), c.kind);
    }
}

// Bit 0x04 allows a write without response, bit 0x08 a write with one. The two choices part only
// when both are set: for 0x0c the legacy text takes the response and the quick command goes
// without. With neither bit both fall back to WithResponse, and 0xf4 shows that the high bits
// change nothing.
TEST(CharacteristicTable, WriteTypesFollowThePropertyBits) {
    using ble::WriteType;
    const struct {
        std::uint8_t properties;
        WriteType legacy, quick;
    } cases[] = {
        {0x04, WriteType::WithoutResponse, WriteType::WithoutResponse},
        {0x0c, WriteType::WithResponse, WriteType::WithoutResponse},
        {0x08, WriteType::WithResponse, WriteType::WithResponse},
        {0x00, WriteType::WithResponse, WriteType::WithResponse},
        {0xf4, WriteType::WithoutResponse, WriteType::WithoutResponse},
    };
    for (const auto& c : cases) {
        // Cast to int, as a `uint8_t` would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.properties));
        EXPECT_EQ(gatt::legacy_text_write_type(c.properties), c.legacy);
        EXPECT_EQ(gatt::quick_command_write_type(c.properties), c.quick);
    }
}

}  // namespace
}  // namespace qorvi::device_service
