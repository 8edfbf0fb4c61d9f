#pragma once
// A loopback port that was free a moment ago: bound, read and closed again.
// Nothing listens there, so a TCP connect to it is refused; a UDP listener
// of the back end can bind it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qorvi::testing {

/// `type` is SOCK_STREAM or SOCK_DGRAM.
inline std::uint16_t free_loopback_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace qorvi::testing
