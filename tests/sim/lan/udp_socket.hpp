#pragma once
// Plain UDP sockets for the simulated controller's datagram services.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

namespace qorvi::sim::lan {

/// A UDP socket bound to `address`:`port` (0 for a free port); throws when it cannot bind.
int bound_udp(const std::string& address, std::uint16_t port);
/// The port a bound socket holds.
std::uint16_t local_port(int fd);

/// A bound UDP socket and the thread that hands each datagram it receives to
/// the handler, until the service goes. An owner whose handler reaches its own
/// members declares the service last, so that the thread is joined first.
class DatagramService {
public:
    /// The datagram and where it came from.
    using Handler = std::function<void(std::span<const std::uint8_t> datagram, const sockaddr_in& from)>;

    DatagramService(const std::string& address, std::uint16_t port, Handler handler);
    ~DatagramService();
    DatagramService(const DatagramService&) = delete;
    DatagramService& operator=(const DatagramService&) = delete;

    std::uint16_t port() const { return port_; }
    /// Sends from this socket, as an answer to `to`.
    void send_to(std::span<const std::uint8_t> datagram, const sockaddr_in& to) const;

private:
    void run();

    Handler handler_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace qorvi::sim::lan
