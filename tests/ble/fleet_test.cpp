// Fleet files: the defaults of what is left out, and the texts of what cannot
// be read.

#include "ble/ble_support.hpp"
#include "sim/ble/v1_opcodes.hpp"
#include "support/temp_dir.hpp"
#include "v1_transport/requests.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qorvi::testing {
namespace {

// Starts with values that differ from what a bare peripheral must show (no adapter, connected, 99
// services, failed properties), so a field left unfilled fails the test.
struct Defaults {
    std::size_t adapters = 0;
    core::Outcome<std::optional<ble::PeripheralProperties>> properties = core::fail("not run");
    bool connected = true;
    std::size_t services = 99;
    std::string rssi;
};

// Reads properties and link state before it connects, since connecting changes the latter, and
// counts the services after discovery.
asio::awaitable<Defaults> look(std::shared_ptr<ble::Central> central, ble::PeripheralHandle p) {
    Defaults out;
    auto adapters = co_await central->adapters();
    // A failed call turns into 99, a count the test does not expect, instead of passing for zero
    // adapters.
    out.adapters = adapters ? adapters->size() : 99;
    out.properties = co_await p->properties();
    // An error counts as connected, the answer the test refuses.
    out.connected = (co_await p->is_connected()).value_or(true);
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    out.services = p->services().size();
    out.rssi = error_of(co_await p->read_rssi());
    co_return out;
}

TEST(Fleet, APeripheralOfAnIdAloneHasTheDocumentedDefaults) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF"}]})");
    ASSERT_EQ(fleet.size(), 1u);
    auto device = fleet.device("AA:BB:CC:DD:EE:FF");
    ASSERT_TRUE(device.peripheral);
    auto d = run(rt, look(fleet.central(), device.peripheral));
    EXPECT_EQ(d.adapters, 1u) << "a fleet has an adapter unless it says otherwise";
    // Two layers: the call succeeded, and there are properties for the device. Only then can
    // **d.properties be read.
    ASSERT_TRUE(d.properties && *d.properties);
    EXPECT_EQ(**d.properties, ble::PeripheralProperties{}) << "no name, no signal strength, nothing advertised";
    EXPECT_FALSE(d.connected);
    EXPECT_EQ(d.services, 0u) << "layout none";
    // Unlike the properties, a missing signal strength is an error of the read, even over a
    // standing link.
    EXPECT_EQ(d.rssi, ble::sim::kNoRssi);
    EXPECT_TRUE(device.controller->enrolled_keys().empty());
    // An unknown id gives a device with a null peripheral rather than an error.
    EXPECT_FALSE(fleet.device("AA:BB:CC:DD:EE:00").peripheral);
}

