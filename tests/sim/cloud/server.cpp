/*
 * Accepts connections through a TCP server and runs one loop per connection: read a request, pick
 * the scripted reply, record the request, tell the observer, then write the reply or act out its
 * fault. Conn hides whether bytes pass through OpenSSL or the bare socket, so the reader and the
 * writers below it are the same for both. Routes, recorded requests and the observer are shared
 * between connection threads and the owner under one mutex, which is released before the observer
 * runs and before the reply is written. The TLS context must be ready before the TCP server is
 * created, because connections may arrive from then on.
 */
#include "sim/cloud/server.hpp"

#include "core/clock.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <csignal>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qorvi::sim::cloud {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// may have.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/// A header value as it came: only the blanks after the colon go, so that
/// a trailing blank the client sent stays visible.
std::string_view after_colon(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

/// One accepted connection, plain or TLS.
class Conn {
public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Conn owns the SSL object but not the descriptor, which it leaves open; SSL_free does not
    // close a descriptor set with SSL_set_fd.
    ~Conn() {
        if (ssl_) SSL_free(ssl_);
    }
    /// Appends what arrives to `buffer`; false at the end or on an error.
    bool read_some(std::string& buffer) {
        char chunk[4096];
        for (;;) {
            long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            // An interrupted plain recv is simply repeated. errno says nothing dependable about
            // SSL_read, so a TLS failure ends the connection.
            if (n < 0 && !ssl_ && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }
    bool write(std::string_view bytes) {
        // Without partial-write mode SSL_write on a blocking socket reports success after the
        // whole buffer, so any other count is a failure.
        if (ssl_)
            return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return lan::TcpServer::write_all(fd_,
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

private:
    int fd_;
    SSL* ssl_;
};

/// Reads up to and including `n` bytes past what `buffer` holds.
bool fill(Conn& conn, std::string& buffer, std::size_t n) {
    // `n` is the total the buffer must reach, counting what it already holds. A read may bring
    // more, and the surplus stays for the next step.
    while (buffer.size() < n) {
        if (!conn.read_some(buffer)) return false;
    }
    return true;
}

/// Reads one request from the connection; none at its end.
std::optional<Received> read_request(Conn& conn, std::string& buffer) {
    // `buffer` outlives the call: bytes behind this request's end are kept there as the start of
    // the next one, so pipelined requests are not lost.
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!conn.read_some(buffer)) return std::nullopt;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    Received r;
    std::size_t line_end = head.find("\r\n");
    r.request_line = head.substr(0, line_end);
    const auto first_space = r.request_line.find(' ');
    const auto last_space = r.request_line.rfind(' ');
    r.method = r.request_line.substr(0, first_space);
    // The target is what lies between the first and the last space: in "GET /x HTTP/1.1" these are
    // at 3 and 6, giving 2 characters from 4, "/x". With a single space the target stays empty.
    if (first_space != std::string::npos && last_space > first_space) {
        r.target = r.request_line.substr(first_space + 1, last_space - first_space - 1);
    }
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string_view line(head.data() + pos, next - pos);
        const auto colon = line.find(':');
        // A line without a colon is dropped silently and does not reach the recorded headers.
        if (colon != std::string_view::npos) {
            r.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(after_colon(line.substr(colon + 1))));
        }
        pos = next + 2;
    }

    // Content-Length takes precedence over a chunked encoding. With neither, the body is empty and
    // whatever follows counts as the next request.
    if (auto length = r.header("Content-Length")) {
        const std::size_t n = std::stoul(*length);
        if (!fill(conn, buffer, n)) return std::nullopt;
        r.body = buffer.substr(0, n);
        buffer.erase(0, n);
    } else if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
            std::size_t crlf;
            while ((crlf = buffer.find("\r\n")) == std::string::npos) {
                if (!conn.read_some(buffer)) return std::nullopt;
            }
            // The size is hexadecimal, and stoul stops at the first other character, so "1a;x=1"
            // reads as 26 and a chunk extension is ignored.
            const std::size_t size = std::stoul(buffer.substr(0, crlf), nullptr, 16);
            buffer.erase(0, crlf + 2);
            // The 2 covers the line break after the chunk's data. It is awaited for the empty last
            // chunk too, so that it does not linger before the next request.
            if (!fill(conn, buffer, size + 2)) return std::nullopt;
            r.body += buffer.substr(0, size);
            buffer.erase(0, size + 2);
            if (size == 0) break;
        }
    }
    return r;
}

