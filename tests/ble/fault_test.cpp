// Fault injection of the simulated radio, as a fleet file describes it.

#include "ble/ble_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qorvi::testing {
namespace {

using namespace std::chrono_literals;
using ble::Uuid;
using ble::WriteType;
using ::testing::ElementsAre;

const Uuid kDeviceInfo = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01");
const Uuid kSession = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03");
const Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
const Uuid kSecureChannel = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a");

// One v1 peripheral in pairing mode whose faults member is the given JSON, inserted unquoted, so
// the text must be a complete value: {} for no faults.
std::string peripheral_with(const std::string& faults) {
    return R"({"peripherals":[{"id":"AA:BB:CC:DD:EE:01","layout":"v1","pairingMode":true,"faults":)" + faults + "}]}";
}

/// Waits (real time, briefly) until the device's log holds `n` calls of `op`.
bool logged(const sim::Device& device, sim::Op op, std::size_t n = 1) {
    return qorvi::testing::eventually([&] { return sim::count_calls(device.log(), op) >= n; });
}

// Three reads over one link, so a rule that counts calls shows on which of them it acts. The first
// two texts are those of connect and discovery.
asio::awaitable<std::vector<std::string>> read_info_three_times(ble::PeripheralHandle p) {
    std::vector<std::string> out;
    out.push_back(error_of(co_await p->connect()));
    out.push_back(error_of(co_await p->discover_services()));
    for (int i = 0; i < 3; ++i) out.push_back(error_of(co_await p->read(characteristic(*p, kDeviceInfo))));
    co_return out;
}

// Sends the same frame to two characteristics in turn, which lets a rule bound to one of them be
// told from a rule for every write.
asio::awaitable<std::vector<std::string>> write_session_then_auth(ble::PeripheralHandle p) {
    std::vector<std::string> out;
    out.push_back(error_of(co_await p->connect()));
    out.push_back(error_of(co_await p->discover_services()));
    const core::Bytes frame{1, 1};
    out.push_back(error_of(co_await p->write(characteristic(*p, kSession), frame, WriteType::WithResponse)));
    out.push_back(error_of(co_await p->write(characteristic(*p, kAuth), frame, WriteType::WithResponse)));
    co_return out;
}

asio::awaitable<std::vector<std::string>> connect_three_times(ble::PeripheralHandle p) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(error_of(co_await p->connect()));
    co_return out;
}

// The wanted lists hold one text per call, in order. With skip 1 and times 1 the first read
// passes, the second fails and the third passes again. Of two connect rules the first takes one
// call and is then used up, so the second rule answers the remaining two.
TEST(Faults, AnErrorTextFailsTheCallsItMatches) {
    using Scenario = asio::awaitable<std::vector<std::string>> (*)(ble::PeripheralHandle);
    const struct {
        const char* name;
        const char* faults;
        Scenario scenario;
        std::vector<std::string> want;
    } cases[] = {
        {"every call",
         R"({"read":{"error":"GATT busy"}})",
         read_info_three_times,
         {"ok", "ok", "GATT busy", "GATT busy", "GATT busy"}},
        {"after one, once",
         R"({"read":{"error":"GATT busy","skip":1,"times":1}})",
         read_info_three_times,
         {"ok", "ok", "ok", "GATT busy", "ok"}},
        {"one characteristic",
         R"({"write":{"characteristic":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09","error":"W"}})",
         write_session_then_auth,
         {"ok", "ok", "ok", "W"}},
        {"the first of two that apply",
         R"({"connect":[{"error":"first","times":1},{"error":"second"}]})",
         connect_three_times,
         {"first", "second", "second"}},
        {"another operation", R"({"subscribe":{"error":"S"}})", write_session_then_auth, {"ok", "ok", "ok", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt(2, 1);
        auto fleet = fleet_of(peripheral_with(c.faults));
        EXPECT_EQ(run(rt, c.scenario(fleet.device(0).peripheral)), c.want);
    }
}

// Brings the link just far enough for op, then performs op and returns its text. The operation
// under test is not run as a preparation, so its first entry in the log is the call the test waits
// for.
asio::awaitable<std::string> connect_and(ble::PeripheralHandle p, sim::Op op) {
    if (op != sim::Op::Connect) {
        EXPECT_TRUE(co_await p->connect());
        if (op != sim::Op::DiscoverServices) {
            EXPECT_TRUE(co_await p->discover_services());
        }
    }
    switch (op) {
        case sim::Op::Connect:
            co_return error_of(co_await p->connect());
        case sim::Op::DiscoverServices:
            co_return error_of(co_await p->discover_services());
        case sim::Op::Write: {
            const core::Bytes frame{1, 1};
            co_return error_of(co_await p->write(characteristic(*p, kAuth), frame, WriteType::WithResponse));
        }
        // The tests pass just the three operations above; another would yield a text none of them
        // expects.
        default:
            co_return "unexpected";
    }
}

