#pragma once
// Where the LAN client listens and asks: the status listener's UDP address
// and port, and where mDNS queries go. The application uses the defaults;
// the harness and the tests point them at loopback.

#include <cstdint>
#include <string>

namespace qorvi::lan_client {

struct UdpPlace {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const UdpPlace&) const = default;
};

struct Places {
    /// The status listener binds here.
    UdpPlace status_listen{"0.0.0.0", 5888};
    /// Discovery sends its mDNS queries here (the mDNS group).
    UdpPlace mdns_target{"224.0.0.251", 5353};
};

}  // namespace qorvi::lan_client
