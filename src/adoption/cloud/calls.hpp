#pragma once
// The adoption commands that reach the cloud's v1 adoption service: one
// request each under "{cloud API host}/v1", with a client made for the call.
// They keep nothing and touch nothing local, and write no log line.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/http/client.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace qorvi::adoption {

/// Hands a 2xx answer back unchanged; any other status becomes
/// "V1 API error {}: {}" with the status text and the body verbatim.
asio::awaitable<core::Outcome<http::Response>> v1_api_error(http::Response response);

/// The "occurred_at" stamp of a wall-clock reading in milliseconds since
/// 1970: "{}ms", "0ms" for a clock set before 1970.
std::string occurred_at_stamp(std::chrono::system_clock::time_point now);

asio::awaitable<core::Outcome<core::Value>> adoption_get_claim_info(std::string claim_code, cloud::Settings settings);
asio::awaitable<core::Outcome<core::Value>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                                  std::string access_token, cloud::Settings settings);
asio::awaitable<core::Outcome<core::Value>> adoption_register_device(std::string serial_number,
                                                                     std::string provisioning_id, std::string model,
                                                                     std::string label, std::string access_token,
                                                                     cloud::Settings settings);
/// Answers the credentials without "private_key_pem".
asio::awaitable<core::Outcome<core::Value>> adoption_get_iot_credentials_public(std::string device_id,
                                                                                std::string access_token,
                                                                                cloud::Settings settings);
asio::awaitable<core::Outcome<core::Value>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                                std::string access_token, cloud::Settings settings);

}  // namespace qorvi::adoption
