#pragma once

#include <string>

namespace qorvi::lan_client {

/// One device the status listener should hear: its id, the IPv4 address the
/// interface knows for it, and its LAN key in Base64.
struct StatusPeerArg {
    std::string device_id;
    std::string ip;
    std::string key_b64;
    bool operator==(const StatusPeerArg&) const = default;
};

}  // namespace qorvi::lan_client
