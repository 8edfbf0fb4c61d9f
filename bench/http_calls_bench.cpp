// What one HTTP call of the client costs: 100 sequential calls to a server
// in a process of its own that answers at once, each on a connection of its own
// (over TLS with a full handshake, and over plain HTTP, where nothing but
// the call itself is left), beside two peers of bare libcurl making the same
// calls in the same run: curl_easy_perform on the calling thread, and
// libcurl's multi_socket interface driven from one thread with an Asio
// io_context of its own, the calling thread handing each call over and
// waiting for its end, as the client's driver does. Each peer makes its calls
// on one easy handle, set up once, where the client sets one up for each
// call. Over TLS all three trust the same roots (the system bundle and a test
// CA) and speak HTTP/1.1 with libcurl's TLS defaults; the server keeps no
// session, so none can resume one, and it counts the handshakes that resumed
// all the same (the counter `resumed`, always 0).
//
// The client's calls run as tasks on a runtime of the application's size and
// are timed from inside the task (send and read_body), so that the figure is
// the call's and not the bench thread's hand-over to the runtime. The CPU
// column is the bench process's, without the server's.

#include "quick_peer.hpp"

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace qorvi;
using bench::kSystemBundle;
using bench::QuickPeer;
using bench::Scheme;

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

void calls_of_the_client(benchmark::State& state, Scheme scheme,
                         unsigned workers = runtime::Runtime::default_workers()) {
    QuickPeer peer(scheme);
    runtime::Runtime rt(workers);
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

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

/// An easy handle for the peer's calls: a new connection each time, no
/// session kept, the one CA file cached by libcurl after its first parse.
CURL* bare_easy(const std::string& url, const std::string& cainfo) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CAINFO, cainfo.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    return easy;
}

/// Times `state`'s calls of `perform(easy)` to `peer`, after one that is not
/// timed (the CA cache's one parse of the roots is not a call's).
template <class Perform>
void calls_of_bare_curl(benchmark::State& state, const QuickPeer& peer, Perform perform) {
    const std::string url = peer.server.url(), cainfo = peer.combined.string();
    CURL* easy = bare_easy(url, cainfo);
    perform(easy);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        long status = 0;
        if (perform(easy) != CURLE_OK) state.SkipWithError("a call failed");
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (status != 200) state.SkipWithError("a call failed");
        state.SetIterationTime(took.count());
    }
    curl_easy_cleanup(easy);
    peer.report(state);
}

/// libcurl's multi_socket interface driven from one thread of its own, in
/// the fewest lines that drive it rightly: its sockets watched as Asio
/// descriptors, its timer an Asio timer (a timeout of 0 posted to the
/// loop's next turn, since libcurl may not be called from its own timer
/// callback), and each call handed over from the caller's thread, which
/// waits for its end.
class BareMultiSocket {
public:
    BareMultiSocket() : work_(io_.get_executor()), timer_(io_) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &BareMultiSocket::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &BareMultiSocket::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
        thread_ = std::thread([this] { io_.run(); });
    }
    BareMultiSocket(const BareMultiSocket&) = delete;
    BareMultiSocket& operator=(const BareMultiSocket&) = delete;
    ~BareMultiSocket() {
        work_.reset();
        io_.stop();
        thread_.join();
        for (auto& [fd, socket] : sockets_) socket->descriptor.release();
        curl_multi_cleanup(multi_);
    }

    /// Makes the call of `easy` on the driving thread and waits for it.
    CURLcode perform(CURL* easy) {
        std::promise<CURLcode> done;
        asio::post(io_, [&] {
            curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&done));
            if (curl_multi_add_handle(multi_, easy) != CURLM_OK) done.set_value(CURLE_FAILED_INIT);
        });
        return done.get_future().get();
    }

