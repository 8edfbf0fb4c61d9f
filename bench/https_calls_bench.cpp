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

#include "tls_peer.hpp"

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

namespace {

using namespace qorvi;
using bench::kSystemBundle;
using bench::TlsPeer;

constexpr int kCalls = 100;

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
