#pragma once
// The HTTPS client's driver: libcurl's multi interface for every transfer of
// one io_context (the application's runtime is one). One multi handle,
// driven from a thread of its own with an io_context of its own, where
// libcurl's sockets are watched with Asio descriptors, its timer is an Asio
// timer and its handles are touched by nothing else. A call costs a
// hand-over to that thread and one back, however many steps its handshake
// takes: on the runtime's shared io_context each step of it would pass
// between worker threads.
//
// It is a service of the callers' io_context, so that it goes with it: its
// shutdown stops the thread, ends the transfers still open and drops their
// callers' waits while that io_context can still take them.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qorvi::http {

/// A transfer as the driver sees it: an easy handle, and what the driver
/// tells it, always on the driver's thread.
class DrivenTransfer : public std::enable_shared_from_this<DrivenTransfer> {
public:
    DrivenTransfer() = default;
    DrivenTransfer(const DrivenTransfer&) = delete;
    DrivenTransfer& operator=(const DrivenTransfer&) = delete;
    virtual ~DrivenTransfer() = default;

    virtual CURL* easy() const = 0;
    /// A socket of its connection was ready: bytes move.
    virtual void on_moved() = 0;
    /// libcurl has done with it, with `result`; it is still on the multi
    /// handle.
    virtual void on_done(CURLcode result) = 0;
    /// Bytes of it arrived in the action that just ran.
    virtual void on_arrived() = 0;
    /// The driver goes with the transfer still open: it is to end without
    /// answering its callers, whose io_context is going.
    virtual void on_dropped() = 0;
};

class CurlDriver : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit CurlDriver(asio::execution_context& owner);
    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;
    ~CurlDriver() override;

    /// The driver of the io_context that `ex` belongs to.
    static CurlDriver& of(const asio::any_io_executor& ex);

    /// The driver's own io_context: the transfers' limits wait on it.
    asio::io_context& io() { return io_; }
    /// False when libcurl gave no multi handle: no transfer can start.
    bool usable() const { return multi_ != nullptr; }

    /// Runs `fn` on the driver's thread. Once the driver goes, `fn` is
    /// dropped instead, with what it holds (its caller's wait).
    template <class F>
    void run(F fn) {
        if (closing_) return;
        asio::post(io_, [this, fn = std::move(fn)]() mutable {
            if (!closing_) fn();
        });
    }

    // ---- On the driver's thread ----

    /// Puts `t` on the multi handle; false when libcurl refuses.
    bool add(std::shared_ptr<DrivenTransfer> t);
    /// Takes `t` off the multi handle with its sockets unwatched; it does
    /// not wait for a name lookup of `t` still under way.
    void remove(DrivenTransfer& t);
    /// Bytes of `t` arrived in the action running now.
    void received(DrivenTransfer& t);
    /// Lets libcurl look at its transfers once more (one paused for its
    /// reader went on).
    void kick();

private:
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        DrivenTransfer* owner = nullptr;
        std::uint64_t id = 0;
        int want = 0;  // CURL_POLL_IN / OUT bits
        bool reading = false;
        bool writing = false;
    };

    void shutdown() override;
    void stop_thread();
    /// Lets libcurl act on a ready socket (or its timer), then tells the
    /// transfers the bytes that moved and the ends that came.
    void act(curl_socket_t fd, int events);
    /// What libcurl asks of its socket `fd` for transfer `t`.
    void watch(DrivenTransfer* t, curl_socket_t fd, int what);
    void arm(curl_socket_t fd);
    void on_ready(curl_socket_t fd, std::uint64_t id, int event, std::error_code ec);
    void release(std::map<curl_socket_t, Watch>::iterator it);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*);
    static int on_timer(CURLM*, long ms, void* userp);

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    CURLM* multi_ = nullptr;
    // libcurl's own timer (connection set-up, its internal steps): real time,
    // never a wait of the program, so not the clock abstraction's.
    asio::steady_timer timer_;
    bool timeout_posted_ = false;
    // The transfers on the multi handle.
    std::map<DrivenTransfer*, std::shared_ptr<DrivenTransfer>> active_;
    // The transfers that received bytes in the action running now.
    std::vector<std::shared_ptr<DrivenTransfer>> moved_;
    // libcurl's sockets, each numbered, so that a wait that completes after
    // its socket was let go (or taken again) does nothing.
    std::map<curl_socket_t, Watch> watches_;
    std::uint64_t next_watch_ = 0;
    // The transfer being taken off the multi handle: libcurl's last word on
    // its sockets starts no wait.
    DrivenTransfer* removing_ = nullptr;
    // From the shutdown on: nothing starts, and no socket is watched again.
    std::atomic<bool> closing_ = false;
    std::thread thread_;
};

}  // namespace qorvi::http
