#pragma once

#include "core/args.hpp"
#include "core/outcome.hpp"

#include <string>
#include <vector>

namespace qorvi::lan_client {

/// One device the status listener should hear: its id, the IPv4 address the
/// interface knows for it, and its LAN key in Base64.
struct StatusPeerArg {
    std::string device_id;
    std::string ip;
    std::string key_b64;
    bool operator==(const StatusPeerArg&) const = default;
};

/// The `peers` argument of the status listener: a list of peers, each an
/// object {"deviceId","ip","keyB64"} (other members ignored) or an array of
/// exactly those three strings, rejected with the argument readers' texts.
core::Outcome<std::vector<StatusPeerArg>> read_status_peers(const core::ArgSlot& slot);

}  // namespace qorvi::lan_client
