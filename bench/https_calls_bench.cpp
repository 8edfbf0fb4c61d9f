// What one HTTPS call of the client costs: 100 sequential calls over TLS to
// the stand-in cloud, each on a connection of its own, against the same
// handshakes made by bare libcurl (a fresh connection and a full handshake
// each, its CA cache on, so the roots are parsed once).

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/cloud/server.hpp"
#include "sim/cloud/test_ca.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace qorvi;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kCalls = 100;

/// The stand-in cloud over TLS and the files a client is told to trust.
struct TlsPeer {
    sim::cloud::TestCa ca = sim::cloud::TestCa::make();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qorvi-bench-" + std::to_string(::getpid()));
    std::filesystem::path ca_file = dir / "ca.pem";
    std::filesystem::path combined = dir / "bundle-and-ca.pem";
    sim::cloud::Server server{sim::cloud::Server::Options{.tls = &ca}};

    TlsPeer() {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
        std::filesystem::create_directories(dir);
        ca.write_ca(ca_file);
        std::ifstream bundle(kSystemBundle, std::ios::binary);
        std::ofstream out(combined, std::ios::binary);
        out << bundle.rdbuf() << ca.ca_pem;
        server.route("GET", "/firmware/latest?variant=bench", sim::cloud::Reply::json(200, R"({"version":"1.0.0"})"));
    }
    ~TlsPeer() {
        server.stop();
        std::filesystem::remove_all(dir);
    }
    std::string url() const { return server.origin() + "/firmware/latest?variant=bench"; }
};

asio::awaitable<int> one_call(http::Trust trust, std::string url) {
    http::Request request{.url = std::move(url)};
    auto response = co_await http::send(trust, std::move(request));
    if (!response) co_return 0;
    auto body = co_await response->read_body();
    co_return body ? response->status() : 0;
}

void HttpsCallsOfTheClient(benchmark::State& state) {
    TlsPeer peer;
    runtime::Runtime rt{2, 1};
    const http::Trust trust{.ca_bundle = kSystemBundle, .extra_ca = peer.ca_file};
    for (auto _ : state) {
        auto done = asio::co_spawn(rt.executor(), one_call(trust, peer.url()), asio::use_future);
        if (done.get() != 200) state.SkipWithError("a call failed");
    }
}
BENCHMARK(HttpsCallsOfTheClient)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void HttpsCallsOfBareCurlWithCachedStore(benchmark::State& state) {
    TlsPeer peer;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    const std::string url = peer.url(), cainfo = peer.combined.string();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CAINFO, cainfo.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // A full handshake each time, as the client makes: no resumed session.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    for (auto _ : state) {
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a call failed");
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("a call failed");
    }
    curl_easy_cleanup(easy);
}
BENCHMARK(HttpsCallsOfBareCurlWithCachedStore)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace
