// lan_status_listen and the status listener: sealed status datagrams from
// simulated controllers on 127.0.0.1, 127.0.0.2 and 127.0.0.3 sent to a
// listener bound on 127.0.0.1 at a free port.

#include "lan_client/settings.hpp"
#include "lan_support.hpp"
#include "sim/lan/udp_peers.hpp"
#include "sim/lan/udp_socket.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::StatusSender;
using testing::CallResult;

/// A UDP socket on 127.0.0.1 at a free port; closing it frees the port.
class UdpPort {
public:
    // port_ is read from fd_, so fd_ has to stay declared before it: members are initialised in
    // the order of declaration, not of this list.
    UdpPort() : fd_(sim::lan::bound_udp("127.0.0.1", 0)), port_(sim::lan::local_port(fd_)) {}
    ~UdpPort() { close(); }
    // Setting fd_ to -1 lets the destructor run after an explicit close without closing a
    // descriptor that has since been given to something else.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Still gives the number after close, which is how a freed port is passed on.
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

// Differs from the default key, so a frame sealed under one does not open under the other.
const std::string kKeyB = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 0x01

Value peer(const std::string& id, const std::string& ip, const std::string& key = test::kKeyB64) {
    Value p = Value::object();
    p["deviceId"] = id;
    p["ip"] = ip;
    p["keyB64"] = key;
    return p;
}

Value event(const std::string& id, const std::string& payload) {
    Value e = Value::object();
    e["deviceId"] = id;
    e["payload"] = payload;
    return e;
}

class StatusListenerTest : public ::testing::Test {
protected:
    // Finds a free port by binding one and letting it go again, since the listener must bind it
    // itself. The address has to be set before the first listen call, which is the one that binds.
    StatusListenerTest() {
        UdpPort free;
        port = free.port();
        free.close();
        backend.services().lan.status_listen = {"127.0.0.1", port};
    }
    CallResult listen(Value peers) {
        Value args = Value::object();
        args["peers"] = std::move(peers);
        return backend.call("lan_status_listen", std::move(args));
    }
    // from is the source address the datagram carries, which need not be the address the device
    // was registered under.
    StatusSender sender(const std::string& from, const std::string& key = test::kKeyB64) {
        return StatusSender(sim::lan::key_from_base64(key), from, "127.0.0.1", port);
    }
    std::vector<Value> statuses() { return backend.events().payloads("lan-status"); }
    // n is the total since the back end started, not the number of new events: a test that waited
    // for 2 waits for 3 to see one more.
    bool wait_for(std::size_t n) { return backend.events().wait_for("lan-status", n); }

    /// The frame counter `n` of this case. The listener's replay counters
    /// are the process's and outlive a back end, so each case counts from a
    /// base above every earlier case's: cases run in one process stay apart.
    std::uint64_t at(std::uint64_t n) const { return base + n; }
    /// The replay warning for a frame of counter `n` after one of `last`.
    std::string replay(const std::string& device, std::uint64_t n, std::uint64_t last) const {
        return fmt::format(
            "[lan-status] {} (127.0.0.1) frame rejected as replay (counter {} <= {}); ignoring further rejections "
            "from this device until one is accepted\n",
            device, at(n), at(last));
    }

