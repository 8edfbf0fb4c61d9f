// Connecting devices through the in-process back end against the simulated
// controllers: the outcomes of connect_ble_device, Auth v3 on connect, the
// roads of the session, and the notification listener.

#include "device_service/connection.hpp"

#include "core/json.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "sim/ble/fleet.hpp"
#include "support/backend.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace qorvi::device_service {
namespace {

using core::Bytes;
using core::Value;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using qorvi::testing::VirtualClock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kId = "AA:BB:CC:00:00:01";
// 64 hex digits make the 32 bytes that store_key() needs for its fixed-size span.
constexpr std::string_view kKeyHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kOtherKeyHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr auto kStep = std::chrono::milliseconds(1);

sim::Fleet fleet(const std::string& json) {
    auto f = sim::Fleet::from_json(json);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    return *f;
}

/// A fleet of one device "Qorvi Lab" with these members added.
std::string one_device(std::string_view members) {
    // `members` is pasted in as raw JSON, so it must be a list of members without a comma at
    // either end; the comma after the name is added only when there is something to follow it.
    // Doubled braces are fmt's escape for single ones. With `"layout":"legacy"` the device reads
    // `{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab","layout":"legacy"}`.
    return fmt::format(R"({{"peripherals":[{{"id":"{}","name":"Qorvi Lab"{}{}}}]}})", kId, members.empty() ? "" : ",",
                       members);
}

std::shared_ptr<DeviceService> service_of(Backend& backend) { return backend.services().state.get<DeviceService>(); }

using qorvi::testing::eventually;

// Puts a key on this computer's side, filed under the device's serial and not its BLE id. The side
// of the device is set by `enrolledKeys` in the fleet's JSON. A failed ASSERT leaves only this
// helper; the calling test goes on.
void store_key(Backend& backend, std::string_view serial, std::string_view hex) {
    auto bytes = core::from_hex(hex).value();
    ASSERT_TRUE(backend.services().enrollment_keys->store(serial, std::span<const std::uint8_t, 32>(bytes.data(), 32)));
}

/// The back end with a fleet, its adapter having seen every device.
struct Rig {
    // Must stay declared before `backend`: members are initialised in this order, and the back end
    // is built from the fleet. Tests read through this member what the back end did to the
    // devices, so its copy has to refer to the same ones.
    sim::Fleet devices;
    Backend backend;

    explicit Rig(const std::string& json) : devices(fleet(json)), backend(BackendOptions{.fleet = devices}) {
        // The scan comes first so that the tests can connect by id. It also means that state a
        // scan reacts to can't be prepared through a Rig, as the scan is over by the time the test
        // gets hold of it.
        backend.call("start_ble_scan");
    }
    std::shared_ptr<DeviceService> service() { return service_of(backend); }
    // The first device of the fleet, so not to be called for a fleet without any, such as the one
    // with no adapter.
    const sim::Device& device() { return devices.device(0); }
    std::vector<Bytes> writes(const ble::Uuid& uuid) { return sim::writes_to(device().log(), uuid); }
    // Counts from the start of the back end, the scan included. Tests take the value before a step
    // and compare the difference.
    std::size_t snapshots() { return backend.events().payloads(core::events::kSnapshot.name).size(); }
    // Looks the device up in the JSON form of the snapshot and gives a null Value when it isn't
    // listed.
    Value entry() {
        auto snapshot = to_json(service()->snapshot_under_lock());
        for (const auto& d : snapshot["discoveredDevices"])
            if (d["deviceId"] == kId) return d;
        return Value();
    }
    std::string last_event() { return service()->snapshot_under_lock().last_event; }
    bool listening() {
        return service()->with_state([](DeviceServiceState& s) { return s.listening_devices.contains(kId); });
    }
    bool holds_channel() {
        return service()->with_state([](DeviceServiceState& s) { return s.channels.contains(kId); });
    }

    /// Runs `op` on the back end's runtime.
    template <class T>
    std::future<T> run(asio::awaitable<T> op) {
        // The promise is shared because `std::promise` can't be copied, and the handler holds it
        // until the coroutine has ended. An exception goes into the future and is rethrown by
        // `get()`. Wait on that future from the test thread: blocking a runtime thread on it could
        // stall the very operation it waits for.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(backend.runtime().executor(), std::move(op), [promise](std::exception_ptr e, T value) {
            if (e) {
                promise->set_exception(e);
            } else {
                promise->set_value(std::move(value));
            }
        });
        return future;
    }
};

