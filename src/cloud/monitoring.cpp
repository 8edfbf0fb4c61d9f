/*
 * Turns each call into one request on a device's path, for its diagnostics, its alert settings or
 * its alerts, and answers with the typed reply. The lists pick their array out of the reply and
 * pass through unreadable_as() with a message of their own; the other calls answer with the whole
 * record. Only the two writing calls prepare a body first, and a diagnostic that does not parse
 * ends there. Parameters are taken by value so that they live in the coroutine while it waits.
 */
#include "cloud/monitoring.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::cloud {
namespace {

constexpr std::string_view kDiagnosticsUnreadable = "Could not read the device's diagnostics list from the cloud.";
constexpr std::string_view kAlertsUnreadable = "Could not read the device's alert list from the cloud.";

}  // namespace

asio::awaitable<core::Outcome<core::Value>> cloud_submit_diagnostic(std::string device_id, std::string payload_json,
                                                                    std::string access_token, Settings settings) {
    // The text is parsed before a request is built, so broken JSON fails with the parser's reason
    // and nothing is sent. What goes out is the parsed value written anew, not the caller's text.
    auto payload = core::parse_json_reporting(payload_json);
    if (!payload) co_return core::fail(fmt::format("Invalid diagnostic JSON: {}", payload.error()));
    auto request =
        authed_json("POST", settings, device_path(device_id, "diagnostics"), core::to_sorted(*payload), access_token);
    co_return answer(co_await fetch<DiagnosticEntry>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_list_diagnostics(std::string device_id,
                                                                   std::optional<std::uint32_t> limit,
                                                                   std::string access_token, Settings settings) {
    // No limit means 20, and larger ones are cut to 100: 250 asks for 100, while 0 stays 0.
    const std::uint32_t n = limit ? std::min<std::uint32_t>(*limit, 100) : 20;
    auto request =
        authed("GET", settings, device_path(device_id, fmt::format("diagnostics?limit={}", n)), access_token);
    co_return answer(
        unreadable_as(co_await fetch<DiagnosticsListResponse>(settings, std::move(request)), kDiagnosticsUnreadable),
        [](const DiagnosticsListResponse& r) -> const auto& { return r.diagnostics; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_diagnostic(std::string device_id, std::string diagnostic_id,
                                                                 std::string access_token, Settings settings) {
    // The id is encoded before it is joined to the path, so a slash in it does not add a path
    // segment.
    auto request = authed("GET", settings, device_path(device_id, "diagnostics/" + http::percent_encode(diagnostic_id)),
                          access_token);
    co_return answer(co_await fetch<DiagnosticEntry>(settings, std::move(request)));
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_alert_config(std::string device_id, std::string access_token,
                                                                   Settings settings) {
    co_return answer(co_await fetch<AlertConfig>(
        settings, authed("GET", settings, device_path(device_id, "alert-config"), access_token)));
}

// Sends only the settings the caller gave, so an absent one is missing from the body rather than
// null. With alert_enabled false, an empty email and no thresholds, the body holds false for
// `alert_enabled`, null for `alert_email` and nothing else.
asio::awaitable<core::Outcome<core::Value>> cloud_update_alert_config(std::string device_id, std::string access_token,
                                                                      std::optional<bool> alert_enabled,
                                                                      std::optional<std::string> alert_email,
                                                                      std::optional<core::Value> thresholds,
                                                                      Settings settings) {
    core::Json body = core::Json::object();
    // Tests whether a value is present, not whether it is true, so an explicit false is sent too.
    if (alert_enabled) body["alert_enabled"] = *alert_enabled;
    // An empty text is the caller's way to send null, as an absent email already means that the
    // field is left out.
    if (alert_email) body["alert_email"] = alert_email->empty() ? core::Json(nullptr) : core::Json(*alert_email);
    if (thresholds) body["thresholds"] = core::to_sorted(*thresholds);
    auto request = authed_json("PUT", settings, device_path(device_id, "alert-config"), body, access_token);
    co_return answer(co_await fetch<AlertConfig>(settings, std::move(request), {.show_body = true}));
}

asio::awaitable<core::Outcome<core::Value>> cloud_list_alerts(std::string device_id, std::string access_token,
                                                              std::optional<std::uint32_t> limit, Settings settings) {
    // The limit goes out as given, so 250 asks for 250, unlike in the diagnostics list; only an
    // absent one is replaced, by 20.
    auto request = authed("GET", settings, device_path(device_id, fmt::format("alerts?limit={}", limit.value_or(20))),
                          access_token);
    co_return answer(
        unreadable_as(co_await fetch<AlertsListResponse>(settings, std::move(request)), kAlertsUnreadable),
        [](const AlertsListResponse& r) -> const auto& { return r.alerts; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_alert(std::string device_id, std::string alert_id,
                                                            std::string access_token, Settings settings) {
    auto request =
        authed("GET", settings, device_path(device_id, "alerts/" + http::percent_encode(alert_id)), access_token);
    co_return answer(co_await fetch<AlertEntry>(settings, std::move(request)));
}

}  // namespace qorvi::cloud