    std::uint16_t port = 0;
    // The static is shared by every fixture object in the process, and gtest builds a new one for
    // each test. The first gets 1000 and the next 2000, so at(5) is 1005 and then 2005. Counters
    // within a test must stay below 1000 to keep the ranges apart.
    const std::uint64_t base = [] {
        static std::uint64_t next = 0;
        return next += 1000;
    }();
    // Built before the constructor body runs, which already changes its settings.
    testing::Backend backend;
};

TEST_F(StatusListenerTest, ADatagramOfARegisteredDeviceRaisesLanStatus) {
    ASSERT_EQ(listen(Value::array({peer("dev-a", "127.0.0.1")})), CallResult::resolved(nullptr));
    // The payload is JSON here, but the event carries it as the same text. Plain words do as well
    // in the tests below.
    sender("127.0.0.1").send(R"({"temp":41,"name":"é"})", at(5));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(statuses(), (std::vector<Value>{event("dev-a", R"({"temp":41,"name":"é"})")}));
}

TEST_F(StatusListenerTest, PeersMayComeAsArraysOfThreeStrings) {
    // The order within the array is device id, address, key.
    ASSERT_EQ(listen(test::parse(fmt::format(R"([["dev-arr","127.0.0.1","{}"]])", kKeyB))),
              CallResult::resolved(nullptr));
    sender("127.0.0.1", kKeyB).send("up", at(1));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(statuses().at(0), event("dev-arr", "up"));
}

TEST_F(StatusListenerTest, ReplaysAreDroppedWithOneWarningUntilAFrameIsAccepted) {
    ASSERT_EQ(listen(Value::array({peer("dev-r", "127.0.0.1")})), CallResult::resolved(nullptr));
    auto s = sender("127.0.0.1");
    qorvi::testing::LogCapture captured;
    // Counter 5 is accepted, then 5 and 4 are rejected with a single warning. Accepting 6 arms the
    // warning again, so the second 6 gets a line of its own.
    s.send("c5", at(5));
    s.send("c5 again", at(5));
    s.send("c4", at(4));
    s.send("c6", at(6));
    ASSERT_TRUE(wait_for(2));
    s.send("c6 again", at(6));
    s.send("c7", at(7));
    // c7 doubles as a marker: it was sent last, so once its event is there the rejected frame
    // before it has been dealt with and the log can be read.
    ASSERT_TRUE(wait_for(3));
    const std::string err = captured.take_err();
    EXPECT_EQ(statuses(), (std::vector<Value>{event("dev-r", "c5"), event("dev-r", "c6"), event("dev-r", "c7")}));
    EXPECT_EQ(err, replay("dev-r", 5, 5) + replay("dev-r", 6, 6));
}

TEST_F(StatusListenerTest, ASenderAtAnotherAddressIsReBoundToItsDevice) {
    ASSERT_EQ(listen(Value::array({peer("dev-m", "127.0.0.1")})), CallResult::resolved(nullptr));
    // No device is registered at 127.0.0.2. The frame is matched to dev-m by the key that opens
    // it, not by where it came from.
    auto moved = sender("127.0.0.2");
    qorvi::testing::LogCapture captured;
    moved.send("from .2", at(10));
    moved.send("again from .2", at(11));
    ASSERT_TRUE(wait_for(2));
    // One line for two frames: the first one moves the binding, so the second already comes from a
    // known address.
    EXPECT_EQ(captured.take_err(), "[lan-status] 127.0.0.2 is dev-m, not <unregistered> — binding corrected\n");
    EXPECT_EQ(statuses(), (std::vector<Value>{event("dev-m", "from .2"), event("dev-m", "again from .2")}));
}

TEST_F(StatusListenerTest, ADeviceBoundToAnotherDevicesAddressIsCorrectedNamingTheOther) {
    ASSERT_EQ(listen(Value::array({peer("dev-x", "127.0.0.3"), peer("dev-y", "127.0.0.1", kKeyB)})),
              CallResult::resolved(nullptr));
    qorvi::testing::LogCapture captured;
    // The frame comes from dev-x's address but opens only with dev-y's key, so the key wins and
    // the address passes to dev-y.
    sender("127.0.0.3", kKeyB).send("y moved", at(1));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(captured.take_err(), "[lan-status] 127.0.0.3 is dev-y, not dev-x — binding corrected\n");
    EXPECT_EQ(statuses().at(0), event("dev-y", "y moved"));
}

TEST_F(StatusListenerTest, RegistrationSkipsBadKeysAndNamesSharedAddresses) {
    qorvi::testing::LogCapture captured;
    // A bad key costs only its own entry: the call still resolves and the other two are
    // registered.
    ASSERT_EQ(listen(Value::array({peer("dev-bad", "127.0.0.1", "abc"), peer("dev-1", "127.0.0.1"),
                                   peer("dev-2", "127.0.0.1", kKeyB)})),
              CallResult::resolved(nullptr));
    EXPECT_EQ(captured.take_err(),
              "[lan-status] skipping dev-bad: bad key (bad LAN key base64: Invalid padding)\n"
              "[lan-status] dev-1 and dev-2 both resolve to 127.0.0.1 — endpoint cache is stale\n");
    // The later one holds the address; the earlier one's key opens nothing now.
    captured.clear();
    sender("127.0.0.1").send("dev-1 speaking", at(1));
    // The higher counter rules out a replay as the reason for the drop. Both frames are dropped
    // for want of a key, yet only one warning is expected.
    sender("127.0.0.1").send("dev-1 speaking", at(2));
    sender("127.0.0.1", kKeyB).send("dev-2 speaking", at(1));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(captured.take_err(),
              "[lan-status] 127.0.0.1 frame dropped: no registered key opens it (stale LAN key for this device?)\n");
    EXPECT_EQ(statuses(), (std::vector<Value>{event("dev-2", "dev-2 speaking")}));
}

TEST_F(StatusListenerTest, APayloadThatIsNotUtf8IsDroppedButConsumesItsCounter) {
    ASSERT_EQ(listen(Value::array({peer("dev-u", "127.0.0.1")})), CallResult::resolved(nullptr));
    auto s = sender("127.0.0.1");
    // Sealed once and sent twice, so both datagrams are identical, counter included. The bytes ff
    // and fe cannot occur in UTF-8.
    const auto bad = sim::lan::seal_as_device(test::sim_key(), "\xff\xfe", at(3));
    qorvi::testing::LogCapture captured;
    s.send_raw(bad);
    s.send_raw(bad);
    s.send("ok", at(4));
    ASSERT_TRUE(wait_for(1));
    // The second copy is reported as a replay, not as bad text, so the counter is checked and
    // stored before the payload is looked at.
    EXPECT_EQ(captured.take_err(), "[lan-status] 127.0.0.1 payload was not UTF-8\n" + replay("dev-u", 3, 3));
    EXPECT_EQ(statuses(), (std::vector<Value>{event("dev-u", "ok")}));
}

TEST_F(StatusListenerTest, ATakenPortFailsTheCallAfterTheTablesAreReplacedAndALaterCallBinds) {
    UdpPort taken;
    // Replaces the port chosen by the fixture with one that is still held, so the bind must fail.
    backend.services().lan.status_listen = {"127.0.0.1", taken.port()};
    EXPECT_EQ(
        listen(Value::array({peer("dev-p", "127.0.0.1")})),
        CallResult::rejected(fmt::format("UDP :{} bind failed: Address already in use (os error 98)", taken.port())));
    const std::uint16_t freed = taken.port();
    taken.close();
    // A call that binds starts the listener; one after it binds nothing.
    EXPECT_EQ(listen(Value::array()), CallResult::resolved(nullptr));
    EXPECT_EQ(listen(Value::array({peer("dev-p", "127.0.0.1")})), CallResult::resolved(nullptr));
    // Built directly because sender() aims at the fixture's port, which is not the one bound here.
    StatusSender(test::sim_key(), "127.0.0.1", "127.0.0.1", freed).send("bound", at(1));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(statuses().at(0), event("dev-p", "bound"));
}

}  // namespace
}  // namespace qorvi::lan_client
