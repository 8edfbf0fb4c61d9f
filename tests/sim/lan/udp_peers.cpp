/*
 * Plays both directions of a controller's UDP traffic. Incoming datagrams are opened and recorded
 * on the service's thread, and tests read copies or wait on a condition variable under the same
 * mutex. Outgoing status texts are sealed and sent from one connected socket.
 */
#include "sim/lan/udp_peers.hpp"

#include "sim/lan/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qorvi::sim::lan {

namespace {
sockaddr_in v4(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return sa;
}

}  // namespace

LiveReceiver::LiveReceiver(Key key, std::string address, std::uint16_t port)
    : key_(key), service_(address, port, [this](std::span<const std::uint8_t> d, const sockaddr_in&) { receive(d); }) {}

// Runs on the service's thread. A datagram that fails to open is recorded too, with opened false,
// so it counts towards wait_for.
void LiveReceiver::receive(std::span<const std::uint8_t> datagram) {
    LiveDatagram d;
    if (auto opened = open_from_host(key_, datagram)) {
        d.counter = opened->counter;
        d.plaintext = opened->plaintext;
        d.opened = true;
    }
    {
        std::lock_guard lock(m_);
        got_.push_back(std::move(d));
    }
    cv_.notify_all();
}

std::vector<LiveDatagram> LiveReceiver::datagrams() const {
    std::lock_guard lock(m_);
    return got_;
}

std::vector<std::string> LiveReceiver::plaintexts() const {
    std::vector<std::string> out;
    // Unopened datagrams add an empty string, which keeps the indexes in step with datagrams().
    for (const auto& d : datagrams()) out.push_back(d.plaintext);
    return out;
}

bool LiveReceiver::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    // The predicate is checked before waiting, so datagrams that came earlier count; false means
    // the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
}

StatusSender::StatusSender(Key key, std::string local_address, std::string to_address, std::uint16_t to_port)
    : key_(key) {
    fd_ = bound_udp(local_address, 0);
    auto to = v4(to_address, to_port);
    // Connecting a UDP socket sends nothing; it fixes the destination, so send_raw needs no
    // address.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
}

StatusSender::~StatusSender() { ::close(fd_); }

void StatusSender::send(std::string_view status, std::uint64_t counter) const {
    send_raw(seal_as_device(key_, status, counter));
}

// Takes the bytes as they are, so a test can also send datagrams that are not properly sealed.
void StatusSender::send_raw(const core::Bytes& datagram) const {
    (void)!::send(fd_, datagram.data(), datagram.size(), 0);
}

}  // namespace qorvi::sim::lan