// Most texts name the place of the mistake by its path in the JSON, with list positions counted
// from 0. A single fault rule has no position (faults.read.times), one in a list has
// (faults.write[1].reply). Operations are split by owner: startScan is refused under a peripheral,
// and connect under the fleet's own faults. A file key with nothing before its colon is refused
// like one without a colon.
TEST(Fleet, RefusesWhatItCannotRead) {
    // json is a whole fleet text with one mistake in it; want is the complete error text, compared
    // exactly, so rewording a message means changing it here too.
    const struct {
        const char* json;
        const char* want;
    } cases[] = {
        {"[]", "fleet: expected an object, got []"},
        {"{", "fleet: not a JSON text"},
        {R"({"adapter":1})", "adapter: expected true or false, got 1"},
        {R"({"peripheral":[]})", "fleet: unknown member \"peripheral\""},
        {R"({"peripherals":[{}]})", "peripherals[0]: the member \"id\" is required"},
        {R"({"peripherals":[{"id":"aa:bb:cc:dd:ee:ff"}]})",
         "peripherals[0].id: expected six upper-case hexadecimal pairs joined by colons (AA:BB:CC:DD:EE:FF), got "
         "\"aa:bb:cc:dd:ee:ff\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF"},{"id":"AA:BB:CC:DD:EE:FF"}]})",
         "peripherals[1]: the id AA:BB:CC:DD:EE:FF is taken already"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","nmae":"x"}]})", "peripherals[0]: unknown member \"nmae\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","layout":"v2"}]})",
         "peripherals[0].layout: expected \"v1\", \"legacy\", \"both\" or \"none\", got \"v2\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","rssi":40000}]})",
         "peripherals[0].rssi: expected an integer from -32768 to 32767, got 40000"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","advertises":["0b00"]}]})",
         "peripherals[0].advertises[0]: expected a UUID (8-4-4-4-12 hexadecimal digits), got \"0b00\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","enroll":{"result":256}}]})",
         "peripherals[0].enroll.result: expected an integer from 0 to 255, got 256"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","enrolledKeys":["abcd"]}]})",
         "peripherals[0].enrolledKeys[0]: expected 64 hexadecimal digits"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","deviceInfo":{},"deviceInfoHex":"a0"}]})",
         "peripherals[0]: \"deviceInfo\" and \"deviceInfoHex\" exclude each other"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","faults":{"conect":{"hang":true}}}]})",
         "peripherals[0].faults.conect: not an operation of a peripheral"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","faults":{"startScan":{"hang":true}}}]})",
         "peripherals[0].faults.startScan: not an operation of a peripheral"},
        {R"({"faults":{"connect":{"hang":true}}})", "faults.connect: not an operation of the adapter"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","faults":{"connect":{"characteristic":"x"}}}]})",
         "peripherals[0].faults.connect: unknown member \"characteristic\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","faults":{"write":[{},{"reply":"late"}]}}]})",
         "peripherals[0].faults.write[1].reply: expected \"none\" or \"tamper\", got \"late\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","faults":{"read":{"times":0}}}]})",
         "peripherals[0].faults.read.times: expected an integer from 1 to 4294967295, got 0"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","replies":{"GET_WIFI":[]}}]})",
         "peripherals[0].replies.GET_WIFI: expected at least one answer"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","replies":{"GET_WIFI":[{},{"afterMs":-1}]}}]})",
         "peripherals[0].replies.GET_WIFI[1].afterMs: expected an integer from 0 to 9223372036854, got -1"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","after":{"OTA_BEGIN_URL":{"event":10}}}]})",
         "peripherals[0].after.OTA_BEGIN_URL: expected an array, got {\"event\":10}"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","after":{"OTA_BEGIN_URL":[{"payload":"x"}]}}]})",
         "peripherals[0].after.OTA_BEGIN_URL[0]: the member \"event\" is required"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","after":{"NOT_A_COMMAND":[]}}]})",
         "peripherals[0].after.NOT_A_COMMAND: not a v1 command name"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","errorFrom":{"GET_WIFI_STATUS":0}}]})",
         "peripherals[0].errorFrom.GET_WIFI_STATUS: expected an integer from 1 to 4294967295, got 0"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","errorFrom":["GET_WIFI_STATUS"]}]})",
         "peripherals[0].errorFrom: expected an object, got [\"GET_WIFI_STATUS\"]"},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","errorsFrom":{"GET_WIFI_STATUS":2}}]})",
         "peripherals[0]: unknown member \"errorsFrom\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","files":{"/show.json":"{}"}}]})",
         "peripherals[0].files./show.json: the key is not \"storage:path\""},
        {R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:FF","files":{":/show.json":"{}"}}]})",
         "peripherals[0].files.:/show.json: the key is not \"storage:path\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto fleet = sim::Fleet::from_json(c.json);
        // Must stop here on success, as an outcome that holds a fleet has no error to compare.
        ASSERT_FALSE(fleet);
        EXPECT_EQ(fleet.error(), c.want);
    }
}

TEST(Fleet, LoadsFromAFileAndNamesTheFileInItsErrors) {
    TempDir dir;
    const auto good = dir.path() / "fleet.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(good) << R"({"adapter":false,"peripherals":[{"id":"AA:BB:CC:DD:EE:FF"}]})";
    auto fleet = sim::Fleet::load(good);
    ASSERT_TRUE(fleet) << fleet.error();
    // The peripheral is counted although the fleet has no adapter.
    EXPECT_EQ(fleet->size(), 1u);

    const auto bad = dir.path() / "bad.json";
    std::ofstream(bad) << R"({"adapter":"yes"})";
    auto refused = sim::Fleet::load(bad);
    ASSERT_FALSE(refused);
    // A mistake in the content is reported with the file's path in front of the parser's own text;
    // a file that does not exist has a text of its own, below.
    EXPECT_EQ(refused.error(), bad.string() + ": adapter: expected true or false, got \"yes\"");
    EXPECT_EQ(sim::Fleet::load(dir.path() / "none.json").error(),
              "cannot read the fleet file " + (dir.path() / "none.json").string());
}

TEST(Fleet, TheControllersCommandSetIsTheBackEndsOpcodeForOpcode) {
    // Two tables written apart: the firmware's and the sender's. Where they
    // part, a scripted reply would answer a command the sender never sends.
    for (int op = 0; op < 256; ++op) {
        // The loop counts in int because a std::uint8_t would wrap from 255 to 0 and never reach
        // 256.
        const auto opcode = static_cast<std::uint8_t>(op);
        std::optional<std::string_view> sent;
        // sent stays empty for an opcode the sender's table lacks, and the comparison below then
        // demands that the controller lacks it too. A command known to just one of the two sides
        // therefore fails, whichever side it is.
        for (const auto& entry : v1_transport::kV1Opcodes)
            if (entry.opcode == opcode) sent = entry.name;
        EXPECT_EQ(sim::v1_command_of(opcode), sent) << "opcode " << op;
        if (sent) {
            // The way back from name to opcode must agree as well, which would fail if the tables
            // held one name under two opcodes.
            EXPECT_EQ(sim::v1_opcode_of(*sent), opcode) << *sent;
        }
    }
    EXPECT_EQ(sim::v1_opcode_of("get_system"), std::nullopt) << "names are matched exactly";
}

}  // namespace
}  // namespace qorvi::testing
