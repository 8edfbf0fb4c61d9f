#pragma once
// The controller's plain provisioning port: it reads one line and answers
// as the test tells it (a reply, silence, a close, or a line that never ends).

#include "sim/lan/tcp_server.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorvi::sim::lan {

class LineServer {
public:
    enum class Mode { reply, silence, close, endless };

    explicit LineServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~LineServer();
    std::uint16_t port() const { return server_->port(); }

    /// What to do after the request line: send `reply` as it is (kind
    /// reply), say nothing, close, or send bytes without a line feed until
    /// the peer goes.
    void answer(Mode mode, std::string reply = {});
    std::vector<std::string> lines() const;  // the request lines, without their line feed
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve(int fd);
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Mode mode_ = Mode::reply;
    std::string reply_ = "{}\n";
    std::vector<std::string> lines_;
    std::unique_ptr<TcpServer> server_;
};

}  // namespace qorvi::sim::lan
