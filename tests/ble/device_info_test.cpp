// The identity record the simulated controller publishes in DeviceInfo.

#include "secure_channel/device_info.hpp"
#include "ble/ble_support.hpp"

#include <gtest/gtest.h>

namespace qorvi::testing {
namespace {

const ble::Uuid kDeviceInfo = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01");

// Connects and discovers before reading, since characteristic() looks through the peripheral's
// last discovery. Those two steps are expected to succeed; the outcome of the read goes back to
// the caller.
asio::awaitable<core::Outcome<core::Bytes>> read_device_info(ble::PeripheralHandle p) {
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    co_return co_await p->read(characteristic(*p, kDeviceInfo));
}

TEST(SimulatedController, PublishesItsDeviceInfoAsCbor) {
    // device_info is spliced into the peripheral's JSON after the layout, so a non-empty one
    // begins with its own comma. In the long record a7 opens a map of seven pairs, 65 a text of
    // five bytes, and 300 takes 19 and the two bytes 012c because it does not fit in one byte.
    const struct {
        const char* name;
        const char* device_info;
        const char* want_hex;
    } cases[] = {
        {"none", "", ""},
        {"members in written order, each item in its shortest form",
         R"(,"deviceInfo":{"model":"x","serial":"S1","auth_model":3,"prov_id":{"bytes":"000aff"},"caps":-1,
            "hw_rev":300,"x":[null,1.5,true]})",
         "a7"
         "656d6f64656c"
         "6178"  // "model": "x"
         "6673657269616c"
         "625331"  // "serial": "S1"
         "6a617574685f6d6f64656c"
         "03"  // "auth_model": 3
         "6770726f765f6964"
         "43000aff"  // "prov_id": h'000aff'
         "6463617073"
         "20"  // "caps": -1
         "6668775f726576"
         "19012c"  // "hw_rev": 300
         "6178"
         "83"
         "f6"
         "fb3ff8000000000000"
         "f5"},  // "x": [null, 1.5, true]
        {"raw bytes as given", R"(,"deviceInfoHex":"a1617801ff")", "a1617801ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt(2, 1);
        auto fleet =
            fleet_of(std::string(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1")") + c.device_info + "}]}");
        auto value = run(rt, read_device_info(fleet.device(0).peripheral));
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(core::hex(*value), c.want_hex);
    }
}

TEST(SimulatedController, ItsDeviceInfoReadsBackAsTheRecordItDescribes) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"both",
        "deviceInfo":{"model":"QV-4","serial":"S1","auth_model":3,"prov_id":{"bytes":"000aff"},"caps":-1}}]})");
    auto value = run(rt, read_device_info(fleet.device(0).peripheral));
    ASSERT_TRUE(value) << value.error();
    auto info = secure_channel::parse_device_info(*value);
    ASSERT_TRUE(info) << info.error();
    // The whole record is compared, so each field not set here must come back with its default
    // value. prov_id goes in as three raw bytes and comes out as their hexadecimal text.
    secure_channel::DeviceInfo want;
    want.model = "QV-4";
    want.serial = "S1";
    want.auth_model = 3;
    want.prov_id = "000aff";
    EXPECT_EQ(*info, want);
}

}  // namespace
}  // namespace qorvi::testing