Value connect_args(std::string_view id = kId) { return Value{{"deviceId", id}}; }

/// Runs a call to its end under virtual time.
CallResult finish_call(Rig& rig, VirtualClock& clock, std::string_view name, Value args,
                       std::chrono::milliseconds step = kStep) {
    // The call has to be asynchronous: a blocking one would hold up the thread that moves the
    // clock, and a timeout inside it would not come due. A larger `step` reaches long limits in
    // fewer moves.
    auto pending = rig.backend.call_async(name, std::move(args));
    return qorvi::testing::finish(pending, clock, step);
}

// ---- connect_ble_device ----

TEST(ConnectBleDevice, Outcomes) {
    // Not every failed connect is a rejection. Without an adapter or with an unknown id the call
    // answers ok and tells the reason in lastEvent, whereas a refused session is an error. The v1
    // device reports 0 characteristics and is connected all the same, because that count covers
    // the legacy service only.
    const struct {
        const char* name;
        std::string fleet;
        std::string_view id;
        bool ok;
        std::string last_event;  // empty: not compared (a listener's end may follow)
        const char* state;  // the entry's connectionState; empty: no entry
        const char* error = "";
    } cases[] = {
        {"no adapter", R"({"adapter":false})", kId, true,
         "No system BLE adapter detected. Unable to connect to the selected device.", ""},
        {"unknown id", one_device(R"("layout":"legacy")"), "AA:BB:CC:00:00:09", true,
         "Device AA:BB:CC:00:00:09 could not be found on the BLE adapter.", ""},
        {"legacy device", one_device(R"("layout":"legacy")"), kId, true,
         "Connected to Qorvi Lab and discovered 3 characteristic(s) on the Qorvi service. Notifications subscribed.",
         "connected"},
        {"v1 device without the legacy service", one_device(R"("layout":"v1","session":{"allowPlain":true})"), kId,
         true,
         "Connected to Qorvi Lab and discovered 0 characteristic(s) on the Qorvi service. Notifications subscribed.",
         "connected"},
        {"session refused", one_device(R"("layout":"v1")"), kId, false, "", "disconnected",
         kNoSessionAfterListener.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.fleet);
        // Taken after the Rig's own scan, so its snapshots don't count towards the connect.
        const std::size_t before = rig.snapshots();
        CallResult answer = rig.backend.call("connect_ble_device", connect_args(c.id));
        if (c.ok) {
            EXPECT_EQ(rig.snapshots(), before + 1) << "one snapshot before the answer";
            ASSERT_TRUE(answer.ok) << answer;
            EXPECT_EQ((*answer.ok)["lastEvent"], c.last_event);
            EXPECT_EQ(rig.last_event(), c.last_event);
        } else {
            // The listener records its end as well, at a moment of its own.
            EXPECT_GE(rig.snapshots(), before + 1);
            ASSERT_TRUE(answer.err) << answer;
            EXPECT_EQ(*answer.err, c.error);
            EXPECT_THAT(rig.device().log(), Contains(sim::disconnect()));
        }
        if (*c.state != '\0') {
            EXPECT_EQ(rig.entry()["connectionState"], c.state);
        }
        if (std::string_view(c.state) == "connected") {
            EXPECT_EQ(rig.entry()["notificationsSubscribed"], true);
        }
        // However the connect ended, its id has to leave this set. One left behind would make each
        // later connect to the device be skipped as already in flight.
        EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.connects_in_flight.empty(); }));
    }
}

TEST(ConnectBleDevice, AScanConnectsAManagedDevice) {
    // Built without a Rig, whose constructor scans at once: the id has to be in `managed_ids`
    // before the scan that is to connect the device.
    auto devices = fleet(one_device(R"("layout":"v1","session":{"allowPlain":true})"));
    Backend backend(BackendOptions{.fleet = devices});
    auto service = service_of(backend);
    service->with_state([](DeviceServiceState& s) { s.managed_ids.emplace(kId); });
    ASSERT_TRUE(backend.call("start_ble_scan").ok);
    // Nothing here calls connect, so the test has to poll. Session and connection state are
    // awaited separately, as one may show before the other.
    ASSERT_TRUE(eventually([&] { return service->has_v1_session(kId); }));
    ASSERT_TRUE(eventually([&] {
        return service->with_state([](DeviceServiceState& s) {
            const auto* d = find_device(s, kId);
            return d && d->connection_state == ConnectionState::connected;
        });
    }));
    // The 0 is the result code of an accepted Session::Start; a refusal shows as another number,
    // such as 18 in the Auth v3 cases.
    EXPECT_THAT(devices.device(0).log(), Contains(sim::note(sim::notes::answered("Session::Start", 0))));
}

