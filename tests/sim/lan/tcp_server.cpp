/*
 * Runs a blocking TCP server whose accept loop starts one thread per connection. The acceptor, the
 * connection threads and stop share the set of open sockets and the stopping flag under m_.
 * Stopping sets the flag, shuts the sockets down to unblock handlers, wakes the acceptor through a
 * pipe and then joins, in that order.
 */
#include "sim/lan/tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qorvi::sim::lan {

TcpServer::TcpServer(std::string address, std::uint16_t port, Handler handle)
    : address_(std::move(address)), handle_(std::move(handle)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad sim address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("sim server cannot listen on " + address_);
    }
    // With port 0 the kernel picks a free port, so the real one is read back.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() { stop(); }

int TcpServer::connections() const {
    std::lock_guard lock(m_);
    return accepted_;
}

// A handler must not call this, since it would join its own thread.
void TcpServer::stop() {
    {
        std::lock_guard lock(m_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    // The acceptor goes first, so threads_ no longer grows while it is walked. m_ is released by
    // now because each ending connection thread needs it.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(m_);
        // stop may have walked open_ before this lock was taken; a connection added now would miss
        // its shutdown and could block the join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        const int index = ++accepted_;
        open_.insert(fd);
        threads_.emplace_back([this, fd, index] {
            handle_(fd, index);
            std::lock_guard inner(m_);
            // Erasing and closing under one lock keeps stop from shutting down a descriptor number
            // that has been reused.
            open_.erase(fd);
            ::close(fd);
        });
    }
}

bool TcpServer::read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly end reads as 0; out may be partly filled by then.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpServer::write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The zero linger time takes effect at the close that follows the handler's return; that close
// sends the RST.
void TcpServer::reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RD);
}

}  // namespace qorvi::sim::lan
