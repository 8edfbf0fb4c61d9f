// What one HTTPS call of the client costs: 100 sequential calls over TLS to a
// server in this process that answers at once, each on a connection of its
// own with a full handshake, beside bare libcurl making the same calls on the
// calling thread with curl_easy_perform. Both trust the same roots (the
// system bundle and a test CA) and speak HTTP/1.1 with libcurl's TLS
// defaults; the server issues no session ticket and keeps no session, so
// neither side can resume one, and it counts the handshakes that resumed all
// the same (the counter `resumed`, always 0).
//
// The client's calls run as tasks on a runtime of the application's size and
// are timed from inside the task (send and read_body), so that the figure is
// the call's and not the bench thread's hand-over to the runtime. The CPU
// column is the whole process's, the server's share included.

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/cloud/test_ca.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace qorvi;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kCalls = 100;
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    R"({"version":"1.0.0"})";

/// A TLS server on 127.0.0.1 that takes one connection at a time on a thread
/// of its own, reads a request head and answers it at once with kAnswer in
/// one write, then closes the connection.
class QuickTlsServer {
public:
    explicit QuickTlsServer(const sim::cloud::TestCa& ca) : ctx_(SSL_CTX_new(TLS_server_method())) {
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
        if (!ok) throw std::runtime_error("quick TLS server: bad test certificate");
        // Every handshake a full one.
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx_, 0);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("quick TLS server: no listening socket");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    QuickTlsServer(const QuickTlsServer&) = delete;
    QuickTlsServer& operator=(const QuickTlsServer&) = delete;
    ~QuickTlsServer() {
        stopping_ = true;
        // Wakes the blocking accept.
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/firmware/latest?variant=bench"; }
    /// Handshakes that resumed a session.
    int resumed() const { return resumed_; }
    /// Connections that did not end in a whole answer.
    int failed() const { return failed_; }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (!answer(fd)) ++failed_;
            ::close(fd);
        }
    }

    bool answer(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_accept(ssl) == 1;
        if (ok && SSL_session_reused(ssl)) ++resumed_;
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

    SSL_CTX* ctx_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> resumed_ = 0, failed_ = 0;
    std::thread thread_;
};

/// The quick server and the files a client is told to trust: the test CA
/// alone (the client's further CA file), and the system bundle with it
/// (bare libcurl's one CA file).
struct TlsPeer {
    sim::cloud::TestCa ca = sim::cloud::TestCa::make();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qorvi-bench-" + std::to_string(::getpid()));
    std::filesystem::path ca_file = dir / "ca.pem";
    std::filesystem::path combined = dir / "bundle-and-ca.pem";
    QuickTlsServer server{ca};

    TlsPeer() {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
        std::filesystem::create_directories(dir);
        ca.write_ca(ca_file);
        std::ifstream bundle(kSystemBundle, std::ios::binary);
        std::ofstream out(combined, std::ios::binary);
        out << bundle.rdbuf() << ca.ca_pem;
    }
    ~TlsPeer() { std::filesystem::remove_all(dir); }

    void report(benchmark::State& state) const {
        state.counters["resumed"] = server.resumed();
        if (server.failed() > 0) state.SkipWithError("the server saw a call fail");
    }
};

struct Timed {
    int status = 0;
    double seconds = 0;
};

asio::awaitable<Timed> one_call(http::Trust trust, std::string url) {
    const auto started = std::chrono::steady_clock::now();
    http::Request request{.url = std::move(url)};
    auto response = co_await http::send(trust, std::move(request));
    if (!response) co_return Timed{};
    auto body = co_await response->read_body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    co_return Timed{body ? response->status() : 0, took.count()};
}

void HttpsCallsOfTheClient(benchmark::State& state) {
    TlsPeer peer;
    runtime::Runtime rt;
    const http::Trust trust{.ca_bundle = kSystemBundle, .extra_ca = peer.ca_file};
    // The roots are parsed once per process; that parse is not a call's.
    asio::co_spawn(rt.executor(), one_call(trust, peer.server.url()), asio::use_future).get();
    for (auto _ : state) {
        const auto done = asio::co_spawn(rt.executor(), one_call(trust, peer.server.url()), asio::use_future).get();
        if (done.status != 200) state.SkipWithError("a call failed");
        state.SetIterationTime(done.seconds);
    }
    peer.report(state);
}
BENCHMARK(HttpsCallsOfTheClient)
    ->Iterations(kCalls)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void HttpsCallsOfBareCurl(benchmark::State& state) {
    TlsPeer peer;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    const std::string url = peer.server.url(), cainfo = peer.combined.string();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CAINFO, cainfo.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    // Its CA cache parses the roots once; that parse is not a call's.
    curl_easy_perform(easy);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a call failed");
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (status != 200) state.SkipWithError("a call failed");
        state.SetIterationTime(took.count());
    }
    curl_easy_cleanup(easy);
    peer.report(state);
}
BENCHMARK(HttpsCallsOfBareCurl)
    ->Iterations(kCalls)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
