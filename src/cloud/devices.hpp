#pragma once
// The account's controllers in the cloud: claim codes, registration with the
// two records read from a controller, the device list, one device's record,
// its removal and its LAN key.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace qorvi::cloud {

asio::awaitable<core::Outcome<core::Value>> cloud_devices_claim_code(std::string access_token, Settings settings);
/// Both texts are parsed before anything is sent; a 409 (already
/// registered) answers the record like a success.
asio::awaitable<core::Outcome<core::Value>> cloud_register_device(std::string label, std::string controller_json,
                                                                  std::string system_json, std::string access_token,
                                                                  Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_list_devices(std::string access_token, Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_delete_device(std::string device_id, std::string access_token,
                                                                Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_get_device(std::string device_id, std::string access_token,
                                                             Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_get_device_lan_key(std::string device_id, std::string access_token,
                                                                     Settings settings);

/// Hardware tokens of the account. The token's value comes only in the
/// answer of the creation and is passed straight to the interface.
asio::awaitable<core::Outcome<core::Value>> cloud_hardware_list_tokens(std::string access_token, Settings settings);
asio::awaitable<core::Outcome<core::Value>> cloud_hardware_create_token(std::string label, std::string access_token,
                                                                        Settings settings);
/// A 409 (already revoked) answers null like a success.
asio::awaitable<core::Outcome<core::Value>> cloud_hardware_revoke_token(std::string token_id, std::string access_token,
                                                                        Settings settings);

}  // namespace qorvi::cloud
