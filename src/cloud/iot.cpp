/*
 * Runs the IoT commands of a device over the cloud API: credentials, shadow, status, live control
 * and remote commands. Each one builds an authorized request, awaits fetch or exchange, and
 * returns a Value or an error text. Answers with a declared record are decoded into it and fail
 * when they do not fit, while the others are read as core::Json and passed on whole. No state is
 * kept here between calls.
 */
#include "cloud/iot.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

namespace qorvi::cloud {
namespace {

constexpr std::string_view kCommandsUnreadable = "Could not read the device's command history from the cloud.";

}  // namespace

asio::awaitable<core::Outcome<core::Value>> cloud_provision_iot_credentials(std::string device_id,
                                                                            std::string access_token,
                                                                            Settings settings) {
    auto request = authed("POST", settings, device_path(device_id, "iot-credentials"), access_token);
    co_return answer(co_await fetch<IotCredentials>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_device_shadow(std::string device_id, std::string access_token,
                                                                    Settings settings) {
    co_return answer(co_await fetch<DeviceShadow>(
        settings, authed("GET", settings, device_path(device_id, "config"), access_token)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_update_device_shadow(std::string device_id, std::string access_token,
                                                                       core::Value desired, Settings settings) {
    core::Json body = core::Json::object();
    // The caller's value is nested under "desired", so it must not bring that wrapper itself.
    body["desired"] = core::to_sorted(desired);
    auto request = authed_json("PUT", settings, device_path(device_id, "config"), body, access_token);
    // The update is answered with the same record type that cloud_get_device_shadow reads, so the
    // interface can handle both alike.
    co_return answer(co_await fetch<DeviceShadow>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_iot_deprovision(std::string device_id, std::string access_token,
                                                                  Settings settings) {
    auto request = authed("DELETE", settings, device_path(device_id, "iot"), access_token);
    // A 404 counts as done, so removing twice answers null both times; other statuses outside
    // 200-299 still fail.
    co_return answer_null(co_await exchange(settings, std::move(request), {.also_success = 404}));
}

asio::awaitable<core::Outcome<core::Value>> cloud_iot_status(std::string device_id, std::string access_token,
                                                             Settings settings) {
    co_return answer(co_await fetch<core::Json>(
        settings, authed("GET", settings, device_path(device_id, "iot-status"), access_token)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_iot_live_control_grant(std::string identity_id,
                                                                         std::string access_token, Settings settings) {
    core::Json body = core::Json::object();
    body["identity_id"] = identity_id;
    auto request = authed_json("POST", settings, "/iot/live-control", body, access_token);
    // With show_body a refusal carries the server's own text after the status, as "HTTP {}: {}";
    // if that body cannot be read, the part after the colon is empty.
    co_return answer(co_await fetch<core::Json>(settings, std::move(request), {.show_body = true}));
}

asio::awaitable<core::Outcome<core::Value>> cloud_device_command_send(std::string device_id, std::string command,
                                                                      core::Value args, std::string access_token,
                                                                      Settings settings) {
    core::Json body = core::Json::object();
    body["command"] = command;
    // The order of these assignments does not reach the wire: the body is written with sorted
    // keys, "args" before "command".
    body["args"] = core::to_sorted(args);
    auto request = authed_json("POST", settings, device_path(device_id, "commands"), body, access_token);
    co_return answer(co_await fetch<core::Json>(settings, std::move(request), {.show_body = true}));
}

asio::awaitable<core::Outcome<core::Value>> cloud_device_command_status(std::string device_id, std::string command_id,
                                                                        std::string access_token, Settings settings) {
    // device_path encodes the device id alone, so the command id is encoded here: device "d1" and
    // command "c/2" give "/devices/d1/commands/c%2F2".
    auto request =
        authed("GET", settings, device_path(device_id, "commands/" + http::percent_encode(command_id)), access_token);
    co_return answer(co_await fetch<core::Json>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_device_command_list(std::string device_id, std::string access_token,
                                                                      Settings settings) {
    // Read as core::Json, the history is passed on whole with no list picked out of it, unlike the
    // device list. The sentence therefore replaces the error of a body that broke off or is not
    // JSON, not of one with an unexpected layout.
    co_return answer(unreadable_as(
        co_await fetch<core::Json>(settings, authed("GET", settings, device_path(device_id, "commands"), access_token)),
        kCommandsUnreadable));
}

}  // namespace qorvi::cloud