// The fault's text is wrapped twice: the answer puts "Unable to connect to device: " before it,
// and lastEvent puts "Connect failed for" and the id before that.
TEST(ConnectBleDevice, FailureTextGoesIntoLastEvent) {
    VirtualClock clock;
    Rig rig(one_device(R"("layout":"legacy","faults":{"connect":{"error":"radio busy"}})"));
    CallResult answer = finish_call(rig, clock, "connect_ble_device", connect_args());
    EXPECT_EQ(answer, CallResult::rejected("Unable to connect to device: radio busy"));
    EXPECT_EQ(rig.last_event(), "Connect failed for AA:BB:CC:00:00:01: Unable to connect to device: radio busy");
    EXPECT_EQ(rig.entry()["connectionState"], "disconnected");
}

TEST(ConnectBleDevice, ASecondConnectWhileOneIsInFlightIsSkipped) {
    VirtualClock clock;
    Rig rig(one_device(R"("layout":"legacy","faults":{"connect":{"hang":true}})"));
    auto first = rig.backend.call_async("connect_ble_device", connect_args());
    // Waits for the Connect to show in the device's log. Without this the second call could
    // overtake the first and become the one in flight.
    ASSERT_TRUE(eventually([&] { return sim::count_calls(rig.device().log(), sim::Op::Connect) == 1; }));

    // A blocking call while the virtual clock stands still: the skipped connect has to answer
    // without waiting for any timer, and the first one can't run into its limit meanwhile.
    CallResult second = rig.backend.call("connect_ble_device", connect_args());
    ASSERT_TRUE(second.ok) << second;
    EXPECT_EQ((*second.ok)["lastEvent"],
              "Connect to AA:BB:CC:00:00:01 skipped: an auto-connect attempt is already in flight.");

    // Only now does time move, and the hanging connect ends by its own limit. Having skipped the
    // second call must not have freed or kept the first one's place.
    EXPECT_EQ(qorvi::testing::finish(first, clock, std::chrono::milliseconds(10)),
              CallResult::rejected(std::string(kConnectTimedOut)));
    EXPECT_THAT(rig.device().log(), Contains(sim::disconnect()));
    EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.connects_in_flight.empty(); }));
}

