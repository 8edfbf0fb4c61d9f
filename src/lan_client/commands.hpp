#pragma once
// The LAN client's commands as the dispatcher calls them: each is one task
// that answers a JSON value or fails with one error text.

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "lan_client/settings.hpp"
#include "lan_client/status_peer_arg.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::lan_client {

/// Sends one device command as a sealed request on the controller's lane and
/// answers the controller's whole acknowledgement, whatever its status.
asio::awaitable<core::Outcome<core::Value>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                             std::string key_b64, std::optional<std::string> id,
                                                             std::string command, std::optional<core::Value> args);

/// Writes one text file to the controller in begin, chunk and end requests
/// over one lane connection; answers the `data` of the end acknowledgement.
asio::awaitable<core::Outcome<core::Value>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                                  std::string key_b64, std::string file,
                                                                  std::string content);

/// Switches one output of a controller over UDP, repeated every 500 ms
/// while it is on; answers null.
asio::awaitable<core::Outcome<core::Value>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                            std::string key_b64, std::string output, bool state);

/// Registers the controllers whose status datagrams the interface wants to
/// hear and, on the first call that can bind, starts the listener that
/// emits "lan-status" for the life of the process; answers null.
asio::awaitable<core::Outcome<core::Value>> lan_status_listen(core::AppHandle app, std::vector<StatusPeerArg> peers,
                                                              Places places);

/// One unsealed JSON line to a controller's provisioning port and its
/// one-line JSON reply.
asio::awaitable<core::Outcome<core::Value>> lan_provision(std::string ip, std::optional<std::uint16_t> port,
                                                          core::Value fields);

}  // namespace qorvi::lan_client
