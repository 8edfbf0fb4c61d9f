// The service handle: the snapshot event, the secure-channel table,
// registration of adopted devices, and the per-device session parts.

#include "device_service/device_service.hpp"

#include "core/files.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/recording_events.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace qorvi::device_service {
namespace {

namespace fs = std::filesystem;
using qorvi::testing::RecordingEventSink;

core::AppHandle app_with(std::shared_ptr<RecordingEventSink> sink) { return core::AppHandle(std::move(sink), {}); }

// An emission without a handle is dropped, not queued: the first sink gets one event, although
// emit_snapshot ran twice before the second handle took over.
TEST(SnapshotEvent, NothingIsSentBeforeAHandleIsAttached) {
    DeviceService service(std::nullopt);
    service.emit_snapshot();  // does not fail
    auto first = std::make_shared<RecordingEventSink>();
    auto second = std::make_shared<RecordingEventSink>();

    service.attach_app_handle(app_with(first));
    service.emit_snapshot();
    // The temporary copy dies at the end of this line, but the handle it attached stays, as it
    // sits in state that the copies share.
    DeviceService{service}.attach_app_handle(app_with(second));  // any copy of the handle
    service.with_state([](DeviceServiceState& s) { s.last_event = "Later."; });
    service.emit_snapshot();

    ASSERT_EQ(first->events().size(), 1u);
    EXPECT_EQ(first->events()[0].name, "ble://snapshot");
    EXPECT_EQ(core::compact(first->events()[0].payload),
              R"({"isScanning":false,"transportReady":false,"scanRequestCount":0,"pendingSessionCount":0,)"
              R"("lastEvent":"BLE skeleton initialized. No native adapter is attached yet.","discoveredDevices":[],)"
              R"("deviceIdMigrations":{},"pinRequiredDeviceIds":[]})");
    ASSERT_EQ(second->events().size(), 1u) << "the second handle replaced the first";
    EXPECT_EQ(second->events()[0].payload["lastEvent"], "Later.");
}

// Each thread t stores t devices and the text of t under one lock, then emits after releasing it.
// Another thread may change the state in between, so a payload can carry another thread's number,
// but its two values must still agree: "3" with one device would be a torn snapshot. Four threads
// with 50 rounds each give 200 events, so none may be dropped or merged.
TEST(SnapshotEvent, RacingEmissionsEachSendAWholeSnapshot) {
    DeviceService service(std::nullopt);
    auto sink = std::make_shared<RecordingEventSink>();
    service.attach_app_handle(app_with(sink));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                service.with_state([&](DeviceServiceState& s) {
                    s.devices.assign(static_cast<std::size_t>(t), BleDeviceSnapshot{});
                    s.last_event = std::to_string(t);
                });
                service.emit_snapshot();
            }
        });
    }
    // The threads use the service by reference, so they must end before it goes out of scope;
    // joining first also makes the event count final.
    for (auto& th : threads) th.join();
    const auto payloads = sink->payloads("ble://snapshot");
    ASSERT_EQ(payloads.size(), 200u);
    for (const auto& p : payloads)
        ASSERT_EQ(p["lastEvent"].get<std::string>(), std::to_string(p["discoveredDevices"].size()));
}

// A channel with a known key, and a frame as the device would seal it.
secure_channel::V3Channel channel_with_key(std::uint8_t fill) {
    // The same fill byte gives the same key in device_frame, which is how a test pairs a channel
    // with frames it can open.
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    secure_channel::V3Channel c;
    c.key = crypto::Key32(std::span<const std::uint8_t, 32>(key));
    return c;
}

// The 12-byte nonce is 0x01, seven zero bytes and the counter with its high byte first, so counter
// 9 ends it with 00 00 00 09. Only those last four bytes travel in front of the sealed data, and
// the opening side has to rebuild the rest. The frame kind goes in as associated data: it is not
// part of the frame, but opening with another kind fails.
core::Bytes device_frame(std::uint8_t fill, std::uint32_t counter, std::uint8_t kind, core::Bytes plain) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    std::array<std::uint8_t, 12> nonce{0x01};
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    const std::uint8_t aad[] = {kind};
    auto sealed = crypto::aes256gcm_seal(key, nonce, aad, plain).value();
    core::Bytes frame(nonce.begin() + 8, nonce.end());
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    return frame;
}

