/*
 * Runs the adoption commands on a device over Bluetooth LE: scanning, probing, enrolling,
 * unlocking and resetting. The first four take the service's adapter, hand the protocol work to
 * the scan and pairing functions, log the result and answer it as JSON, or the error as text.
 * Adoption and unlocking work with the service's enrollment store, from which a reset removes the
 * device's key. A reset depends on its order: the serial is read first, then the sealed message
 * goes out on a channel that must already exist, and only then is local state cleared.
 */
#include "adoption/commands.hpp"

#include "adoption/link.hpp"
#include "adoption/pairing.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/file_cache.hpp"
#include "device_service/registry.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "v1_transport/gatt.hpp"
#include "v1_transport/tlv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qorvi::adoption {

namespace {

using core::fail;
using core::Outcome;
using core::Value;
using device_service::DeviceService;
using namespace secure_channel;
namespace gatt = v1_transport::gatt;

inline constexpr std::uint64_t kDefaultScanSecs = 4;
/// DeviceMgmt::Reset: message type 6 with the one record 0x10 "RESET".
inline constexpr std::uint8_t kResetMessage = 0x06;
inline constexpr std::uint8_t kResetTag = 0x10;
inline constexpr std::string_view kResetWord = "RESET";

/// The adapter the adoption commands work on: the service's adapter, or
/// `no_adapter` when the computer has none.
asio::awaitable<Outcome<ble::AdapterHandle>> adapter_or(const DeviceService& service, std::string_view no_adapter) {
    // The answer has two layers: the outer one tells whether the lookup worked, the inner one
    // whether there is an adapter. Both are checked before the handle is moved out.
    auto found = co_await device_service::current_adapter(service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail(std::string(no_adapter));
    co_return std::move(**found);
}

/// Ok(<rendered>) or Err("<text>").
template <class T, class Render>
std::string debug_result(const Outcome<T>& result, Render render) {
    // render is called only for a success, so it never has to deal with a missing value.
    return result ? core::debug_tuple("Ok", {render(*result)})
                  : core::debug_tuple("Err", {core::debug_str(result.error())});
}

/// [(Some("Qorvi Lab"), Some(-60)), (None, None)]
std::string debug_candidates(const std::vector<AdoptablePeripheral>& found) {
    // The ids are left out, so two candidates with the same name and signal strength look alike in
    // the log. An empty list gives "[]".
    std::vector<std::string> pairs;
    for (const auto& p : found)
        pairs.push_back(fmt::format("({}, {})", core::debug_opt_str(p.name), core::debug_opt_int(p.rssi)));
    return fmt::format("[{}]", fmt::join(pairs, ", "));
}

// Starting from an array makes an empty scan answer [] and not null. A missing name or rssi stays
// in the entry as a null member.
Value to_json(const std::vector<AdoptablePeripheral>& found) {
    Value out = Value::array();
    for (const auto& p : found) {
        Value entry = Value::object();
        entry["peripheral_id"] = p.peripheral_id;
        entry["name"] = core::or_null(p.name);
        entry["rssi"] = core::or_null(p.rssi);
        out.push_back(std::move(entry));
    }
    return out;
}

/// The device's serial from its identity record, when everything on the way
/// works and the record names one; silent otherwise.
asio::awaitable<std::optional<std::string>> serial_of(const DeviceService& service, std::string_view id) {
    // Each failure on the way ends in nullopt and not in an error, because the reset must go ahead
    // without a serial; the only loss is that the enrollment key is not removed afterwards.
    auto adapter = co_await device_service::current_adapter(service);
    if (!adapter || !*adapter) co_return std::nullopt;
    auto peripheral = co_await device_service::listed_peripheral(***adapter, id);
    if (!peripheral || !*peripheral) co_return std::nullopt;
    auto info = co_await read_device_info(***peripheral);
    if (!info || info->serial.empty()) co_return std::nullopt;
    co_return std::move(info->serial);
}

/// Sends DeviceMgmt::Reset sealed on the device's channel; on success the
/// channel and the device's other per-device entries are forgotten.
asio::awaitable<Outcome<void>> send_reset(const DeviceService& service, const std::string& id) {
    auto adapter = co_await adapter_or(service, kNoAdapterReset);
    if (!adapter) co_return fail(std::move(adapter.error()));
    auto peripheral = co_await device_service::listed_peripheral(**adapter, id);
    if (!peripheral) co_return fail(fmt::format("peripherals: {}", peripheral.error()));
    // Here the lookup itself worked but did not find the id; a lookup that failed has been
    // answered above with the "peripherals:" prefix.
    if (!*peripheral) co_return fail(fmt::format("Device {} is not connected.", id));
    // Moved into a local so that this coroutine holds its own handle while the write is suspended.
    const ble::PeripheralHandle device = std::move(**peripheral);

    // Kept for this one request even when another task drops it from the table meanwhile.
    const device_service::ChannelHandle channel = service.channel_for_device(id);
    // No channel is opened here: a device without one gets this error before anything is written
    // to it.
    if (!channel) co_return fail(std::string(kResetNeedsChannel));

    // Five bytes, the letters alone: the length of a string_view does not count a terminating
    // zero.
    const Bytes word(kResetWord.begin(), kResetWord.end());
    auto plaintext = v1_transport::encode_frame(kResetMessage, {v1_transport::TlvRecord{kResetTag, word}});
    if (!plaintext) co_return fail(std::move(plaintext.error()));
    // Only the sealed bytes or the error leave the callback; the reference to the channel is not
    // kept for the write, which suspends.
    auto sealed = channel->use([&](V3Channel& ch) { return ch.seal(frame_kind::kDeviceMgmt, *plaintext); });
    if (!sealed) co_return fail(fmt::format("seal Reset: {}", sealed.error().message()));

    // By UUID alone among what the connection's discovery found, first match.
    auto characteristics = device->characteristics();
    // The iterator points into the local list above, which therefore has to stay alive until the
    // write has finished.
    auto mgmt =
        std::ranges::find_if(characteristics, [](const ble::Characteristic& c) { return c.uuid == gatt::kDeviceMgmt; });
    if (mgmt == characteristics.end()) co_return fail("DeviceMgmt characteristic not found on this device.");

    // The size logged is that of the sealed frame, not of the plaintext.
    core::log_out("v3", "→ DeviceMgmt::Reset ({} bytes) to {}", sealed->size(), id);
    // A write with response succeeds only once the peripheral has acknowledged it, so the session
    // is not forgotten on the strength of a message that was merely queued.
    if (auto written = co_await device->write(*mgmt, *sealed, ble::WriteType::WithResponse); !written)
        co_return fail(fmt::format("write DeviceMgmt::Reset: {}", written.error()));
    // Reached only after a successful write; each earlier return leaves the service's entries for
    // the device as they were.
    service.forget_device_session(id);
    co_return Outcome<void>{};
}

/// Removes the device's cache file; a file that is not there is no news.
asio::awaitable<void> clear_file_cache(const core::AppHandle& app, const std::string& id) {
    // Without a data directory there is no path to clear, and the reset carries on without a log
    // line.
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return;
    const auto file = device_service::ble_cache_file(*data_dir, id);
    // Taken as every change of the file takes it, so that no save overlaps the removal.
    auto file_lock = device_service::ble_cache_file_lock(file);
    // Named although it is not read again, so that it lasts to the end of the function, past the
    // removal; a discarded temporary would be gone before it.
    auto held = co_await file_lock->lock();
    // With an error code given, remove reports failure through it instead of throwing. A missing
    // file returns false and leaves the code clear, so neither branch below logs.
    std::error_code ec;
    const bool removed = std::filesystem::remove(file, ec);
    if (ec)
        core::log_err("reset", "could not clear the cache for {}: {}", id, ec.message());
    else if (removed)
        core::log_out("reset", "cleared the file cache for {}", id);
}

}  // namespace

asio::awaitable<Outcome<Value>> adoption_scan(std::optional<std::uint64_t> timeout_secs,
                                              std::shared_ptr<DeviceService> service) {
    // Only an absent timeout takes the default of 4 seconds; a given 0 is passed on as 0.
    const std::uint64_t window = timeout_secs.value_or(kDefaultScanSecs);
    core::log_err("adopt-cmd", "adoption_scan(timeout={}s) invoked", window);
    // The lookup is written out here instead of going through adapter_or, so that a missing
    // adapter gets its own log line.
    auto found = co_await device_service::current_adapter(*service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) {
        core::log_err("adopt-cmd", "adoption_scan: NO ADAPTER");
        co_return fail(std::string(kNoAdapter));
    }
    core::log_err("adopt-cmd", "adoption_scan: adapter acquired, calling scan_for_qorvi");
    // The three stars go through the outcome, the inner result and the handle to the adapter
    // itself; found keeps that handle for as long as the scan is suspended.
    auto result = co_await scan_for_qorvi(***found, window);
    if (!result) {
        core::log_err("adopt-cmd", "adoption_scan: ERR {}", result.error());
        co_return fail(std::move(result.error()));
    }
    core::log_err("adopt-cmd", "adoption_scan: found {} candidate(s): {}", result->size(), debug_candidates(*result));
    co_return to_json(*result);
}

asio::awaitable<Outcome<Value>> probe_device_auth(std::string peripheral_id, std::shared_ptr<DeviceService> service) {
    auto adapter = co_await adapter_or(*service, kNoAdapter);
    if (!adapter) co_return fail(std::move(adapter.error()));
    auto result = co_await probe_peripheral(std::move(*adapter), peripheral_id);
    // Logged before the check below, so that a failed probe leaves a line as well.
    core::log_err("auth", "probe_device_auth({}) -> {}", peripheral_id,
                  debug_result(result, [](const DeviceAuthProbe& p) { return p.debug(); }));
    if (!result) co_return fail(std::move(result.error()));
    co_return result->to_json();
}

asio::awaitable<Outcome<Value>> adopt_v3(std::string peripheral_id, std::string peer_label,
                                         std::shared_ptr<DeviceService> service) {
    core::log_err("auth-v3", "adopt_v3({}, {})", peripheral_id, peer_label);
    auto adapter = co_await adapter_or(*service, kNoAdapter);
    if (!adapter) co_return fail(std::move(adapter.error()));
    // Held in a local because the store is lent to the pairing by dereference and must last until
    // that has finished.
    const auto keys = service->enrollment_store();
    auto result = co_await adopt_peripheral(std::move(*adapter), peripheral_id, *keys);
    core::log_err("auth-v3", "adopt_v3 result: {}",
                  debug_result(result, [](const Adoption& a) { return a.outcome.debug(); }));
    if (!result) co_return fail(std::move(result.error()));

    // A pairing that ran without an error need not have enrolled the device. In that case nothing
    // is registered, but the outcome is still answered. An empty label is registered as no label.
    if (result->outcome.enrolled()) {
        // Registered under the id of the peripheral that was adopted, which the
        // caller's id may only be a part of.
        service->register_adopted_device(result->peripheral_id,
                                         peer_label.empty() ? std::nullopt : std::optional<std::string>(peer_label));
        // Sent after the registration, so that the snapshot can include the new device.
        service->emit_snapshot();
    }
    co_return result->outcome.to_json();
}

asio::awaitable<Outcome<Value>> unlock_v3(std::string peripheral_id, std::shared_ptr<DeviceService> service) {
    auto adapter = co_await adapter_or(*service, kNoAdapter);
    if (!adapter) co_return fail(std::move(adapter.error()));
    const auto keys = service->enrollment_store();
    auto result = co_await unlock_peripheral(std::move(*adapter), peripheral_id, *keys);
    core::log_err("auth-v3", "unlock_v3({}) -> {}", peripheral_id,
                  debug_result(result, [](UnlockOutcome o) { return std::string(debug(o)); }));
    if (!result) co_return fail(std::move(result.error()));
    // Unlike adoption, unlocking registers nothing and emits no snapshot from here.
    co_return to_json(*result);
}

asio::awaitable<Outcome<Value>> adoption_reset_device(std::string peripheral_id, std::shared_ptr<DeviceService> ble,
                                                      core::AppHandle app) {
    // Read before the reset is sent: the key is stored under the serial, and a device that has
    // been reset may no longer answer.
    const std::optional<std::string> serial = co_await serial_of(*ble, peripheral_id);
    // The one step whose failure fails the command; the enrollment key, the cache file and the
    // managed entry are then still untouched.
    if (auto sent = co_await send_reset(*ble, peripheral_id); !sent) co_return fail(std::move(sent.error()));

    // The reset is out: what follows clears this computer's side and fails nothing.
    if (serial) {
        // The store goes by serial, whereas the cache file and the managed entry below go by
        // peripheral id. A failed removal is logged and the clearing continues.
        if (auto removed = ble->enrollment_store()->remove(*serial); !removed)
            core::log_err("reset", "could not drop the enrollment key for {}: {}", *serial, removed.error());
    }
    co_await clear_file_cache(app, peripheral_id);
    // The result is dropped on purpose: the device has already taken the reset, and an error here
    // would make the whole command look as if it had failed.
    auto unmanaged = co_await device_service::unmanage_device(*ble, peripheral_id);
    (void)unmanaged;
    co_return Value();
}

}  // namespace qorvi::adoption