// Yields the head plus the body for a plain reply, but the head alone for a chunked or streamed
// one, whose body serve writes afterwards.
std::string reply_bytes(const Reply& reply) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        has_length = has_length || iequals(name, "Content-Length");
        out += fmt::format("{}: {}\r\n", name, value);
    }
    if (reply.chunked > 0) return out + "Transfer-Encoding: chunked\r\n\r\n";
    if (reply.streamed > 0) {
        if (!has_length) out += fmt::format("Content-Length: {}\r\n", reply.streamed);
        return out + "\r\n";
    }
    // These two faults announce 16 bytes that do not come: a 5-byte body is declared as 21. A
    // Content-Length given by the script is sent as it stands instead.
    const bool short_by_16 = reply.fault == Reply::Fault::short_body || reply.fault == Reply::Fault::stall;
    const std::size_t claimed = reply.body.size() + (short_by_16 ? 16 : 0);
    if (!has_length) out += fmt::format("Content-Length: {}\r\n", claimed);
    return out + "\r\n" + reply.body;
}

/// Writes the body of a `streamed` reply, over and over, in pieces of
/// `chunked` bytes (chunk-encoded) or of the body's size; false when the
/// client went first.
bool write_streamed(Conn& conn, const Reply& reply) {
    // An empty body becomes one blank, since repeating nothing would neither fill the pattern nor
    // allow the modulo below.
    const std::string body = reply.body.empty() ? std::string(" ") : reply.body;
    const std::size_t piece_size = reply.chunked > 0 ? reply.chunked : std::max<std::size_t>(body.size(), 16 * 1024);
    // The body repeated far enough that a piece may start at any of its bytes.
    std::string pattern;
    while (pattern.size() < piece_size + body.size()) pattern += body;
    std::size_t at = 0;
    for (std::uint64_t left = reply.streamed; left > 0;) {
        const std::size_t n = left < piece_size ? static_cast<std::size_t>(left) : piece_size;
        const std::string_view piece = std::string_view(pattern).substr(at, n);
        // Keeps the repetition seamless across pieces. With body "abc" and pieces of 4, the
        // pattern is "abcabcabc" and `at` goes 0, 1, 2, giving "abca", "bcab", "cabc".
        at = (at + n) % body.size();
        const bool sent =
            reply.chunked > 0 ? conn.write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) : conn.write(piece);
        if (!sent) return false;
        // An endless reply is not counted down, so its loop ends when a write fails.
        if (left != Reply::kEndless) left -= n;
    }
    return reply.chunked == 0 || conn.write("0\r\n\r\n");
}

/// The chunks of a chunked body, the last one empty.
std::vector<std::string> body_chunks(const Reply& reply) {
    std::vector<std::string> out;
    // Needs chunked above 0, or the loop would not advance. A 10-byte body in chunks of 4 gives 4,
    // 4 and 2 bytes and then the terminator; an empty body gives the terminator alone.
    for (std::size_t at = 0; at < reply.body.size(); at += reply.chunked) {
        const std::string_view piece = std::string_view(reply.body).substr(at, reply.chunked);
        out.push_back(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    }
    out.emplace_back("0\r\n\r\n");
    return out;
}

}  // namespace

