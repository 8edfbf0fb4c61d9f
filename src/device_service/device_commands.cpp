// The device commands of the interface over Bluetooth: each builds one
// device command text, hands it to send_text_command, emits
// "ble://snapshot" once and answers. They keep nothing and log nothing.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "device_service/text_command.hpp"
#include "lan_client/lan_key.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;
using core::Value;

namespace {

// The strings and the service are taken by value because the command wrappers return this task
// without awaiting it. Their own parameters are gone by the time it resumes, so the coroutine
// frame must own everything it uses.
Task<Value> send_and_emit(std::shared_ptr<DeviceService> service, std::string device_id, std::string text) {
    auto status = co_await send_text_command(*service, std::move(device_id), std::move(text));
    // Emitting before the status check makes a failed send publish a snapshot too.
    service->emit_snapshot();
    if (!status) co_return fail(std::move(status.error()));
    co_return to_json(*status);
}

std::string with_object(std::string_view name, const core::Json& object) {
    return fmt::format("{}:{}", name, core::compact_sorted(object));
}

}  // namespace

std::string ota_begin_url_text(std::string_view url, std::string_view variant, std::string_view sha256,
                               std::uint64_t size) {
    core::Json object = core::Json::object();
    object["url"] = url;
    object["variant"] = variant;
    object["sha256"] = sha256;
    object["size"] = size;
    return with_object("OTA_BEGIN_URL", object);
}

// Whole seconds, rounded down: 1999 ms gives START_IOT_PROVISIONING:{"ts":1}. A clock before the
// epoch gives 0, since a negative value cast to unsigned would become huge. The doubled braces are
// fmt's escape for literal ones.
std::string iot_provisioning_text(std::int64_t wall_ms) {
    const std::uint64_t seconds = wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms / 1000);
    return fmt::format(R"(START_IOT_PROVISIONING:{{"ts":{}}})", seconds);
}

core::Outcome<std::string> hardware_token_text(std::string_view token) {
    bool printable = token.size() >= 8 && token.size() <= 128;
    // The range leaves out space (0x20) and DEL (0x7F). Bytes of multi-byte UTF-8 characters fail
    // whether char is signed (negative, below 0x21) or unsigned (above 0x7E). An accepted token
    // therefore has as many characters as bytes, which is what size() counts.
    for (char c : token) printable = printable && c >= 0x21 && c <= 0x7E;
    if (!printable) return fail("Invalid hardware token: must be 8–128 printable ASCII characters (no spaces).");
    core::Json object = core::Json::object();
    object["token"] = token;
    return with_object("SET_HARDWARE_TOKEN", object);
}

Task<Value> send_ble_command(std::string device_id, std::string command_text, std::shared_ptr<DeviceService> service) {
    return send_and_emit(std::move(service), std::move(device_id), std::move(command_text));
}

Task<Value> read_ble_system(std::string device_id, std::shared_ptr<DeviceService> service) {
    return send_and_emit(std::move(service), std::move(device_id), "GET_SYSTEM");
}

Task<Value> ble_ota_begin_url(std::string device_id, std::string url, std::string variant, std::string sha256,
                              std::uint64_t size, std::shared_ptr<DeviceService> service) {
    return send_and_emit(std::move(service), std::move(device_id), ota_begin_url_text(url, variant, sha256, size));
}

Task<Value> ble_iot_start_provisioning(std::string device_id, std::shared_ptr<DeviceService> service) {
    return send_and_emit(std::move(service), std::move(device_id), iot_provisioning_text(core::wall_now_ms()));
}

Task<Value> ble_set_hardware_token(std::string device_id, std::string token, std::shared_ptr<DeviceService> service) {
    auto text = hardware_token_text(token);
    // A refused token ends here: nothing is sent and no snapshot is emitted.
    if (!text) co_return fail(std::move(text.error()));
    co_return co_await send_and_emit(std::move(service), std::move(device_id), std::move(*text));
}

Task<Value> ble_iot_clear_credentials(std::string device_id, std::shared_ptr<DeviceService> service) {
    return send_and_emit(std::move(service), std::move(device_id), "CLEAR_CREDENTIALS");
}

// This does not go through send_and_emit, because it must inspect the returned status and answers
// the resolved key instead of that status.
Task<Value> ble_provision_lan_key(std::string device_id, std::optional<std::string> key_b64,
                                  std::shared_ptr<DeviceService> service) {
    auto key = lan_client::resolve_lan_key(key_b64);
    if (!key) co_return fail(std::move(key.error()));
    core::Json object = core::Json::object();
    object["key"] = *key;
    // device_id is copied, not moved, because the connection check and the error text below still
    // need it.
    auto status = co_await send_text_command(*service, device_id, with_object("SET_LAN_KEY", object));
    if (!status) co_return fail(std::move(status.error()));
    service->emit_snapshot();
    // A successful status does not by itself mean that the device was reached, so its entry must
    // also be listed as connected. A device missing from the list counts as not reached. The
    // snapshot has already gone out by then, even when this check fails.
    const bool reached = std::ranges::any_of(status->discovered_devices, [&](const BleDeviceSnapshot& d) {
        return d.device_id == device_id && d.connection_state == ConnectionState::connected;
    });
    if (!reached) {
        co_return fail(fmt::format(
            "Device {} is not connected over Bluetooth, so the WiFi key could not be delivered. Connect it once, then "
            "select WiFi again.",
            device_id));
    }
    co_return Value(std::move(*key));
}

}  // namespace qorvi::device_service
