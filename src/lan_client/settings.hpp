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
};

/// The status listener binds here (default 0.0.0.0:5888).
UdpPlace status_listen_place();
void set_status_listen_place(UdpPlace place);

/// Discovery sends its mDNS queries here (default the mDNS group 224.0.0.251:5353).
UdpPlace mdns_query_target();
void set_mdns_query_target(UdpPlace place);

}  // namespace qorvi::lan_client