Reply Reply::json(int status, std::string body, std::string reason) {
    return Reply{status, std::move(reason), {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply Reply::redirect(int status, std::string location) {
    return Reply{status, "Redirect", {{"Location", std::move(location)}}, {}};
}

std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t Received::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Defined here so that the header needs no OpenSSL. SSL_CTX_free accepts null, so a context that
// was not created does no harm on destruction.
struct Server::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : options_(std::move(options)) {
    if (options_.tls) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        // The memory BIOs read the PEM texts in place without copying, so the CA must stay alive
        // through this constructor.
        BIO* cert_bio = BIO_new_mem_buf(options_.tls->server_cert_pem.data(),
                                        static_cast<int>(options_.tls->server_cert_pem.size()));
        BIO* key_bio =
            BIO_new_mem_buf(options_.tls->server_key_pem.data(), static_cast<int>(options_.tls->server_key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok =
            cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
        // The context holds its own references to certificate and key, so ours are released here,
        // ahead of the throw, on success and failure alike.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) throw std::runtime_error("stand-in cloud: bad test certificate");
    }
    // Created last, since its callback uses the other members. Port 0 asks the system for a free
    // port, which origin() reads back.
    tcp_ = std::make_unique<lan::TcpServer>(options_.address, 0,
                                            [this](int fd, int connection) { serve(fd, connection); });
}

Server::~Server() { stop(); }

void Server::stop() {
    // The destructor calls this again after an explicit stop, so the TCP server's stop has to bear
    // a second call.
    if (tcp_) tcp_->stop();
}

void Server::route(std::string method, std::string target, Reply reply) {
    route(std::move(method), std::move(target), std::vector<Reply>{std::move(reply)});
}

void Server::route(std::string method, std::string target, std::vector<Reply> replies) {
    std::lock_guard lock(m_);
    // Registering the same method and target again replaces the script and starts it over at its
    // first reply.
    routes_[{std::move(method), std::move(target)}] = Script{std::move(replies), 0};
}

std::string Server::origin() const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", options_.address, tcp_->port());
}

std::vector<Received> Server::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

bool Server::wait_for_requests(std::size_t n, int limit_ms) const {
    std::unique_lock lock(m_);
    // The condition is tested under the lock before waiting, so requests that came earlier count.
    // On timeout the result is that of a last test.
    return arrived_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return requests_.size() >= n; });
}

void Server::on_request(std::function<void(const Received&)> observer) {
    std::lock_guard lock(m_);
    observer_ = std::move(observer);
}

void Server::serve(int fd, int connection) {
    if (options_.silent) {
        // Not a byte, whatever comes: the client's limit may pass in
        // virtual time.
        const core::virtual_time::NoAnswerComing silent;
        char sink[4096];
        while (true) {
            // Received bytes are thrown away; reading goes on just to notice the client hanging
            // up. This comes before the TLS setup, so a handshake gets no answer either.
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            return;
        }
    }
    SSL* ssl = nullptr;
    if (tls_) {
        // A client that refuses the certificate after the handshake (a wrong
        // host) has gone when the session tickets are written: OpenSSL's
        // write must fail, not raise SIGPIPE in the process that holds us.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The signal mask belongs to the thread, so it is set for each TLS connection here rather
        // than once at construction.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            // No Conn owns the SSL object yet, so this early exit must free it itself.
            SSL_free(ssl);
            return;
        }
    }
    Conn conn(fd, ssl);
    std::string buffer;
    while (auto request = read_request(conn, buffer)) {
        request->connection = connection;
        request->resumed = ssl && SSL_session_reused(ssl);
        Reply reply{404, "Not Found", {}, "no route"};
        std::function<void(const Received&)> observer;
        {
            std::lock_guard lock(m_);
            auto it = routes_.find({request->method, request->target});
            if (it != routes_.end() && !it->second.replies.empty()) {
                auto& script = it->second;
                // The reply is copied out so that it can be written after the lock is released.
                // The index stops at the last entry: with two replies, requests get 0, 1, 1 and so
                // on.
                reply = script.replies[script.next];
                if (script.next + 1 < script.replies.size()) ++script.next;
            }
            // Requests without a route are recorded as well; they are answered with the 404
            // prepared above.
            requests_.push_back(*request);
            observer = observer_;
        }
        arrived_.notify_all();
        // Called without the lock, so an observer may use requests() or route() without
        // deadlocking on the mutex, which is not recursive.
        if (observer) observer(*request);
        switch (reply.fault) {
            case Reply::Fault::no_answer:
                return;
            case Reply::Fault::hang: {
                // Nothing will answer this connection: the client's limit
                // may pass in virtual time.
                const core::virtual_time::NoAnswerComing silent;
                while (conn.read_some(buffer)) {}
                return;
            }
            case Reply::Fault::short_body:
                conn.write(reply_bytes(reply));
                return;
            case Reply::Fault::stall: {
                if (!conn.write(reply_bytes(reply))) return;
                // Set up after the write, because until then the client still has bytes to expect.
                const core::virtual_time::NoAnswerComing silent;
                while (conn.read_some(buffer)) {}
                return;
            }
            case Reply::Fault::none:
                if (!conn.write(reply_bytes(reply))) return;
                if (reply.streamed > 0) {
                    if (!write_streamed(conn, reply)) return;
                } else if (reply.chunked > 0) {
                    bool first = true;
                    for (const auto& chunk : body_chunks(reply)) {
                        // On the back end's clock: in virtual time the pause
                        // is a wait that the test's advance ends.
                        if (!first && reply.pause.count() > 0) core::block_for(reply.pause);
                        first = false;
                        if (!conn.write(chunk)) return;
                    }
                }
                // A reply written in full leads back to reading the next request on the same
                // connection; the faults return instead.
                break;
        }
    }
}

}  // namespace qorvi::sim::cloud