TEST(ConnectBleDevice, ACancelledRunFreesItsPlace) {
    Rig rig(one_device(R"("layout":"legacy","faults":{"connect":{"hang":true}})"));
    // Shared with the lambdas posted below, since some of them may still run after the connect has
    // ended and need a live signal then.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    auto executor = rig.backend.runtime().executor();
    // The handler ignores both the exception and the result: the test asks only that the run ends,
    // not how.
    asio::co_spawn(
        executor, connect_device(*rig.service(), std::string(kId)),
        asio::bind_cancellation_slot(cancel->slot(), [done](std::exception_ptr, auto&&...) { done->set_value(); }));
    ASSERT_TRUE(eventually([&] { return sim::count_calls(rig.device().log(), sim::Op::Connect) == 1; }));
    // The place is taken at this point, which gives the same check at the end its meaning.
    EXPECT_FALSE(rig.service()->with_state([](DeviceServiceState& s) { return s.connects_in_flight.empty(); }));
    // Cancelled from the runtime, again until it ends: a signal that arrives
    // between two of the run's waits may find no wait to cancel.
    for (int i = 0; i < 6000 && ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        asio::post(executor, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    // A wait of zero only asks whether the future is ready. The loop above gives up after 6000
    // rounds of 10 ms, which is the 60 s of the message.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the cancelled connect had not ended within 60 s of real time";
    EXPECT_TRUE(rig.service()->with_state([](DeviceServiceState& s) { return s.connects_in_flight.empty(); }));
}

// ---- Auth v3 on connect ----

TEST(AuthV3, AProvedDeviceGetsASealedSessionStart) {
    // Both sides need the same key for the proof to work: the device has it in `enrolledKeys`, and
    // store_key() files it here under S1, the serial that the device reports.
    Rig rig(one_device(
        fmt::format(R"("layout":"v1","deviceInfo":{{"serial":"S1","auth_model":3}},"enrolledKeys":["{}"])", kKeyHex)));
    store_key(rig.backend, "S1", kKeyHex);
    qorvi::testing::LogCapture captured;
    CallResult answer = rig.backend.call("connect_ble_device", connect_args());
    const std::string out = captured.take_out();
    ASSERT_TRUE(answer.ok) << answer;

    auto session = rig.writes(gatt::kSession);
    ASSERT_EQ(session.size(), 1u);
    // The plain Session::Start is the two bytes 01 01, as the refusals below show, so a length of
    // 22 tells that the sealed form went out. It opens with its counter, the high byte first: 00
    // 00 00 01 is 1.
    EXPECT_EQ(session[0].size(), 22u);
    EXPECT_EQ(Bytes(session[0].begin(), session[0].begin() + 4), (Bytes{0, 0, 0, 1})) << "Prove used counter 0";
    EXPECT_THAT(rig.device().log(), Contains(sim::note(sim::notes::answered("Session::Start", 0))));
    EXPECT_THAT(out, HasSubstr("[connect] Auth v3: AA:BB:CC:00:00:01 authorized, data plane sealed\n"));
    EXPECT_THAT(out, HasSubstr("[v1] ← Session::Start OK on AA:BB:CC:00:00:01\n"));
    EXPECT_TRUE(rig.holds_channel());
    EXPECT_TRUE(rig.service()->has_v1_session(kId));
}

// A failed authorisation doesn't end the connect by itself. Session::Start is still written, but
// plain, and the device decides; these devices don't allow plain sessions and answer 18, which
// ends in the rejection and a disconnect. Generations 2 and 4 lie on either side of the supported
// 3.
TEST(AuthV3, RefusalsLeaveTheDeviceUnsealedAndItsAnswerDecides) {
    const std::string v3_info = R"("deviceInfo":{"serial":"S1","auth_model":3})";
    const struct {
        const char* name;
        std::string members;
        bool key_stored;
        std::string logged;
        // Tells how far the attempt got: only the last two cases find a usable key and go on to
        // write to the secure channel.
        bool channel_open_written;
        // The stored key is dropped only when the device answers that it doesn't know it. A
        // ChannelOpen that times out leaves it in place, so a silent device doesn't cost the user
        // the pairing.
        bool key_left = true;
    } cases[] = {
        {"generation 2", R"("deviceInfo":{"serial":"S1","auth_model":2})", true,
         "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no longer "
         "pair with. Update the device firmware, then try again.",
         false},
        {"generation 4", R"("deviceInfo":{"serial":"S1","auth_model":4})", true,
         "APP_UPDATE_REQUIRED: This device needs a newer version of Qorvi Duzuzoz Urarud (it speaks pairing "
         "generation 4; this app supports up to 3). Update the app, then try again.",
         false},
        {"empty serial", R"("deviceInfo":{"serial":"","auth_model":3})", true,
         "keychain read failed: cannot store an enrollment key without a device serial", false},
        {"no key on this computer", v3_info, false,
         "no enrollment key on this machine — put the device in pairing mode and pair it again", false},
        {"device no longer knows the key", v3_info + fmt::format(R"(,"enrolledKeys":["{}"])", kOtherKeyHex), true,
         "the device no longer recognises this computer — pair it again", true, false},
        {"silent ChannelOpen",
         v3_info + R"(,"faults":{"write":{"characteristic":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a","reply":"none"}})",
         true, "ChannelOpen reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        Rig rig(one_device(R"("layout":"v1",)" + c.members));
        if (c.key_stored) store_key(rig.backend, "S1", kKeyHex);

        qorvi::testing::LogCapture captured;
        CallResult answer = finish_call(rig, clock, "connect_ble_device", connect_args());
        const std::string out = captured.take_out();

        EXPECT_THAT(out, HasSubstr("[connect] Auth v3: AA:BB:CC:00:00:01 not authorized — " + c.logged + "\n"));
        EXPECT_EQ(answer, CallResult::rejected(std::string(kNoSessionAfterListener)));
        // Exactly one write, and in its plain form; a sealed frame or a second attempt would fail
        // this.
        EXPECT_EQ(rig.writes(gatt::kSession), (std::vector<Bytes>{{0x01, 0x01}}));
        EXPECT_EQ(rig.writes(gatt::kSecureChannel).empty(), !c.channel_open_written);
        EXPECT_THAT(rig.device().log(), Contains(sim::note(sim::notes::answered("Session::Start", 18))));
        EXPECT_THAT(rig.device().log(), Contains(sim::disconnect()));
        EXPECT_FALSE(rig.holds_channel());
        // False in two ways: the key was never stored, or it was stored and then removed. In the
        // empty serial case the key filed under S1 stays untouched.
        EXPECT_EQ(rig.backend.services().enrollment_keys->read().contains("S1"), c.key_stored && c.key_left);
    }
}

