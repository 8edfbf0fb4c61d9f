#pragma once
// The peer of the HTTP benchmarks: a server in a process of its own that
// answers every request at once with a firmware record, on a connection of
// its own each time (over TLS, each with a full handshake), and the files a
// client is told to trust for it.

#include "sim/cloud/test_ca.hpp"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorvi::bench {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
/// A firmware record, as the cloud answers GET /firmware/latest.
inline constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 93\r\nConnection: close\r\n\r\n"
    R"({"version":"1.0.0","url":"https://127.0.0.1/fw.bin","variant":"bench","sha256":"ab","size":2})";

enum class Scheme { http, https };

/// A server on 127.0.0.1 that takes one connection at a time, reads a request
/// head and answers it at once with kAnswer in one write, then closes the
/// connection. Over https every handshake is a full one: it issues no session
/// ticket and keeps no session, and counts the handshakes that resumed one all
/// the same.
///
/// It serves from a child process, as the cloud serves from another machine,
/// so that the calls made in the bench process and those made from the
/// harness's cross the same boundary to reach it: on a thread of the bench
/// process it answered the calls made beside it sooner than the harness's.
/// It is made while the bench process has one thread, so that the child
/// holds no lock that another thread took.
class QuickServer {
public:
    QuickServer(const sim::cloud::TestCa& ca, Scheme scheme) : scheme_(scheme) {
        if (scheme_ == Scheme::https) use_certificate(ca);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("quick server: no listening socket");
        port_ = ntohs(addr.sin_port);
        // The counts are shared with the child.
        void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("quick server: no shared counts");
        counts_ = new (shared) Counts{};
        const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator());
        if (threads != 1) throw std::runtime_error("quick server: made beside other threads");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("quick server: no child process");
        if (child_ == 0) {
            // A client that goes early ends no server.
            ::signal(SIGPIPE, SIG_IGN);
            serve();
        }
        ::close(listener_);
    }
    QuickServer(const QuickServer&) = delete;
    QuickServer& operator=(const QuickServer&) = delete;
    ~QuickServer() {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
        if (ctx_) SSL_CTX_free(ctx_);
        counts_->~Counts();
        ::munmap(counts_, sizeof(Counts));
    }

    std::string origin() const {
        return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string url() const { return origin() + "/firmware/latest?variant=bench"; }
    /// Handshakes that resumed a session.
    int resumed() const { return counts_->resumed; }
    /// Connections that did not end in a whole answer.
    int failed() const { return counts_->failed; }

private:
    void use_certificate(const sim::cloud::TestCa& ca) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(ca.server_cert_pem.data(), static_cast<int>(ca.server_cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(ca.server_key_pem.data(), static_cast<int>(ca.server_key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok =
            ctx_ && cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) throw std::runtime_error("quick server: bad test certificate");
        // Every handshake a full one.
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx_, 0);
    }

    struct Counts {
        std::atomic<int> resumed = 0, failed = 0;
    };

    /// The child's loop, until the parent ends it.
    [[noreturn]] void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
            if (fd < 0) ::_exit(1);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (!(scheme_ == Scheme::https ? answer_tls(fd) : answer_plain(fd))) ++counts_->failed;
            ::close(fd);
        }
    }

    bool answer_plain(int fd) {
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        return ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kAnswer.size());
    }

    bool answer_tls(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_accept(ssl) == 1;
        if (ok && SSL_session_reused(ssl)) ++counts_->resumed;
        std::string head;
        char chunk[4096];
        while (ok && head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            ok = n > 0;
            if (ok) head.append(chunk, static_cast<std::size_t>(n));
        }
        ok = ok && SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) == static_cast<int>(kAnswer.size());
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
        return ok;
    }

    Scheme scheme_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    Counts* counts_ = nullptr;
    pid_t child_ = -1;
};

/// The quick server and the files a client is told to trust: the test CA
/// alone (the client's further CA file), and the system bundle with it
/// (bare libcurl's one CA file).
struct QuickPeer {
    sim::cloud::TestCa ca = sim::cloud::TestCa::make();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qorvi-bench-" + std::to_string(::getpid()));
    std::filesystem::path ca_file = dir / "ca.pem";
    std::filesystem::path combined = dir / "bundle-and-ca.pem";
    QuickServer server;

    explicit QuickPeer(Scheme scheme) : server(ca, scheme) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
            ::unsetenv(name);
        std::filesystem::create_directories(dir);
        ca.write_ca(ca_file);
        std::ifstream bundle(kSystemBundle, std::ios::binary);
        std::ofstream out(combined, std::ios::binary);
        out << bundle.rdbuf() << ca.ca_pem;
    }
    ~QuickPeer() { std::filesystem::remove_all(dir); }

    void report(benchmark::State& state) const {
        state.counters["resumed"] = server.resumed();
        if (server.failed() > 0) state.SkipWithError("the server saw a call fail");
    }
};

}  // namespace qorvi::bench
