// lan_live_output through the dispatcher: the datagrams a simulated
// controller receives on 127.0.0.1, with the repeats in virtual time.

#include "lan_support.hpp"
#include "sim/lan/udp_peers.hpp"
#include "support/eventually.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::LiveReceiver;
using testing::CallResult;

// Drives the live output command through the back end and checks the datagrams that reach a
// simulated controller. Switching an output on sends a datagram at once and starts a repeater for
// that output; switching it off sends state 0 and ends the repeater. The fixture's virtual clock
// sets off the repeats, while the datagrams themselves cross real loopback sockets. Tests
// therefore move the clock, wait for an exact count, and use a quiet period where nothing more may
// come.
constexpr const char* kOn3 = R"({"o":"output3","s":1})";

class LiveOutputTest : public ::testing::Test {
protected:
    CallResult set(const std::string& output, bool state, const char* key = test::kKeyB64,
                   std::string ip = "127.0.0.1") {
        Value args = Value::object();
        args["ip"] = ip;
        args["udpPort"] = receiver.port();
        args["keyB64"] = key;
        args["output"] = output;
        args["state"] = state;
        return backend.call("lan_live_output", std::move(args));
    }
    /// Moves virtual time on; the datagrams it sets off are waited for by
    /// count, the absence of others after a quiet period.
    void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
    std::size_t count() const { return receiver.datagrams().size(); }

    // Declared before the back end, so it is in place when the back end starts and is destroyed
    // after it.
    testing::VirtualClock clock;
    testing::Backend backend;
    LiveReceiver receiver{test::sim_key()};
};

TEST_F(LiveOutputTest, OnSendsAtOnceThenEvery500Milliseconds) {
    EXPECT_EQ(set("output3", true), CallResult::resolved(nullptr));
    ASSERT_TRUE(receiver.wait_for(1));
    // The repeat timer must be set before time moves, or it would start counting from the later
    // moment and miss the expected 500 ms mark.
    ASSERT_TRUE(clock.wait_due_in(std::chrono::milliseconds(500)));
    advance(499);
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(1)) << "no repeat before 500 ms";
    EXPECT_EQ(count(), 1u);
    advance(1);
    ASSERT_TRUE(receiver.wait_for(2));
    advance(500);
    ASSERT_TRUE(receiver.wait_for(3));
    const auto got = receiver.datagrams();
    for (const auto& d : got) EXPECT_EQ(d.plaintext, kOn3);
    // Each datagram is sealed on its own, with a fresh counter.
    EXPECT_LT(got[0].counter, got[1].counter);
    EXPECT_LT(got[1].counter, got[2].counter);
}

TEST_F(LiveOutputTest, OffSendsStateZeroAndStopsTheRepeats) {
    EXPECT_EQ(set("output3", true), CallResult::resolved(nullptr));
    EXPECT_EQ(set("output3", false), CallResult::resolved(nullptr));
    ASSERT_TRUE(receiver.wait_for(2));
    // Three repeat periods pass, so a repeater that survived the switch-off would show.
    advance(1500);
    testing::quiet_period();
    EXPECT_EQ(receiver.plaintexts(), (std::vector<std::string>{kOn3, R"({"o":"output3","s":0})"}));
}

TEST_F(LiveOutputTest, TwoOutputsRepeatIndependently) {
    set("output1", true);
    set("output2", true);
    // 2 first sends, 2 repeats, 1 switch-off and 1 last repeat make the six datagrams checked
    // below. The first four are just counted, as repeats due at the same moment may arrive in
    // either order.
    ASSERT_TRUE(receiver.wait_for(2));
    advance(500);
    ASSERT_TRUE(receiver.wait_for(4));
    set("output1", false);
    ASSERT_TRUE(receiver.wait_for(5));
    advance(500);
    ASSERT_TRUE(receiver.wait_for(6));
    testing::quiet_period();
    const auto got = receiver.plaintexts();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], R"({"o":"output1","s":0})");
    EXPECT_EQ(got[5], R"({"o":"output2","s":1})");
}

TEST_F(LiveOutputTest, SwitchingOnTwiceLeavesOneRepeater) {
    set("output3", true);
    set("output3", true);
    ASSERT_TRUE(receiver.wait_for(2));
    advance(500);
    // Two immediate sends and one repeat make three; a leftover first repeater would make it four.
    ASSERT_TRUE(receiver.wait_for(3));
    testing::quiet_period();
    EXPECT_EQ(count(), 3u);
}

TEST_F(LiveOutputTest, ABadKeyFailsAndLeavesTheRunningRepeaterAlone) {
    set("output3", true);
    ASSERT_TRUE(receiver.wait_for(1));
    // '-' has character code 45 and stands at offset 3. The key has to be decoded before the old
    // repeater is touched, otherwise this failed switch-off would silence the output.
    EXPECT_EQ(set("output3", false, "not-a-key"),
              CallResult::rejected("bad LAN key base64: Invalid symbol 45, offset 3."));
    advance(500);
    ASSERT_TRUE(receiver.wait_for(2));
    EXPECT_EQ(receiver.plaintexts().back(), kOn3);
}

TEST_F(LiveOutputTest, ANameIsResolvedAndItsAddressesTriedInTurn) {
    EXPECT_EQ(set("output3", false, test::kKeyB64, "localhost"), CallResult::resolved(nullptr));
    ASSERT_TRUE(receiver.wait_for(1));
    EXPECT_EQ(receiver.plaintexts().front(), R"({"o":"output3","s":0})");
}

TEST(LiveOutputDefaults, WithoutUdpPortTheDatagramGoesTo5885) {
    std::unique_ptr<LiveReceiver> receiver;
    try {
        // The port is fixed here, so an address of its own avoids a clash with other listeners on
        // 127.0.0.1. If the port is still taken the constructor throws and the test is skipped.
        receiver = std::make_unique<LiveReceiver>(test::sim_key(), "127.0.0.5", 5885);
    } catch (const std::exception&) {
        GTEST_SKIP() << "127.0.0.5:5885 is taken on this machine";
    }
    testing::Backend backend;
    // A null udpPort counts as absent. State false sends once and starts no repeater, so this test
    // needs no virtual clock.
    const auto args = test::parse(fmt::format(
        R"({{"ip":"127.0.0.5","udpPort":null,"keyB64":"{}","output":"output1","state":false}})", test::kKeyB64));
    EXPECT_EQ(backend.call("lan_live_output", args), CallResult::resolved(nullptr));
    ASSERT_TRUE(receiver->wait_for(1));
    EXPECT_EQ(receiver->plaintexts().front(), R"({"o":"output1","s":0})");
}

}  // namespace
}  // namespace qorvi::lan_client
