#pragma once
// A registered device on the cloud's IoT broker: its credentials, status and
// removal, its device shadow, live control for the user's identity, and
// device commands queued through the cloud. The answers of status, grant
// and commands are the cloud's own JSON values, passed through.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace qorvi::cloud {

/// All seven fields, the private key included: it exists only in memory and
/// in this answer.
asio::awaitable<core::Outcome<core::Value>> cloud_provision_iot_credentials(std::string device_id,
                                                                            std::string access_token,
                                                                            Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_get_device_shadow(std::string device_id, std::string access_token,
                                                                    Settings settings);
/// `desired` goes out as given (null and texts included, never re-parsed).
asio::awaitable<core::Outcome<core::Value>> cloud_update_device_shadow(std::string device_id, std::string access_token,
                                                                       core::Value desired, Settings settings);
/// A 404 (nothing registered) answers null like a success.
asio::awaitable<core::Outcome<core::Value>> cloud_iot_deprovision(std::string device_id, std::string access_token,
                                                                  Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_iot_status(std::string device_id, std::string access_token,
                                                             Settings settings);
/// The identity id travels in the body only.
asio::awaitable<core::Outcome<core::Value>> cloud_iot_live_control_grant(std::string identity_id,
                                                                         std::string access_token, Settings settings);

/// POST /devices/{id}/commands {"args":…,"command":…}; a refusal shows the body.
asio::awaitable<core::Outcome<core::Value>> cloud_device_command_send(std::string device_id, std::string command,
                                                                      core::Value args, std::string access_token,
                                                                      Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_device_command_status(std::string device_id, std::string command_id,
                                                                        std::string access_token, Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_device_command_list(std::string device_id, std::string access_token,
                                                                      Settings settings);

}  // namespace qorvi::cloud
