// The adoption link and the v3 exchanges over it, against the simulated
// controllers, in virtual time.

#include "adoption/link.hpp"
#include "ble/ble_support.hpp"
#include "secure_channel/exchange.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

namespace qorvi::adoption {
namespace {

using namespace std::chrono_literals;
using namespace secure_channel;
using qorvi::testing::error_of;
using qorvi::testing::fleet_of;
using qorvi::testing::VirtualClock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The text form is pasted into the fleets' JSON, while `kManagement` below is the parsed form that
// the scan filter is compared with. Both must spell the same UUID, or the simulated controllers
// would not match the adoption scan.
constexpr std::string_view kMgmt = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
const ble::Uuid kManagement = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00");
const ble::Uuid kDeviceInfo = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01");
const ble::Uuid kEvent = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05");
const ble::Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
const ble::Uuid kSecureChannel = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a");

/// One advertising v1 controller with these extra members (and top-level faults).
sim::Fleet controller(std::string_view members = "", std::string_view top = "") {
    // The raw string passes through fmt, so each literal JSON brace is doubled. `top` lands before
    // "peripherals" and must end with a comma; `members` follows the deviceInfo object and must
    // begin with one. For example, `,"connected":true` works as `members`, and `"faults":{...},`
    // as `top`.
    return fleet_of(fmt::format(R"({{{}"peripherals":[{{"id":"AA:BB:CC:00:00:01","advertises":["{}"],"layout":"v1",
        "deviceInfo":{{"model":"QV-4","serial":"S1","auth_model":3}}{}}}]}})",
                                top, kMgmt, members));
}

ble::AdapterHandle adapter_of(runtime::Runtime& rt, const sim::Fleet& fleet) {
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // has one to return.
    auto adapters = qorvi::testing::run(rt, fleet.central()->adapters());
    EXPECT_TRUE(adapters && !adapters->empty());
    return adapters->front();
}

/// Runs `task` to its end in virtual time.
template <class T>
T settle(runtime::Runtime& rt, VirtualClock& clock, asio::awaitable<T> task) {
    // The task runs on the runtime's threads while this thread moves the clock, so a wait inside
    // the task costs virtual time and not real time.
    auto f = qorvi::testing::start(rt, std::move(task));
    return qorvi::testing::finish(f, clock);
}

/// Whether the task still waits, with at most `left` (and more than none) of
/// its time limit to run: the limit has not fired early (an advance fires
/// every wait that falls due). A task that has just taken a notification arms
/// its limit again a moment later.
template <class T>
::testing::AssertionResult pending(const std::future<T>& f, VirtualClock& clock, core::Clock::duration left) {
    // Zero is left out because a limit due right now counts as fired, and more than `left` means
    // that the task has set a new limit or started it late. With `left` at 100 ms, 100 ms passes,
    // while 0 ms and 3 s do not.
    auto waits = [&] {
        const auto due = clock.next_due_in();
        return due && *due > core::Clock::duration::zero() && *due <= left;
    };
    // The runtime's threads may not yet have reacted to the last advance, so one look at the clock
    // would be a race. What this call returns is dropped, and both conditions are tested again
    // below to pick the message.
    qorvi::testing::eventually([&] { return qorvi::testing::ready(f) || waits(); });
    if (qorvi::testing::ready(f)) return ::testing::AssertionFailure() << "the task has ended";
    if (!waits()) {
        const auto due = clock.next_due_in();
        return ::testing::AssertionFailure()
               << "the next limit falls due in " << (due ? std::to_string(due->count()) + " ns" : "nothing");
    }
    return ::testing::AssertionSuccess();
}