private:
    struct Socket {
        explicit Socket(asio::io_context& io) : descriptor(io) {}
        asio::posix::stream_descriptor descriptor;
        int want = 0;
        bool reading = false, writing = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<BareMultiSocket*>(userp);
        auto it = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            // The socket is libcurl's to close; its waits end aborted.
            if (it != self->sockets_.end()) {
                it->second->descriptor.release();
                self->sockets_.erase(it);
            }
            return 0;
        }
        if (it == self->sockets_.end()) {
            it = self->sockets_.emplace(fd, std::make_unique<Socket>(self->io_)).first;
            it->second->descriptor.assign(fd);
        }
        it->second->want = what;
        self->arm(fd, *it->second);
        return 0;
    }

    void arm(curl_socket_t fd, Socket& s) {
        if ((s.want & CURL_POLL_IN) && !s.reading) {
            s.reading = true;
            s.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, fd](std::error_code ec) { ready(fd, CURL_CSELECT_IN, ec); });
        }
        if ((s.want & CURL_POLL_OUT) && !s.writing) {
            s.writing = true;
            s.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [this, fd](std::error_code ec) { ready(fd, CURL_CSELECT_OUT, ec); });
        }
    }

    void ready(curl_socket_t fd, int event, std::error_code ec) {
        if (ec) return;
        auto it = sockets_.find(fd);
        if (it == sockets_.end()) return;
        (event == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
        act(fd, event);
        it = sockets_.find(fd);
        if (it != sockets_.end()) arm(fd, *it->second);
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            char* done = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &done);
            curl_multi_remove_handle(multi_, easy);
            reinterpret_cast<std::promise<CURLcode>*>(done)->set_value(result);
        }
    }

    static int on_timer(CURLM*, long ms, void* userp) {
        auto* self = static_cast<BareMultiSocket*>(userp);
        self->timer_.cancel();
        if (ms == 0) {
            asio::post(self->io_, [self] { self->act(CURL_SOCKET_TIMEOUT, 0); });
        } else if (ms > 0) {
            self->timer_.expires_after(std::chrono::milliseconds(ms));
            self->timer_.async_wait([self](std::error_code ec) {
                if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    CURLM* multi_ = curl_multi_init();
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
    std::thread thread_;
};

void calls_of_bare_curl_multi_socket(benchmark::State& state, Scheme scheme) {
    // The server's process is forked before the driver's thread starts.
    QuickPeer peer(scheme);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    BareMultiSocket driver;
    calls_of_bare_curl(state, peer, [&](CURL* easy) { return driver.perform(easy); });
}

void calls_of_bare_curl_easy(benchmark::State& state, Scheme scheme) {
    QuickPeer peer(scheme);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    calls_of_bare_curl(state, peer, [](CURL* easy) { return curl_easy_perform(easy); });
}

#define QORVI_CALLS_BENCH(name, fn, scheme)                   \
    void name(benchmark::State& state) { fn(state, scheme); } \
    BENCHMARK(name)->Iterations(kCalls)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)

QORVI_CALLS_BENCH(HttpsCallsOfTheClient, calls_of_the_client, Scheme::https);
QORVI_CALLS_BENCH(HttpsCallsOfBareCurl, calls_of_bare_curl_easy, Scheme::https);
QORVI_CALLS_BENCH(HttpsCallsOfBareCurlMultiSocket, calls_of_bare_curl_multi_socket, Scheme::https);
QORVI_CALLS_BENCH(HttpCallsOfTheClient, calls_of_the_client, Scheme::http);
QORVI_CALLS_BENCH(HttpCallsOfBareCurl, calls_of_bare_curl_easy, Scheme::http);
QORVI_CALLS_BENCH(HttpCallsOfBareCurlMultiSocket, calls_of_bare_curl_multi_socket, Scheme::http);

// The client's calls from a runtime of one worker: each call goes on on the
// thread that made it, as each peer's does, where the application's workers
// take the calls and their answers in turn.
void HttpCallsOfTheClientOnOneWorker(benchmark::State& state) { calls_of_the_client(state, Scheme::http, 1); }
BENCHMARK(HttpCallsOfTheClientOnOneWorker)
    ->Iterations(kCalls)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