// ---- the roads of the session ----

TEST(Session, TimeLimitsAndMissingAnswers) {
    // Whatever goes wrong on the way, the end is the same: the call is rejected, the link is cut,
    // the entry reads disconnected and no session is left. A refused Session::Start and an
    // unanswered one give the same error text, while the two time limits before it have their own.
    const struct {
        const char* name;
        std::string members;
        std::string error;
    } cases[] = {
        {"connect hangs for 15 s", R"("layout":"legacy","faults":{"connect":{"hang":true}})",
         std::string(kConnectTimedOut)},
        {"discovery hangs for 10 s", R"("layout":"legacy","faults":{"discoverServices":{"hang":true}})",
         std::string(kDiscoveryTimedOut)},
        {"Session::Start refused", R"("layout":"v1","session":{"result":5})", std::string(kNoSessionAfterListener)},
        {"Session::Start never answered",
         R"("layout":"v1","session":{"allowPlain":true},"faults":{"write":{"characteristic":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03","reply":"none"}})",
         std::string(kNoSessionAfterListener)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        Rig rig(one_device(c.members));
        // The coarser step suits the long limits: 15 s takes 1500 moves of 10 ms instead of 15000
        // of 1 ms.
        CallResult answer =
            finish_call(rig, clock, "connect_ble_device", connect_args(), std::chrono::milliseconds(10));
        EXPECT_EQ(answer, CallResult::rejected(c.error));
        EXPECT_THAT(rig.device().log(), Contains(sim::disconnect()));
        EXPECT_EQ(rig.entry()["connectionState"], "disconnected");
        EXPECT_FALSE(rig.service()->has_v1_session(kId));
    }
}

// A missing Session characteristic is no failure. The connect succeeds and the listener runs, but
// neither Auth v3 nor Session::Start is tried, so has_v1_session() stays false. The second case
// omits the UUID of Session from an otherwise v1 device to show that the characteristic decides
// and not the layout.
TEST(Session, DevicesWithoutASessionCharacteristic) {
    const struct {
        const char* name;
        std::string members;
    } cases[] = {
        {"legacy only", R"("layout":"legacy")"},
        {"v1 without Session", R"("layout":"v1","omit":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(one_device(c.members));
        CallResult answer = rig.backend.call("connect_ble_device", connect_args());
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_TRUE(rig.writes(gatt::kSession).empty());
        EXPECT_THAT(rig.device().log(), Not(Contains(sim::read(gatt::kDeviceInfo)))) << "no Auth v3";
        EXPECT_FALSE(rig.service()->has_v1_session(kId));
        EXPECT_TRUE(rig.listening());
    }
}

TEST(Session, AConnectedDeviceWithListenerAndSessionIsOnlyChecked) {
    Rig rig(one_device(R"("layout":"v1","session":{"allowPlain":true})"));
    ASSERT_TRUE(rig.backend.call("connect_ble_device", connect_args()).ok);
    ASSERT_EQ(rig.writes(gatt::kSession).size(), 1u);
    // The counts are taken after the first connect, so the comparisons below see only what
    // establish_session() adds, which has to be nothing.
    const auto connects = sim::count_calls(rig.device().log(), sim::Op::Connect);
    const auto discoveries = sim::count_calls(rig.device().log(), sim::Op::DiscoverServices);

    ble::PeripheralHandle peripheral = rig.devices.device(0).peripheral;
    auto outcome = rig.run(establish_session(*rig.service(), peripheral)).get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->subscribed);
    EXPECT_TRUE(outcome->characteristics.v1_ready());
    EXPECT_EQ(rig.writes(gatt::kSession).size(), 1u) << "nothing more written to Session";
    EXPECT_EQ(sim::count_calls(rig.device().log(), sim::Op::Connect), connects);
    EXPECT_EQ(sim::count_calls(rig.device().log(), sim::Op::DiscoverServices), discoveries);
}

