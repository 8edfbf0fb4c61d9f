#pragma once
// A small blocking TCP server on a loopback address: one thread accepts,
// each connection gets a thread of its own. Stopping shuts every open
// connection down and joins every thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qorvi::sim::lan {

class TcpServer {
public:
    /// `handle` runs on the connection's thread with its socket and its
    /// 1-based index; the socket is closed when it returns.
    using Handler = std::function<void(int fd, int connection)>;

    TcpServer(std::string address, std::uint16_t port, Handler handle);
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    ~TcpServer();

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    int connections() const;
    void stop();

    // Blocking helpers for handlers. Each answers false when the peer closed
    // or the server is stopping.
    static bool read_exact(int fd, std::span<std::uint8_t> out);
    static bool write_all(int fd, std::span<const std::uint8_t> bytes);
    /// Closes with a reset (RST) instead of an orderly end.
    static void reset(int fd);

private:
    void accept_loop();

    std::string address_;
    std::uint16_t port_ = 0;
    Handler handle_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex m_;
    std::set<int> open_;
    std::vector<std::thread> threads_;
    int accepted_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace qorvi::sim::lan
