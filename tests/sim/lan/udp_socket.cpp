/*
 * Binds IPv4 UDP sockets and runs a receive loop on a thread of its own. The loop polls the socket
 * together with a pipe; the destructor writes to that pipe to end the loop, joins the thread and
 * then closes the descriptors. The handler runs on that thread, so a slow one delays the datagrams
 * behind it.
 */
#include "sim/lan/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace qorvi::sim::lan {

int bound_udp(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind UDP " + address + ":" + std::to_string(port));
    }
    return fd;
}

// Needed after binding to port 0, when the kernel has chosen the number.
std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The port is read from fd_, which relies on fd_ being declared before port_.
DatagramService::DatagramService(const std::string& address, std::uint16_t port, Handler handler)
    : handler_(std::move(handler)), fd_(bound_udp(address, port)), port_(local_port(fd_)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd_);
        throw std::runtime_error("pipe");
    }
    // Started last, because the loop polls the pipe and calls the handler at once.
    thread_ = std::thread([this] { run(); });
}

DatagramService::~DatagramService() {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    // Joining before the closes keeps the loop from polling descriptors that are gone.
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void DatagramService::send_to(std::span<const std::uint8_t> datagram, const sockaddr_in& to) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void DatagramService::run() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is a valid empty datagram and still reaches the handler.
        if (n < 0) continue;
        handler_(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from);
    }
}

}  // namespace qorvi::sim::lan
