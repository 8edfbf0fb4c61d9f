#pragma once
// Plain UDP sockets for the simulated controller's datagram services.

#include <cstdint>
#include <string>

namespace qorvi::sim::lan {

/// A UDP socket bound to `address`:`port` (0 for a free port); throws when it cannot bind.
int bound_udp(const std::string& address, std::uint16_t port);
/// The port a bound socket holds.
std::uint16_t local_port(int fd);

}  // namespace qorvi::sim::lan
