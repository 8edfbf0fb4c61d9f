#pragma once
// The LAN client's commands as the dispatcher calls them: each is one task
// that answers a JSON value or fails with one error text.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorvi::lan_client {

/// Sends one device command as a sealed request on the controller's lane and
/// answers the controller's whole acknowledgement, whatever its status.
asio::awaitable<core::Outcome<core::Value>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                             std::string key_b64, std::optional<std::string> id,
                                                             std::string command, std::optional<core::Value> args);

/// Writes one text file to the controller in begin, chunk and end requests
/// over one lane connection; answers the `data` of the end acknowledgement.
asio::awaitable<core::Outcome<core::Value>> lan_write_file_staged(std::string ip,
                                                                  std::optional<std::uint16_t> tcp_port,
                                                                  std::string key_b64, std::string file,
                                                                  std::string content);

}  // namespace qorvi::lan_client
