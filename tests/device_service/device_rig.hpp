#pragma once
// The back end with its simulated Bluetooth controllers on a virtual clock,
// as the device command suites drive it: one device "Qorvi Lab", the key
// this computer holds for it, and readers of what the controller received.

#include "device_service/text_command.hpp"
#include "device_service/text_route.hpp"

#include "core/json.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "sim/ble/fleet.hpp"
#include "support/backend.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qorvi::device_service {

using core::Bytes;
using core::Value;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using qorvi::testing::VirtualClock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

inline constexpr std::string_view kId = "AA:BB:CC:00:00:01";
inline constexpr std::string_view kKeyHex = "1111111111111111111111111111111111111111111111111111111111111111";
inline const std::string kPlainV1 = R"("layout":"v1","session":{"allowPlain":true})";
inline const std::string kCommandUuid = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";

/// A fleet of one device "Qorvi Lab" with these members added.
inline std::string one_device(std::string_view members) {
    return fmt::format(R"({{"peripherals":[{{"id":"{}","name":"Qorvi Lab",{}}}]}})", kId, members);
}

/// The members of a v3 device that knows this computer's key.
inline std::string sealed_v1(std::string_view more = "") {
    return fmt::format(R"("layout":"v1","deviceInfo":{{"serial":"S1","auth_model":3}},"enrolledKeys":["{}"]{}{})",
                       kKeyHex, more.empty() ? "" : ",", more);
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Rig {
    sim::Fleet devices;
    VirtualClock clock;
    Backend backend;

    explicit Rig(const std::string& json, bool store_key = false)
        : devices(sim::Fleet::from_json(json).value()), backend(BackendOptions{.fleet = devices}) {
        if (store_key) {
            auto key = core::from_hex(kKeyHex).value();
            EXPECT_TRUE(
                backend.services().enrollment_keys->store("S1", std::span<const std::uint8_t, 32>(key.data(), 32)));
        }
        backend.call("start_ble_scan");
    }
    std::shared_ptr<DeviceService> service() { return backend.services().state.get<DeviceService>(); }
    const sim::Device& device() { return devices.device(0); }
    std::vector<sim::Request> requests() { return device().controller->requests(); }
    std::vector<Bytes> writes(const ble::Uuid& uuid) { return sim::writes_to(device().log(), uuid); }
    std::size_t snapshots() { return backend.events().payloads(core::events::kSnapshot.name).size(); }
    std::string last_event() { return service()->snapshot_under_lock().last_event; }
    Value entry() {
        const Value snapshot = to_json(service()->snapshot_under_lock());
        for (const auto& d : snapshot["discoveredDevices"])
            if (d["deviceId"] == kId) return d;
        return Value();
    }

    std::future<CallResult> start(std::string_view name, Value args) {
        return backend.call_async(name, std::move(args));
    }
    CallResult finish(std::future<CallResult>& pending, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        return qorvi::testing::finish(pending, clock, step);
    }
    CallResult call(std::string_view name, Value args, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        auto pending = start(name, std::move(args));
        return finish(pending, step);
    }
    /// Sends without moving the clock: the device's answers, due 20 ms of
    /// clock time after the write, come only when the test advances it.
    CallResult send_now(std::string_view text) {
        auto pending = start("send_ble_command", Value{{"deviceId", kId}, {"commandText", text}});
        if (pending.wait_for(qorvi::testing::kRealLimit) != std::future_status::ready)
            return CallResult::rejected(
                fmt::format("send_now: no answer within {} s of real time", qorvi::testing::kRealLimit.count()));
        return pending.get();
    }
    CallResult send(std::string_view text, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        return call("send_ble_command", Value{{"deviceId", kId}, {"commandText", text}}, step);
    }
};

/// What one Command request carried: its opcode and its 0x80 record.
struct Seen {
    std::uint8_t opcode;
    std::optional<std::string> body;
    bool operator==(const Seen&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << fmt::format("op 0x{:02x} body {}", s.opcode, s.body ? *s.body : "none");
}
inline std::vector<Seen> seen(const std::vector<sim::Request>& requests) {
    std::vector<Seen> out;
    for (const auto& r : requests) {
        auto body = r.record(0x80);
        out.push_back({r.opcode, body ? std::optional(text_of(*body)) : std::nullopt});
    }
    return out;
}

inline const std::string kLegacy = R"("layout":"legacy")";

/// Lines the device received on the legacy command characteristic.
inline std::vector<std::string> lines(Rig& rig) { return rig.device().controller->lines(); }

/// A JSON document of exactly `size` bytes.
inline std::string document(std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }

}  // namespace qorvi::device_service
