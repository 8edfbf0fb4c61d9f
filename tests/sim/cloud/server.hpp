#pragma once
// The stand-in cloud: an HTTP/1.1 server on a loopback address, written from
// the server's side with a request reader of its own. It records every
// request as it arrived (the request line with its target undecoded, the
// headers in order, the body bytes) and answers scripted replies by method
// and target, with faults. With a test CA it speaks TLS instead.
//
// It serves every request of a connection in turn until the client closes,
// so a client that reused a connection would show in `connection`.

#include "sim/cloud/test_ca.hpp"
#include "sim/lan/tcp_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::sim::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    enum class Fault {
        none,
        no_answer,  // the connection closes without a byte of answer
        short_body,  // a Content-Length larger than the body sent, then the close
        hang,  // no answer, the connection held open
        stall,  // a Content-Length larger than the body sent, then the connection held open
    };
    /// A `streamed` count that never runs out.
    static constexpr std::uint64_t kEndless = UINT64_MAX;
    int status = 200;
    /// Sent as given: the client must never show it.
    std::string reason = "OK";
    /// Sent in order; a Content-Length is added unless one is given.
    HeaderList headers{};
    std::string body{};
    Fault fault = Fault::none;
    /// Above 0: the body goes in chunks of this many bytes with
    /// "Transfer-Encoding: chunked" and no Content-Length, each chunk written
    /// on its own (an update download whose size is not known).
    std::size_t chunked = 0;
    /// Above 0: the body is sent over and over until this many bytes have
    /// gone (kEndless: until the client hangs up), declared as the
    /// Content-Length unless `chunked` (a manifest or a download that never
    /// ends, one that announces more than any client keeps).
    std::uint64_t streamed = 0;
    /// With `chunked`: each chunk after the first goes this long after the
    /// one before, on the back end's clock (a slow download that never falls
    /// silent for longer).
    std::chrono::milliseconds pause{0};

    static Reply json(int status, std::string body, std::string reason = "OK");
    static Reply redirect(int status, std::string location);
};

struct Received {
    int connection = 0;  // 1-based, in the order of acceptance
    bool resumed = false;  // over TLS: the handshake resumed an earlier session
    std::string request_line;  // "GET /a%20b?x=1 HTTP/1.1"
    std::string method;
    std::string target;  // undecoded; absolute-form when the client takes the server for a proxy
    HeaderList headers;
    std::string body;

    /// The first header of that name (any case); none when absent.
    std::optional<std::string> header(std::string_view name) const;
    /// How many headers of that name came.
    std::size_t count(std::string_view name) const;
};

class Server {
public:
    struct Options {
        std::string address = "127.0.0.1";
        /// Serve TLS with a leaf certificate of this CA.
        const TestCa* tls = nullptr;
        /// Accept every connection and never send a byte on it, not even a
        /// TLS handshake, until the client hangs up.
        bool silent = false;
    };
    Server();
    explicit Server(Options options);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    /// Answers `method target` with `reply` (the target as the client sends it).
    void route(std::string method, std::string target, Reply reply);
    /// Answers `method target` with `replies` in order, one per request, the
    /// last one repeating (a command acknowledged after a few status reads).
    void route(std::string method, std::string target, std::vector<Reply> replies);
    /// "http://127.0.0.1:PORT" (https with TLS).
    std::string origin() const;
    std::uint16_t port() const { return tcp_->port(); }

    std::vector<Received> requests() const;
    /// Waits (real time, at most `limit_ms`: a bound sized for a machine at
    /// load 40, where a handshake under the sanitizers takes seconds) until
    /// `n` requests arrived.
    bool wait_for_requests(std::size_t n, int limit_ms = 60'000) const;
    /// Called on the connection's thread for each request, before its answer.
    void on_request(std::function<void(const Received&)> observer);
    int connections() const { return tcp_->connections(); }
    void stop();

private:
    void serve(int fd, int connection);

    Options options_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    mutable std::mutex m_;
    mutable std::condition_variable arrived_;
    struct Script {
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    std::map<std::pair<std::string, std::string>, Script> routes_;
    std::vector<Received> requests_;
    std::function<void(const Received&)> observer_;
    std::unique_ptr<lan::TcpServer> tcp_;
};

}  // namespace qorvi::sim::cloud
