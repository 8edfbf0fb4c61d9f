#pragma once
// Loopback ports for tests.
//
// free_loopback_port: a port that was free a moment ago: bound, read and
// closed again. Nothing listens there, so a TCP connect to it is refused; a
// UDP listener of the back end can bind it. Another process may take it
// before the test uses it.
//
// HeldLoopbackPort: a TCP port kept by a socket that is bound with
// SO_REUSEADDR and never listens, for a test that has the back end listen on
// one port several times in a row. While it is held, the kernel gives the
// port to no other bind or connect, a connect to it is refused whenever the
// back end is not listening, and a listener of the back end, which sets
// SO_REUSEADDR too, can still bind and listen on it (Linux refuses a shared
// port only to a second socket that listens).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qorvi::testing {

namespace detail {
inline int bind_loopback(int type, bool reuse_address, sockaddr_in& sa) {
    const int fd = ::socket(AF_INET, type, 0);
    const int on = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sa = sockaddr_in{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return fd;
}
}  // namespace detail

/// `type` is SOCK_STREAM or SOCK_DGRAM.
inline std::uint16_t free_loopback_port(int type) {
    sockaddr_in sa;
    const int fd = detail::bind_loopback(type, false, sa);
    ::close(fd);
    return ntohs(sa.sin_port);
}

class HeldLoopbackPort {
public:
    HeldLoopbackPort() {
        sockaddr_in sa;
        fd_ = detail::bind_loopback(SOCK_STREAM, true, sa);
        port_ = ntohs(sa.sin_port);
    }
    ~HeldLoopbackPort() { ::close(fd_); }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qorvi::testing