/// A connected, discovered controller and a notification stream of it.
struct Linked {
    ble::PeripheralHandle peripheral;
    // One stream serves a whole sequence of exchanges: the replies on SecureChannel and on Auth
    // both arrive here, and the waiting side picks them out by characteristic.
    ble::NotificationStream stream;
};
// The id is the one that `controller()` gives its only peripheral. The stream is taken before an
// exchange writes anything, so it is already there when the reply comes.
asio::awaitable<core::Outcome<Linked>> link_up(ble::AdapterHandle adapter) {
    auto p = co_await connect_adoption_peripheral(adapter, "AA:BB:CC:00:00:01");
    if (!p) co_return core::fail(p.error());
    auto stream = co_await (*p)->notifications();
    if (!stream) co_return core::fail(stream.error());
    co_return Linked{*p, std::move(*stream)};
}

TEST(AdoptionLink, TakesTheFirstListedPeripheralWhoseIdContainsTheText) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    // `{0}` puts the same management UUID into three of the entries. The fourth has no
    // "advertises", so it exists in the fleet but stays out of a filtered scan.
    auto fleet = fleet_of(fmt::format(R"({{"peripherals":[
        {{"id":"AA:BB:CC:00:00:01","advertises":["{0}"],"layout":"v1"}},
        {{"id":"11:22:33:00:00:02","advertises":["{0}"],"layout":"v1"}},
        {{"id":"AA:BB:CC:00:00:02","advertises":["{0}"],"layout":"v1"}},
        {{"id":"AA:BB:CC:00:00:03","layout":"v1"}}]}})",
                                      kMgmt));
    auto adapter = adapter_of(rt, fleet);
    // "00:00:02" is contained in the second and third ids, and the earlier one wins. A longer
    // text, "CC:00:00:02", singles out the third. Empty text is contained in every id, so it
    // yields the first. The match is case-sensitive, hence the lower-case id is not found and is
    // echoed in the error as given.
    const struct {
        const char* given;
        const char* want;
    } cases[] = {
        {"AA:BB:CC:00:00:01", "AA:BB:CC:00:00:01"},
        {"00:00:02", "11:22:33:00:00:02"},
        {"CC:00:00:02", "AA:BB:CC:00:00:02"},
        {"", "AA:BB:CC:00:00:01"},
        {"aa:bb:cc:00:00:01", "peripheral not found: aa:bb:cc:00:00:01"},
        // Not advertising the management service: the adoption scan never sees it.
        {"AA:BB:CC:00:00:03", "peripheral not found: AA:BB:CC:00:00:03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto p = settle(rt, clock, connect_adoption_peripheral(adapter, c.given));
        EXPECT_EQ(p ? (*p)->id() : p.error(), c.want);
        if (p) {
            // A non-empty list shows that the services were discovered, not just that a link was
            // made.
            EXPECT_TRUE((*p)->characteristics().size() > 0);
            // Several cases pick the same controller, so each one drops its link and the next
            // starts from an unlinked peripheral.
            EXPECT_TRUE(qorvi::testing::run(rt, (*p)->disconnect()));
        }
    }
    // The filter names the management service, which is what hides the fourth controller. The last
    // case ends in an error, so the check after this one also shows that a lookup that finds
    // nothing leaves the scan stopped.
    EXPECT_THAT(fleet.radio().log(), Contains(sim::start_scan(ble::ScanFilter{{kManagement}})));
    EXPECT_FALSE(fleet.radio().scanning());
}

TEST(AdoptionLink, ScansForThreeSecondsThenConnectsAndDiscovers) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet = controller();
    auto f = qorvi::testing::start(rt, connect_adoption_peripheral(adapter_of(rt, fleet), "AA:BB:CC:00:00:01"));
    // The clock may move only after the task has armed its wait. An earlier advance would be lost
    // on it, and the window would end 3 s after the advance instead.
    ASSERT_TRUE(clock.wait_due_in(3s));  // the window has begun
    clock.advance(2'900ms);
    // 3000 ms less 2900 ms leaves 100 ms of the window, and the scan must still be on although the
    // controller is already advertising.
    EXPECT_TRUE(pending(f, clock, 100ms));
    EXPECT_TRUE(fleet.radio().scanning());
    auto p = qorvi::testing::finish(f, clock);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(fleet.radio().scanning());
    // ElementsAre checks the whole log in order: the link state is asked first, then come exactly
    // one connect and one discovery. An extra call would fail the test.
    EXPECT_THAT(fleet.device(0).log(),
                ElementsAre(sim::call(sim::Op::IsConnected), sim::connect(), sim::discover_services()));
}

