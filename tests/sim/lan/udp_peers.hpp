#pragma once
// The controller's UDP side on loopback: a live-output receiver that opens
// and records every datagram the computer sends it, and a status sender
// that seals status datagrams as a controller does, from a chosen local
// address (127.0.0.2, 127.0.0.3, ... on Linux loopback).

#include "sim/lan/device_frame.hpp"
#include "sim/lan/udp_socket.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qorvi::sim::lan {

struct LiveDatagram {
    std::uint64_t counter = 0;
    std::string plaintext;  // empty when the datagram did not open
    bool opened = false;
};

class LiveReceiver {
public:
    explicit LiveReceiver(Key key, std::string address = "127.0.0.1", std::uint16_t port = 0);
    LiveReceiver(const LiveReceiver&) = delete;
    LiveReceiver& operator=(const LiveReceiver&) = delete;
    std::uint16_t port() const { return service_.port(); }

    std::vector<LiveDatagram> datagrams() const;
    std::vector<std::string> plaintexts() const;
    /// Waits in real time until `n` datagrams arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void receive(std::span<const std::uint8_t> datagram);
    const Key key_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<LiveDatagram> got_;
    DatagramService service_;
};

class StatusSender {
public:
    /// Sends from `local_address` (any free port) to `to_address`:`to_port`.
    StatusSender(Key key, std::string local_address, std::string to_address, std::uint16_t to_port);
    ~StatusSender();
    StatusSender(const StatusSender&) = delete;
    StatusSender& operator=(const StatusSender&) = delete;
    void send(std::string_view status, std::uint64_t counter) const;
    void send_raw(const core::Bytes& datagram) const;

private:
    const Key key_;
    int fd_ = -1;
};

}  // namespace qorvi::sim::lan