// Here the link is up from the start, so establish_session() first tries Session::Start over the
// listener that is already there. The reply 018100000105 ends in result 5, NotAuthorized, and
// `times` limits it to one write; the next Session::Start reaches the controller, which allows
// plain sessions.
TEST(Session, NotAuthorizedOnTheConnectedRoadFallsBackToAFreshListener) {
    // The first Session::Start is answered NotAuthorized, the next one Ok.
    Rig rig(one_device(
        R"("layout":"v1","connected":true,"session":{"allowPlain":true},)"
        R"("faults":{"write":{"characteristic":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03","replyHex":"018100000105","times":1}})"));
    ble::PeripheralHandle peripheral = rig.devices.device(0).peripheral;
    auto service = rig.service();
    // The test discovers the services itself, as no connect has run to do it. The handle is a
    // parameter of the lambda and not a capture, so it is copied into the coroutine's frame and
    // doesn't depend on the lambda object.
    ASSERT_TRUE(rig.run([](ble::PeripheralHandle p) -> asio::awaitable<bool> {
                       co_return bool(co_await p->discover_services());
                   }(peripheral))
                    .get());
    // A listener without a session phase runs on the link already.
    auto ready = ensure_notification_listener(rig.backend.runtime().executor(), *service, peripheral, std::string(kId),
                                              std::nullopt);
    // Empty when a listener for this id is registered already, so this also proves that the call
    // started one.
    ASSERT_TRUE(ready);
    // Its stream is open once it signals.
    ASSERT_TRUE(rig.run(ready->next()).get());

    qorvi::testing::LogCapture captured;
    auto outcome = rig.run(establish_session(*service, peripheral)).get();
    const std::string out = captured.take_out();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_THAT(out, HasSubstr("[v1] Session::Start failed on already-connected path for AA:BB:CC:00:00:01 (v1 "
                               "Session::Start rejected: NotAuthorized); forcing fresh listener.\n"));
    // One write for the refused attempt and one for the fresh listener's.
    EXPECT_EQ(rig.writes(gatt::kSession).size(), 2u);
    EXPECT_TRUE(service->has_v1_session(kId));
    EXPECT_EQ(sim::count_calls(rig.device().log(), sim::Op::Connect), 0u) << "the link was kept";
}

TEST(Session, PinLockedDevicesAreDisconnectedWithTheirText) {
    Rig rig(one_device(R"("layout":"v1","session":{"allowPlain":true})"));
    // This same device connects without trouble in the Outcomes test, so the rejection comes from
    // the mark set here.
    rig.service()->with_state([](DeviceServiceState& s) { s.pin_required.emplace(kId); });
    CallResult answer = rig.backend.call("connect_ble_device", connect_args());
    EXPECT_EQ(answer, CallResult::rejected(std::string(kPinLocked)));
    EXPECT_THAT(rig.device().log(), Contains(sim::disconnect()));
}

// ---- the listener ----

TEST(Listener, AnEndedStreamIsRecorded) {
    Rig rig(one_device(R"("layout":"legacy")"));
    ASSERT_TRUE(rig.backend.call("connect_ble_device", connect_args()).ok);
    // Count and log capture both start before the link is dropped, since the listener may end at
    // any moment after that.
    const std::size_t before = rig.snapshots();
    qorvi::testing::LogCapture captured;
    rig.device().peripheral->drop_link();
    // Two waits, because the listener leaves the set and the snapshot goes out at separate
    // moments. Once both have happened, the log and lastEvent can be read.
    ASSERT_TRUE(eventually([&] { return !rig.listening(); }));
    ASSERT_TRUE(eventually([&] { return rig.snapshots() == before + 1; }));
    const std::string out = captured.take_out();
    EXPECT_THAT(out, HasSubstr("[ble] listener for AA:BB:CC:00:00:01 stopped: BLE notification stream ended.\n"));
    EXPECT_EQ(rig.last_event(), "Notification listener for Qorvi Lab stopped: BLE notification stream ended.");
    EXPECT_EQ(rig.entry()["notificationsSubscribed"], false);
    EXPECT_EQ(rig.entry()["connectionState"], "connected") << "left as it was";
}

