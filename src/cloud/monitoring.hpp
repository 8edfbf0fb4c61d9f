#pragma once
// What the cloud keeps about a registered device's health: the diagnostic
// reports filed for it, its alert settings and the alerts raised for it.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorvi::cloud {

/// The payload is parsed before anything else and sent as the value it
/// holds (any JSON value), written again compact with sorted keys.
asio::awaitable<core::Outcome<core::Value>> cloud_submit_diagnostic(std::string device_id, std::string payload_json,
                                                                    std::string access_token, Settings settings);
/// At most 100 reports a call; 20 when no limit is given.
asio::awaitable<core::Outcome<core::Value>> cloud_list_diagnostics(std::string device_id,
                                                                   std::optional<std::uint32_t> limit,
                                                                   std::string access_token, Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_get_diagnostic(std::string device_id, std::string diagnostic_id,
                                                                 std::string access_token, Settings settings);

asio::awaitable<core::Outcome<core::Value>> cloud_get_alert_config(std::string device_id, std::string access_token,
                                                                   Settings settings);
/// Sends only the settings given; an empty e-mail address clears it (null).
asio::awaitable<core::Outcome<core::Value>> cloud_update_alert_config(std::string device_id, std::string access_token,
                                                                      std::optional<bool> alert_enabled,
                                                                      std::optional<std::string> alert_email,
                                                                      std::optional<core::Value> thresholds,
                                                                      Settings settings);
/// 20 alerts when no limit is given; a given limit goes out unchanged.
asio::awaitable<core::Outcome<core::Value>> cloud_list_alerts(std::string device_id, std::string access_token,
                                                              std::optional<std::uint32_t> limit, Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_get_alert(std::string device_id, std::string alert_id,
                                                            std::string access_token, Settings settings);

}  // namespace qorvi::cloud