// The text depends on what the disconnect interrupts: a hanging connect is cancelled, while a
// discovery or write on a standing link reports the link as lost.
TEST(Faults, AHangEndsOnlyWhenTheLinkGoes) {
    const struct {
        const char* faults;
        sim::Op op;
        std::string_view want;
    } cases[] = {
        {R"({"connect":{"hang":true}})", sim::Op::Connect, ble::sim::kConnectCancelled},
        {R"({"discoverServices":{"hang":true}})", sim::Op::DiscoverServices, ble::sim::kLinkLost},
        {R"({"write":{"hang":true}})", sim::Op::Write, ble::sim::kLinkLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        runtime::Runtime rt(2, 1);
        auto fleet = fleet_of(peripheral_with(c.faults));
        auto device = fleet.device(0);
        auto pending = start(rt, connect_and(device.peripheral, c.op));
        // The hanging call must be in the log before the disconnect, or the disconnect could
        // strike an earlier step of connect_and.
        ASSERT_TRUE(logged(device, c.op));
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        ASSERT_TRUE(run(rt, device.peripheral->disconnect()));
        EXPECT_EQ(pending.get(), c.want);
    }
}

TEST(Faults, ADelayRunsOnTheClock) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(peripheral_with(R"({"discoverServices":{"delayMs":3000}})"));
    auto device = fleet.device(0);
    auto pending = start(rt, connect_and(device.peripheral, sim::Op::DiscoverServices));
    // The clock may move only once the discovery has begun: a delay that starts after the first
    // advance would still have nearly all of its 3000 ms to run at the end.
    ASSERT_TRUE(logged(device, sim::Op::DiscoverServices));
    clock.advance(2999ms);
    // Waits in real time, in which a call that ended too early would get to finish; on the virtual
    // clock 1 ms is still due.
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "ok");
}

// ---- the device's answer ----

asio::awaitable<ble::NotificationStream> link_for_channel_open(ble::PeripheralHandle p) {
    // The characteristic is subscribed and the stream opened before any write, so the device's
    // answer has somewhere to go.
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    EXPECT_TRUE(co_await p->subscribe(characteristic(*p, kSecureChannel)));
    auto stream = co_await p->notifications();
    co_return stream ? std::move(*stream) : ble::NotificationStream{};
}

asio::awaitable<bool> send_channel_open(ble::PeripheralHandle p) {
    auto pair = crypto::x25519_generate();
    // A five-byte header followed by the 32 bytes of a fresh X25519 public key; the last header
    // byte, 0x20, is 32.
    core::Bytes request{0x01, 0x01, 0xA0, 0x00, 0x20};
    request.insert(request.end(), pair->public_key.begin(), pair->public_key.end());
    co_return (co_await p->write(characteristic(*p, kSecureChannel), request, WriteType::WithResponse)).has_value();
}

asio::awaitable<ble::Received> reply_until(ble::NotificationStream& stream, core::Clock::time_point deadline) {
    co_return co_await stream.next_until(deadline);
}

TEST(Faults, AlterTheDevicesAnswerToAWrite) {
    const struct {
        const char* name;
        const char* faults;
        /// Clock time to let pass after the write, and whether the stream has
        /// the answer by then (the wait for it ends 1 ms later).
        std::chrono::milliseconds wait;
        bool answered;
        std::optional<std::string> want_hex;  // exact bytes, when they are known
        std::optional<std::uint8_t> last_byte;
    } cases[] = {
        {"as is", "{}", 0ms, true, std::nullopt, 0x01},  // ends with the pairing-mode flag
        {"none", R"({"write":{"reply":"none"}})", 5000ms, false, std::nullopt, std::nullopt},
        {"tamper", R"({"write":{"reply":"tamper"}})", 0ms, true, std::nullopt, 0x00},
        {"replaced", R"({"write":{"replyHex":"0101000111"}})", 0ms, true, "0101000111", std::nullopt},
        {"late", R"({"write":{"replyDelayMs":2000}})", 2000ms, true, std::nullopt, 0x01},
        {"not yet", R"({"write":{"replyDelayMs":2000}})", 1998ms, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        runtime::Runtime rt(2, 1);
        auto fleet = fleet_of(peripheral_with(c.faults));
        auto device = fleet.device(0).peripheral;
        auto stream = run(rt, link_for_channel_open(device));
        // Taken before the write, from the same clock that delays the reply. For "late" the
        // deadline is at 2001 ms and the answer comes at 2000; for "not yet" the deadline is at
        // 1999 ms, 1 ms ahead of the answer.
        const auto deadline = core::deadline_after(c.wait + 1ms);
        ASSERT_TRUE(run(rt, send_channel_open(device)));
        auto reply = start(rt, reply_until(stream, deadline));
        clock.advance(c.wait);
        // Without an answer the wait ends at its deadline, which this last millisecond reaches; in
        // the "none" case that is 5001 ms.
        if (!c.answered) clock.advance(1ms);
        ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
        auto got = reply.get();
        ASSERT_EQ(got.kind == ble::Received::Kind::Notification, c.answered);
        if (!c.answered) continue;
        EXPECT_EQ(got.notification.uuid, kSecureChannel);
        if (c.want_hex) {
            EXPECT_EQ(core::hex(got.notification.value), *c.want_hex);
        }
        // The answer's last byte shows the pairing-mode flag, 0x01 as the peripheral sends it and
        // 0x00 after tamper. The replaced answer has five bytes and is compared as a whole above.
        if (c.last_byte) {
            ASSERT_EQ(got.notification.value.size(), 64u);
            EXPECT_EQ(got.notification.value.back(), *c.last_byte);
        }
    }
}

}  // namespace
}  // namespace qorvi::testing