TEST(Listener, AMinuteOfSilenceKeepsIt) {
    VirtualClock clock;
    Rig rig(one_device(R"("layout":"legacy")"));
    ASSERT_TRUE(finish_call(rig, clock, "connect_ble_device", connect_args()).ok);
    // Moves one second at a time and not 60 at once, so that a timer set again after each expiry
    // also gets its turns.
    for (int i = 0; i < 60; ++i) clock.advance(std::chrono::seconds(1));
    qorvi::testing::quiet_period();  // for a listener that would wrongly give up
    EXPECT_TRUE(rig.listening());
    EXPECT_EQ(rig.entry()["notificationsSubscribed"], true);
}

// Of the three frames sent, the event and the Session frame are followed by a snapshot each and
// the Command frame by none, which makes two in all.
TEST(Listener, OnlyCommandFramesGoWithoutASnapshot) {
    Rig rig(one_device(R"("layout":"v1","session":{"allowPlain":true})"));
    ASSERT_TRUE(rig.backend.call("connect_ble_device", connect_args()).ok);
    const std::size_t before = rig.snapshots();
    // Sent first on purpose: one listener takes the frames in order, so by the time the later
    // event has come through, a snapshot for this frame would have been counted.
    rig.device().peripheral->notify(gatt::kCommand, Bytes{0x01, 0x0a});
    rig.device().controller->send_event(7, "");
    ASSERT_TRUE(rig.backend.events().wait_for("iot-event"));
    ASSERT_TRUE(eventually([&] { return rig.snapshots() >= before + 1; }));
    // A Session frame nobody waits for is dropped, and still followed by one.
    rig.device().peripheral->notify(gatt::kSession, Bytes{0x01, 0x81, 0x00, 0x00, 0x01, 0x05});
    ASSERT_TRUE(eventually([&] { return rig.snapshots() >= before + 2; }));
    EXPECT_EQ(rig.snapshots(), before + 2) << "the Command frame emitted none";
    // Event number 7 reaches the front end by name, as "disconnected", and an empty text adds no
    // member to the payload.
    EXPECT_EQ(core::compact(rig.backend.events().payloads("iot-event").at(0)),
              R"({"deviceId":"AA:BB:CC:00:00:01","event":"disconnected"})");
}

// The risk is a double dispatch: with two streams open on one link, each holds the same
// notification. If both listeners passed everything on, three events sent would arrive as more
// than three.
TEST(Listener, AReconnectLeavesOneListenerAndDispatchesEachNotificationOnce) {
    // Without Session the second connect's listener starts at once, while the
    // first one still waits on the same link: both streams hold what follows.
    Rig rig(one_device(R"("layout":"v1","omit":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03"])"));
    auto& events = rig.backend.events();
    ASSERT_TRUE(rig.backend.call("connect_ble_device", connect_args()).ok);
    ASSERT_TRUE(rig.backend.call("connect_ble_device", connect_args()).ok);

    // The first listener takes this one, sees the newer connect and ends.
    rig.device().controller->send_event(6, "a");
    ASSERT_TRUE(events.wait_for("iot-event", 1));
    // By now the first listener should be gone, so this event has to come from the newer one.
    rig.device().controller->send_event(7, "b");
    ASSERT_TRUE(events.wait_for("iot-event", 2));

    // The older listener's end must not remove the entry of the newer one, as both are kept under
    // the same id. If it did, `listening()` would be false and the call below would start another
    // listener.
    EXPECT_TRUE(rig.listening());
    EXPECT_FALSE(ensure_notification_listener(rig.backend.runtime().executor(), *rig.service(),
                                              rig.devices.device(0).peripheral, std::string(kId), std::nullopt))
        << "the newer listener is still registered";

    // One more event after the older listener has ended shows that the remaining one still
    // dispatches.
    rig.device().controller->send_event(6, "c");
    ASSERT_TRUE(events.wait_for("iot-event", 3));
    // Compares names in order of arrival, where 6 stands for connected and 7 for disconnected. A
    // repeated event would lengthen the list, and a lost one would already have failed a wait
    // above.
    std::vector<std::string> seen;
    for (const auto& p : events.payloads("iot-event")) seen.push_back(p["event"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"connected", "disconnected", "connected"}))
        << "each event once, in order";
}

}  // namespace
}  // namespace qorvi::device_service