// Ids match by exact letter case, so aa:00 misses the entry for AA:00. A hit logs nothing, while a
// miss names the ids held, quoted and escaped, as the quote inside the second id shows.
TEST(ChannelTable, LookupsAreExactAndAMissLogsTheHolders) {
    DeviceService service(std::nullopt);
    service.store_device_channel("AA:00", channel_with_key(1));
    service.store_device_channel("BB:\"0", channel_with_key(2));
    const struct {
        const char* id;
        bool found;
        const char* log;
    } cases[] = {
        {"AA:00", true, ""},
        {"aa:00", false, "[v1] no Auth v3 channel for aa:00; channels held for [\"AA:00\", \"BB:\\\"0\"]\n"},
        {"CC:00", false, "[v1] no Auth v3 channel for CC:00; channels held for [\"AA:00\", \"BB:\\\"0\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        qorvi::testing::LogCapture captured;
        ChannelHandle handle = service.channel_for_device(c.id);
        EXPECT_EQ(captured.take_err(), c.log);
        EXPECT_EQ(handle != nullptr, c.found);
    }
    qorvi::testing::LogCapture captured;
    EXPECT_EQ(DeviceService(std::nullopt).channel_for_device("AA:00"), nullptr);
    EXPECT_EQ(captured.take_err(), "[v1] no Auth v3 channel for AA:00; channels held for []\n");
}

// Forgetting a session drops the table entry and the device's session mark and leaves BB:00 alone.
// A handle taken before that must still own a working key and its counters.
TEST(ChannelTable, AHandleOutlivesItsEntryAndKeepsItsCounters) {
    DeviceService service(std::nullopt);
    secure_channel::V3Channel proved = channel_with_key(7);
    proved.send_counter = 2;  // as the proof exchange left it
    service.store_device_channel("AA:00", std::move(proved));
    service.with_state([](DeviceServiceState& s) { s.session_ok_devices = {"AA:00", "BB:00"}; });

    ChannelHandle handle = service.channel_for_device("AA:00");
    ASSERT_TRUE(handle);
    service.forget_device_session("AA:00");
    service.with_state([](DeviceServiceState& s) {
        EXPECT_TRUE(s.channels.empty());
        EXPECT_EQ(s.session_ok_devices, IdSet{"BB:00"});
    });

    const std::uint8_t hello[] = {'h', 'i'};
    auto sealed =
        handle->use([&](secure_channel::V3Channel& c) { return c.seal(secure_channel::frame_kind::kCommand, hello); });
    ASSERT_TRUE(sealed);
    // The first four bytes of a sealed frame are its counter. A channel that started again at 0
    // would repeat a nonce under the same key, which breaks GCM.
    EXPECT_EQ(core::hex(std::span(*sealed).first(4)), "00000002") << "the stored counters went on";
    // Counter 9 is accepted on the first frame received, so the device's numbers need not start at
    // 0.
    auto opened = handle->use([&](secure_channel::V3Channel& c) {
        return c.open(secure_channel::frame_kind::kEvent,
                      device_frame(7, 9, secure_channel::frame_kind::kEvent, {'o', 'k'}));
    });
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(*opened, (core::Bytes{'o', 'k'}));

    service.forget_device_session("AA:00");  // nothing left: no change, no failure
}

// Storing puts a new channel object in the table and does not write into the old one: the old
// handle still reads 0 while the new one reads 5. Code that keeps a handle therefore goes on with
// the old key until it looks the device up again.
TEST(ChannelTable, StoringReplacesTheDevicesChannel) {
    DeviceService service(std::nullopt);
    service.store_device_channel("AA:00", channel_with_key(1));
    ChannelHandle old_handle = service.channel_for_device("AA:00");
    secure_channel::V3Channel newer = channel_with_key(2);
    newer.send_counter = 5;
    service.store_device_channel("AA:00", std::move(newer));
    ChannelHandle current = service.channel_for_device("AA:00");
    ASSERT_NE(current, old_handle);
    EXPECT_EQ(current->use([](secure_channel::V3Channel& c) { return c.send_counter; }), 5u);
    EXPECT_EQ(old_handle->use([](secure_channel::V3Channel& c) { return c.send_counter; }), 0u);
}

// Members are built in the order declared: the path needs the directory and the service needs the
// path, so reordering them would read an unbuilt member. Destruction runs in reverse, so the
// directory goes last.
class Registration : public ::testing::Test {
protected:
    qorvi::testing::TempDir dir;
    fs::path file = dir / "managed-ble-devices.json";
    DeviceService service{file};

    void list(std::vector<std::string> ids) {
        service.with_state([&](DeviceServiceState& s) {
            for (auto& id : ids) {
                BleDeviceSnapshot d;
                d.device_id = id;
                s.devices.push_back(d);
            }
        });
    }
};

// The file maps names to ids, not ids to names, and is compared byte for byte: two-space indent
// and no final newline. The event shows the name when one is given and the id otherwise.
TEST_F(Registration, MarksTheListedDeviceManagedAndRecordsItsName) {
    list({"AA:00", "BB:00"});
    service.register_adopted_device("BB:00", "Stage");
    const BleServiceStatus s = service.snapshot_under_lock();
    EXPECT_EQ(s.last_event, "Device Stage adopted and registered as managed.");
    EXPECT_EQ(s.discovered_devices[0].status, DeviceStatus::adopt);
    EXPECT_EQ(s.discovered_devices[1].status, DeviceStatus::managed);
    EXPECT_EQ(core::read_file(file).value(),
              "{\n  \"managedDeviceIds\": [\n    \"BB:00\"\n  ],\n  \"managedDeviceNames\": {\n    \"Stage\": "
              "\"BB:00\"\n  }\n}");
    EXPECT_TRUE(service.has_managed_devices());
}

// Registration does not add a device to the list. The id is remembered as managed, and the next
// stored scan result takes its status from that.
TEST_F(Registration, AnUnlistedDeviceIsManagedFromTheNextRefresh) {
    service.register_adopted_device("CC:00", std::nullopt);
    EXPECT_EQ(service.snapshot_under_lock().last_event, "Device CC:00 adopted and registered as managed.");
    EXPECT_TRUE(service.known_devices_under_lock().empty());
    EXPECT_THAT(core::read_file(file).value(), ::testing::HasSubstr("\"CC:00\""));

    DiscoveredDeviceRead read;
    read.devices.resize(1);
    read.devices[0].device_id = "CC:00";
    read.seen_count = 1;
    service.store_discovered_devices(read);
    EXPECT_EQ(service.known_devices_under_lock().at(0).status, DeviceStatus::managed);
}

TEST_F(Registration, AgainWithoutANameDoesNotRewriteTheFile) {
    service.register_adopted_device("AA:00", "Lab");
    // The sentinel replaces the saved file and survives only if the next registration writes
    // nothing. The later name Lab 2 is new, so that call does write.
    ASSERT_TRUE(core::write_file_atomic(file, "sentinel"));
    service.register_adopted_device("AA:00", std::nullopt);
    EXPECT_EQ(core::read_file(file).value(), "sentinel");
    EXPECT_EQ(service.snapshot_under_lock().last_event, "Device AA:00 adopted and registered as managed.");
    service.register_adopted_device("AA:00", "Lab 2");
    EXPECT_THAT(core::read_file(file).value(), ::testing::HasSubstr(R"("Lab 2": "AA:00")"));
}

TEST_F(Registration, AFailedWriteIsNotShownButTheDeviceIsManaged) {
    // The path now names an existing directory, which a file write cannot replace, so saving
    // fails. The device still becomes managed in memory, and last_event does not mention the
    // failure.
    service.with_state([&](DeviceServiceState& s) { s.persistence_path = dir.path(); });
    service.register_adopted_device("AA:00", "Lab");
    EXPECT_EQ(service.snapshot_under_lock().last_event, "Device Lab adopted and registered as managed.");
    EXPECT_TRUE(service.has_managed_devices());
}

/// An adapter that lists nothing; only its identity matters here.
struct QuietAdapter final : ble::Adapter {
    ble::Async<void> start_scan(ble::ScanFilter) override { co_return core::Outcome<void>{}; }
    ble::Async<void> stop_scan() override { co_return core::Outcome<void>{}; }
    ble::Async<std::vector<ble::PeripheralHandle>> peripherals() override {
        co_return std::vector<ble::PeripheralHandle>{};
    }
};

// Parts are changed through one handle and read through the other, so a member that a copy
// duplicated instead of sharing would show up.
TEST(SessionParts, CopiesOfTheHandleShareEveryPart) {
    DeviceService service(std::nullopt);
    DeviceService copy = service;

    EXPECT_FALSE(copy.stored_adapter());
    auto adapter = std::make_shared<QuietAdapter>();
    service.store_adapter(adapter);
    EXPECT_EQ(copy.stored_adapter(), ble::AdapterHandle(adapter));
    copy.store_adapter(std::nullopt);
    EXPECT_FALSE(service.stored_adapter());
    EXPECT_TRUE(copy.add_v1_session("AA:00"));
    EXPECT_FALSE(service.add_v1_session("AA:00")) << "already there";
    EXPECT_TRUE(service.has_v1_session("AA:00"));
    service.remove_v1_session("AA:00");
    EXPECT_FALSE(copy.has_v1_session("AA:00"));

    // There is one lock per device, the same through both copies: senders to one device contend
    // for it, while those to different devices take different locks.
    EXPECT_EQ(copy.v1_send_lock("AA:00"), service.v1_send_lock("AA:00"));
    EXPECT_NE(service.v1_send_lock("AA:00"), service.v1_send_lock("BB:00"));

    copy.with_state([](DeviceServiceState& s) { s.last_event = "shared"; });
    EXPECT_EQ(service.snapshot_under_lock().last_event, "shared");
}

}  // namespace
}  // namespace qorvi::device_service