TEST(AdoptionLink, APeripheralLinkedAlreadyIsOnlyDiscoveredAgain) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet = controller(R"(,"connected":true)");
    auto p = settle(rt, clock, connect_adoption_peripheral(adapter_of(rt, fleet), "AA:BB:CC:00:00:01"));
    ASSERT_TRUE(p) << p.error();
    // The connect is left out because the link is up, but discovery still runs, as the
    // characteristics are looked up in what it finds.
    EXPECT_THAT(fleet.device(0).log(), ElementsAre(sim::call(sim::Op::IsConnected), sim::discover_services()));
}

TEST(AdoptionLink, FailuresOfTheRadioSteps) {
    // `disconnected` tells whether the failure has to be cleaned up. A refused connect leaves no
    // link and needs no disconnect. A refused or stalled discovery has a link to drop, and a
    // connect that timed out is cancelled by a disconnect too. "ok" is what `error_of` gives for a
    // success.
    const struct {
        const char* name;
        const char* members;
        const char* top;
        std::string_view want;
        bool disconnected;
    } cases[] = {
        {"scan refused", "", R"("faults":{"startScan":{"error":"radio off"}},)", "start_scan: radio off", false},
        {"failed stop ignored", "", R"("faults":{"stopScan":{"error":"busy"}},)", "ok", false},
        {"list refused", "", R"("faults":{"peripherals":{"error":"stack reset"}},)", "peripherals: stack reset", false},
        {"failed connection query: connects", R"(,"faults":{"isConnected":{"error":"gone"}})", "", "ok", false},
        {"connect refused", R"(,"faults":{"connect":{"error":"page timeout"}})", "", "connect: page timeout", false},
        {"discovery refused", R"(,"faults":{"discoverServices":{"error":"ATT 0x0e"}})", "",
         "discover_services: ATT 0x0e", true},
        {"connect hangs", R"(,"faults":{"connect":{"hang":true}})", "", kConnectTimedOut, true},
        {"discovery hangs", R"(,"faults":{"discoverServices":{"hang":true}})", "", kDiscoveryStalled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock, runtime and fleet are new for each case, so neither faults nor logged calls carry
        // over into the next count.
        VirtualClock clock;
        runtime::Runtime rt(2, 1);
        auto fleet = controller(c.members, c.top);
        auto p = settle(rt, clock, connect_adoption_peripheral(adapter_of(rt, fleet), "AA:BB:CC:00:00:01"));
        EXPECT_EQ(error_of(p), c.want);
        // The exact count also catches a second disconnect, not only a missing one.
        EXPECT_EQ(sim::count_calls(fleet.device(0).log(), sim::Op::Disconnect), c.disconnected ? 1u : 0u);
    }
}

TEST(AdoptionLink, ConnectAndDiscoveryEachHaveTheirOwnLimit) {
    const struct {
        const char* fault;
        std::chrono::milliseconds limit;
        std::string_view want;
    } cases[] = {
        {"connect", 15'000ms, kConnectTimedOut},
        {"discoverServices", 10'000ms, kDiscoveryStalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        VirtualClock clock;
        runtime::Runtime rt(2, 1);
        // The doubled braces are used up by this format call. Its result enters `controller()` as
        // an argument, which fmt does not parse again, so single braces are right there.
        auto fleet = controller(fmt::format(R"(,"faults":{{"{}":{{"hang":true}}}})", c.fault));
        auto f = qorvi::testing::start(rt, connect_adoption_peripheral(adapter_of(rt, fleet), "AA:BB:CC:00:00:01"));
        // The limit runs from the start of the step.
        const sim::Op op = *ble::sim::op_from_name(c.fault);
        // Steps of 1 ms carry the clock through the scan window and stop close to the moment the
        // step begins. A larger step could use up part of the limit before it is measured.
        ASSERT_TRUE(clock.advance_until([&] { return sim::count_calls(fleet.device(0).log(), op) == 1; }, 1ms));
        // For connect this goes 14,900 ms into the limit of 15,000 ms, where the task must still
        // wait. The further 200 ms below pass the limit by about 100 ms, and the task must then
        // end.
        clock.advance(c.limit - 100ms);
        EXPECT_TRUE(pending(f, clock, 100ms));
        clock.advance(200ms);
        // This wait is in real time: the clock has fired the limit, but the coroutine still has to
        // finish on a runtime thread.
        ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(error_of(f.get()), c.want);
        // The disconnect must be the last call, so nothing more is asked of the device after the
        // step is given up.
        EXPECT_EQ(fleet.device(0).log().back(), sim::disconnect());
    }
}

TEST(AdoptionLink, ReadsTheIdentityRecord) {
    const struct {
        const char* name;
        const char* members;
        const char* want;
    } cases[] = {
        {"record", R"("deviceInfo":{"model":"QV-4","serial":"S1","auth_model":3})", "QV-4/S1/3"},
        {"read refused", R"("deviceInfo":{"serial":"S1"},"faults":{"read":{"error":"insufficient encryption"}})",
         "read DeviceInfo: insufficient encryption"},
        {"not a map", R"("deviceInfoHex":"8103")", "DeviceInfo: expected CBOR map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        runtime::Runtime rt(2, 1);
        // Built here and not with `controller()`, which already writes a deviceInfo of its own
        // into the JSON.
        auto fleet = fleet_of(
            fmt::format(R"({{"peripherals":[{{"id":"AA:BB:CC:00:00:01","advertises":["{}"],"layout":"v1",{}}}]}})",
                        kMgmt, c.members));
        // The adapter is a parameter and not a capture, so the coroutine frame holds it and does
        // not depend on the lambda object.
        auto info = settle(rt, clock, [](ble::AdapterHandle a) -> Task<DeviceInfo> {
            auto p = co_await connect_adoption_peripheral(a, "AA:BB:CC:00:00:01");
            if (!p) co_return core::fail(p.error());
            co_return co_await read_device_info(**p);
        }(adapter_of(rt, fleet)));
        EXPECT_EQ(info ? fmt::format("{}/{}/{}", info->model, info->serial, info->auth_model) : info.error(), c.want);
    }
}

TEST(AdoptionLink, WithoutADiscoveryNoCharacteristicIsFound) {
    runtime::Runtime rt(2, 1);
    auto fleet = controller(R"(,"connected":true)");
    // The peripheral is taken straight from the fleet, past the adoption link. It is connected,
    // yet no discovery has filled its characteristics.
    auto& p = *fleet.device(0).peripheral;
    EXPECT_EQ(error_of(find_characteristic(p, kDeviceInfo)),
              "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01 not found");
    // Both helpers hand on the lookup's error unchanged, without a prefix such as the "read
    // DeviceInfo:" that a refused read gets.
    EXPECT_EQ(error_of(qorvi::testing::run(rt, read_device_info(p))),
              "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01 not found");
    EXPECT_EQ(error_of(qorvi::testing::run(rt, subscribe_auth(p))),
              "characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 not found");
}

TEST(AwaitNotification, OtherCharacteristicsAreConsumedWithinOneFixedDeadline) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto [stream, feed] = ble::make_notification_stream();
    auto f = qorvi::testing::start(rt, await_notification(stream, kAuth, 5s));
    ASSERT_TRUE(clock.wait_due_in(5s));  // the wait has fixed its deadline
    // The notifications arrive at 1.2, 2.4, 3.6 and 4.8 s, each on another characteristic. If one
    // of them restarted the limit, 5 s would remain after the last instead of 200 ms, and
    // `pending` would fail.
    for (int i = 0; i < 4; ++i) {
        clock.advance(1'200ms);
        feed.push({kEvent, {std::uint8_t(i)}});
    }
    EXPECT_TRUE(pending(f, clock, 200ms));
    // 4800 ms plus 250 ms is 5050 ms, just past the deadline of 5 s.
    clock.advance(250ms);
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(error_of(f.get()), "timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");

    auto [answered, answering] = ble::make_notification_stream();
    // All three are queued before the wait begins. The event is skipped, and the first Auth value,
    // 0x02, is returned rather than the later 0x03.
    answering.push({kEvent, {0x01}});
    answering.push({kAuth, {0x02}});
    answering.push({kAuth, {0x03}});
    auto value = qorvi::testing::run(rt, await_notification(answered, kAuth, 5s));
    EXPECT_EQ(value, core::Outcome<core::Bytes>(core::Bytes{0x02}));

    auto [ending, ended] = ble::make_notification_stream();
    ended.push({kEvent, {0x01}});
    // The end comes behind a queued event. The wait consumes that event, then reports the closed
    // stream at once instead of running into its timeout.
    ended.end();
    EXPECT_EQ(error_of(qorvi::testing::run(rt, await_notification(ending, kAuth, 5s))),
              "notification stream closed unexpectedly");
}

/// 01 01 [00 result] [A1 server_pub] [A2 nonce]: a ChannelOpen reply as a device would write it.
std::string channel_open_reply(std::string_view result, std::string_view server_pub) {
    // Each field is a tag byte, a two-byte length and the value: 1 byte of result, 0x20 = 32 bytes
    // of key, 0x10 = 16 bytes of nonce. So `result` must be 2 hex digits and `server_pub` 64;
    // another size would no longer fit the fixed lengths.
    return fmt::format(
        "0101"
        "000001{}"
        "a10020{}"
        "a20010{}",
        result, server_pub, std::string(32, 'c'));
}

TEST(SecureChannel, OpensAFreshChannelEachTimeAndProvesOnIt) {
    VirtualClock clock;
    runtime::Runtime rt(2, 1);
    auto fleet = controller(R"(,"pairingMode":true,"enroll":{"result":0,"slot":2})");
    auto outcome = settle(rt, clock, [](ble::AdapterHandle a) -> Task<std::string> {
        auto l = co_await link_up(a);
        if (!l) co_return core::fail(l.error());
        auto first = co_await open_secure_channel(*l->peripheral, l->stream);
        auto second = co_await open_secure_channel(*l->peripheral, l->stream);
        if (!first || !second) co_return core::fail(error_of(first) + " / " + error_of(second));
        // EXPECT is used throughout the coroutine, since ASSERT expands to a plain `return`, which
        // a coroutine may not contain.
        EXPECT_FALSE(first->key == second->key);
        EXPECT_NE(first->host_pub, second->host_pub);
        EXPECT_TRUE(second->device_flag);
        // The replies to Enroll and Prove come as notifications on Auth, so the subscription has
        // to precede the first of them.
        EXPECT_TRUE(co_await subscribe_auth(*l->peripheral));
        // From here on, only the second channel is used, the one opened last.
        auto enrolled = co_await v3_enroll(*l->peripheral, l->stream, *second);
        if (!enrolled) co_return core::fail(enrolled.error());
        auto* e = std::get_if<Enrolled>(&*enrolled);
        if (!e) co_return core::fail("not enrolled");
        // Prove uses the key that the enrollment has just returned, which ties the two exchanges
        // together.
        const crypto::Key32 key(e->enrollment_key.span());
        auto proved = co_await v3_prove(*l->peripheral, l->stream, *second, key.span());
        if (!proved) co_return core::fail(proved.error());
        // Enroll and Prove each send one sealed frame and receive one, so both counters stand at
        // 2.
        co_return fmt::format("slot {} {} counters {}/{}", e->slot,
                              *proved == ProveReply::Authorized ? "authorized" : "refused", second->send_counter,
                              second->recv_counter);
    }(adapter_of(rt, fleet)));
    EXPECT_EQ(outcome, core::Outcome<std::string>("slot 2 authorized counters 2/2"));
    // The device's own note confirms that it accepted the proof, independently of what the host
    // side reports.
    EXPECT_THAT(fleet.device(0).log(), Contains(sim::note(std::string(sim::notes::kProveAccepted))));
    // The first sealed frame of a channel carries counter 0.
    auto auth_writes = sim::writes_to(fleet.device(0).log(), kAuth);
    ASSERT_EQ(auth_writes.size(), 2u);
    // The first four bytes of a written frame are its counter: 0 for Enroll and 1 for Prove, with
    // no gap and no reuse.
    EXPECT_EQ(core::hex(std::span(auth_writes[0]).first(4)), "00000000");
    EXPECT_EQ(core::hex(std::span(auth_writes[1]).first(4)), "00000001");
}

TEST(SecureChannel, FailuresOfTheExchanges) {
    const std::string zero_key(64, '0');
    const std::string device_key = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    // Result codes are written in two ways here: the ChannelOpen reply takes hex digits, so "13"
    // is 19 in decimal, while "prove" takes a decimal JSON number such as 17. The faults name one
    // characteristic, so a fault on Auth lets the opening succeed and shows up only at Prove.
    const struct {
        const char* name;
        std::string members;
        bool prove;  // Prove after the opening (else only the opening)
        std::string want;
    } cases[] = {
        {"silent ChannelOpen",
         fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","reply":"none"}}}})", kSecureChannel.text()), false,
         "ChannelOpen reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a"},
        {"refused subscription",
         fmt::format(R"(,"faults":{{"subscribe":{{"characteristic":"{}","error":"CCCD write failed"}}}})",
                     kSecureChannel.text()),
         false, "subscribe SecureChannel: CCCD write failed"},
        {"refused write",
         fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","error":"ATT 0x03"}}}})", kSecureChannel.text()),
         false, "write ChannelOpen: ATT 0x03"},
        {"rejected",
         fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","replyHex":"{}"}}}})", kSecureChannel.text(),
                     channel_open_reply("13", device_key)),
         false, "ChannelOpen rejected: NotInPairingMode"},
        {"low-order device key",
         fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","replyHex":"{}"}}}})", kSecureChannel.text(),
                     channel_open_reply("00", zero_key)),
         false, "device returned a degenerate handshake key — refusing to continue"},
        {"silent Auth", fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","reply":"none"}}}})", kAuth.text()),
         true, "Auth reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09"},
        {"tampered Auth reply",
         fmt::format(R"(,"faults":{{"write":{{"characteristic":"{}","reply":"tamper"}}}})", kAuth.text()), true,
         "open Auth reply: frame failed authentication"},
        {"Prove refused", R"(,"prove":{"result":5})", true, "NotAuthorized"},
        {"Prove busy", R"(,"prove":{"result":17})", true, "Prove rejected: Busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        runtime::Runtime rt(2, 1);
        auto fleet = controller(c.members);
        // The silent cases need no special handling, because `settle` moves the clock on until the
        // reply's time limit ends the task.
        auto got = settle(rt, clock, [](ble::AdapterHandle a, bool prove) -> Task<std::string> {
            auto l = co_await link_up(a);
            if (!l) co_return core::fail(l.error());
            auto channel = co_await open_secure_channel(*l->peripheral, l->stream);
            if (!channel) co_return core::fail(channel.error());
            // No case expects "opened", so a fault that fails to take effect shows up as a
            // mismatch.
            if (!prove) co_return std::string("opened");
            EXPECT_TRUE(co_await subscribe_auth(*l->peripheral));
            const crypto::Key32 key;
            auto reply = co_await v3_prove(*l->peripheral, l->stream, *channel, key.span());
            if (!reply) co_return core::fail(reply.error());
            // A NotAuthorized answer is a regular reply value, whereas Busy comes back as an
            // error. The comparison below accepts either form, and the texts keep them apart.
            co_return std::string(*reply == ProveReply::Authorized ? "Authorized" : "NotAuthorized");
        }(adapter_of(rt, fleet), c.prove));
        EXPECT_EQ(got ? *got : got.error(), c.want);
    }
}

}  // namespace
}  // namespace qorvi::adoption
