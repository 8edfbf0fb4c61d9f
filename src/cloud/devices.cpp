/*
 * Turns each device and hardware token command of the account into one exchange with the cloud
 * API. A command builds its request with the frame helpers, awaits fetch or exchange, and wraps
 * the outcome with answer or answer_null, so a failure at any step comes out as its error text and
 * a success as a Value. The commands share no state and need no order among themselves. Arguments
 * are taken by value so that they live in the coroutine frame while the helpers hold references to
 * them across an await.
 */
#include "cloud/devices.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

namespace qorvi::cloud {
namespace {

// Stands in for the decode error alone: unreadable_as compares the error text with kDecodeError,
// so a status failure beginning with "HTTP " reaches the page unchanged.
constexpr std::string_view kDevicesUnreadable = "Could not read the account's device list from the cloud.";
constexpr std::string_view kTokensUnreadable = "Could not read the account's hardware token list from the cloud.";

}  // namespace

asio::awaitable<core::Outcome<core::Value>> cloud_devices_claim_code(std::string access_token, Settings settings) {
    // A POST without a body: an explicit length of 0 and no content type.
    auto request = authed("POST", settings, "/devices/tokens", access_token);
    request.headers.push_back({"Content-Length", "0"});
    co_return answer(co_await fetch<ClaimCodeResponse>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_register_device(std::string label, std::string controller_json,
                                                                  std::string system_json, std::string access_token,
                                                                  Settings settings) {
    // The controller text is judged first, so when both texts are bad only its error is reported.
    auto controller = core::parse_json_reporting(controller_json);
    if (!controller) co_return core::fail(fmt::format("Invalid controller JSON: {}", controller.error()));
    auto system = core::parse_json_reporting(system_json);
    if (!system) co_return core::fail(fmt::format("Invalid system JSON: {}", system.error()));
    core::Json body = core::Json::object();
    body["controller"] = core::to_sorted(*controller);
    body["label"] = label;
    body["system"] = core::to_sorted(*system);
    auto request = authed_json("POST", settings, "/devices", body, access_token);
    // A 409 skips the status check but not the decoding: its body must fit RegisteredDevice too,
    // or the command fails with the decode error.
    co_return answer(co_await fetch<RegisteredDevice>(settings, std::move(request), {.also_success = 409}));
}

asio::awaitable<core::Outcome<core::Value>> cloud_list_devices(std::string access_token, Settings settings) {
    // The error text is swapped before answer sees it, and the pick runs only on success. It hands
    // the bare list to the interface without the record around it; the reference it returns points
    // into the outcome that answer holds until to_value is done.
    co_return answer(
        unreadable_as(co_await fetch<DevicesListResponse>(settings, authed("GET", settings, "/devices", access_token)),
                      kDevicesUnreadable),
        [](const DevicesListResponse& r) -> const auto& { return r.devices; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_delete_device(std::string device_id, std::string access_token,
                                                                Settings settings) {
    // No status rule is given, so a 404 fails here, unlike the removal in cloud_iot_deprovision.
    co_return answer_null(
        co_await exchange(settings, authed("DELETE", settings, device_path(device_id), access_token)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_device(std::string device_id, std::string access_token,
                                                             Settings settings) {
    co_return answer(
        co_await fetch<DeviceDetail>(settings, authed("GET", settings, device_path(device_id), access_token)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_device_lan_key(std::string device_id, std::string access_token,
                                                                     Settings settings) {
    co_return answer(co_await fetch<LanKeyResponse>(
        settings, authed("GET", settings, device_path(device_id, "lan-key"), access_token)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_hardware_list_tokens(std::string access_token, Settings settings) {
    co_return answer(
        unreadable_as(co_await fetch<HardwareTokensListResponse>(
                          settings, authed("GET", settings, "/hardware/tokens", access_token)),
                      kTokensUnreadable),
        [](const HardwareTokensListResponse& r) -> const auto& { return r.tokens; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_hardware_create_token(std::string label, std::string access_token,
                                                                        Settings settings) {
    // Sent through authed_record, which keeps the record's declared field order, where authed_json
    // would sort the keys.
    auto request = authed_record("POST", settings, "/hardware/tokens",
                                 to_value(NewHardwareTokenRequest{.label = std::move(label)}), access_token);
    co_return answer(co_await fetch<NewHardwareToken>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_hardware_revoke_token(std::string token_id, std::string access_token,
                                                                        Settings settings) {
    // The id is encoded so that it stays one path segment: "a/b" is sent as "a%2Fb" and cannot
    // address another path.
    auto request = authed("DELETE", settings, "/hardware/tokens/" + http::percent_encode(token_id), access_token);
    co_return answer_null(co_await exchange(settings, std::move(request), {.also_success = 409}));
}

}  // namespace qorvi::cloud
