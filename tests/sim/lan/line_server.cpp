/*
 * Reads one line per connection and then replies, stays silent, closes or floods the client, as
 * the current mode says. serve() stores the line and copies mode and reply under m_, then acts
 * unlocked, so answer() affects only connections whose line is not yet recorded.
 */
#include "sim/lan/line_server.hpp"

#include "core/clock.hpp"

namespace qorvi::sim::lan {

LineServer::LineServer(std::string address, std::uint16_t port) {
    server_ = std::make_unique<TcpServer>(std::move(address), port, [this](int fd, int) { serve(fd); });
}

LineServer::~LineServer() { server_->stop(); }

void LineServer::answer(Mode mode, std::string reply) {
    std::lock_guard lock(m_);
    mode_ = mode;
    reply_ = std::move(reply);
}

std::vector<std::string> LineServer::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

bool LineServer::wait_for_lines(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

void LineServer::serve(int fd) {
    // The newline is not kept. A connection that ends before one is recorded too, with whatever it
    // sent, even nothing.
    std::string line;
    std::uint8_t c = 0;
    while (TcpServer::read_exact(fd, std::span(&c, 1)) && c != '\n') line.push_back(static_cast<char>(c));
    Mode mode;
    std::string reply;
    {
        std::lock_guard lock(m_);
        lines_.push_back(line);
        mode = mode_;
        reply = reply_;
    }
    // Waiters wake before the answer goes out, so a recorded line may not be answered yet.
    cv_.notify_all();
    switch (mode) {
        case Mode::reply:
            TcpServer::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
            return;
        case Mode::silence: {
            // Nothing will answer this connection: the client's limit may
            // pass in virtual time.
            const core::virtual_time::NoAnswerComing silent;
            while (TcpServer::read_exact(fd, std::span(&c, 1))) {}
            return;
        }
        case Mode::close:
            return;
        case Mode::endless: {
            const std::string chunk(4096, 'a');
            // Stops only once a write fails, so the client has to be the one to give up.
            while (TcpServer::write_all(
                fd, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()))) {}
            return;
        }
    }
}

}  // namespace qorvi::sim::lan
