#include "platform/http/curl_driver.hpp"

#include <asio/execution.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qorvi::http {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

asio::execution_context::id CurlDriver::id;

CurlDriver::CurlDriver(asio::execution_context& owner)
    : asio::execution_context::service(owner), work_(io_.get_executor()), timer_(io_) {
    init_curl_once();
    multi_ = curl_multi_init();
    if (multi_) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    }
    thread_ = std::thread([this] { io_.run(); });
}

CurlDriver::~CurlDriver() {
    stop_thread();
    // shutdown() ended every transfer and dropped every wait. What its last
    // turn left queued lets go of its transfers here, before the multi
    // handle goes.
    io_.restart();
    io_.poll();
    for (auto it = watches_.begin(); it != watches_.end();) release(it++);
    if (multi_) curl_multi_cleanup(multi_);
}

CurlDriver& CurlDriver::of(const asio::any_io_executor& ex) {
    return asio::use_service<CurlDriver>(asio::query(ex, asio::execution::context));
}

void CurlDriver::stop_thread() {
    closing_ = true;
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

bool CurlDriver::add(std::shared_ptr<DrivenTransfer> t) {
    CURL* easy = t->easy();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    // A transfer taken off while its name lookup still runs leaves the
    // lookup's thread behind, to end (and free what it holds) by itself.
    // Without this, libcurl's threaded resolver makes the removal wait for
    // the lookup to end, and this thread drives every call: one name server
    // that never answers would hold every limit and every other call.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    active_.emplace(t.get(), std::move(t));
    return true;
}

void CurlDriver::remove(DrivenTransfer& t) {
    // Its sockets are let go first: libcurl closes them itself.
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.owner == &t) {
            release(it++);
        } else {
            ++it;
        }
    }
    removing_ = &t;
    curl_multi_remove_handle(multi_, t.easy());
    removing_ = nullptr;
    active_.erase(&t);
}

void CurlDriver::received(DrivenTransfer& t) {
    const bool listed = std::any_of(moved_.begin(), moved_.end(), [&](const auto& seen) { return seen.get() == &t; });
    if (!listed) moved_.push_back(t.shared_from_this());
}

void CurlDriver::kick() {
    asio::post(io_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

void CurlDriver::act(curl_socket_t fd, int events) {
    if (closing_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    // libcurl also reads what has arrived when its timer runs it, and the
    // socket is then never seen ready for those bytes: they count as bytes
    // moved all the same.
    auto moved = std::move(moved_);
    moved_.clear();
    for (auto& t : moved) t->on_moved();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* transfer = nullptr;
        const CURLcode result = msg->data.result;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
        auto it = active_.find(reinterpret_cast<DrivenTransfer*>(transfer));
        if (it == active_.end()) continue;
        auto done = it->second;
        done->on_done(result);
    }
    for (auto& t : moved) t->on_arrived();
}

void CurlDriver::shutdown() {
    stop_thread();
    // This thread is the driver's from here on. What was handed over before
    // the stop runs now and drops its caller's wait; a socket found ready
    // is not watched again, so that this turn runs dry. Then the transfers
    // still open end and drop their callers' waits, while the callers'
    // io_context can still take the unwinding of their tasks.
    io_.restart();
    io_.poll();
    auto open = std::move(active_);
    active_.clear();
    for (auto& [key, t] : open) t->on_dropped();
    timer_.cancel();
    io_.poll();
}

void CurlDriver::watch(DrivenTransfer* t, curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != watches_.end()) release(it);
        return;
    }
    if (closing_ || !t || t == removing_) return;
    if (it == watches_.end()) {
        it = watches_.try_emplace(fd).first;
        it->second.descriptor = std::make_unique<asio::posix::stream_descriptor>(io_);
        std::error_code ec;
        it->second.descriptor->assign(fd, ec);
        it->second.id = ++next_watch_;
    }
    it->second.owner = t;
    it->second.want = what;
    arm(fd);
}

void CurlDriver::arm(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (closing_ || it == watches_.end()) return;
    Watch& w = it->second;
    if ((w.want & CURL_POLL_IN) && !w.reading) {
        w.reading = true;
        w.descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                 [this, fd, id = w.id](std::error_code ec) { on_ready(fd, id, CURL_CSELECT_IN, ec); });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
        w.writing = true;
        w.descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, fd, id = w.id](std::error_code ec) { on_ready(fd, id, CURL_CSELECT_OUT, ec); });
    }
}

void CurlDriver::on_ready(curl_socket_t fd, std::uint64_t id, int event, std::error_code ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.id != id) return;
    (event == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
    // A socket still as ready would complete its next wait at once, and the
    // shutdown's last turn would never run dry.
    if (ec || closing_) return;
    it->second.owner->on_moved();
    act(fd, event);
    arm(fd);
}

void CurlDriver::release(std::map<curl_socket_t, Watch>::iterator it) {
    // The socket stays libcurl's: released, never closed here.
    if (it->second.descriptor) it->second.descriptor->release();
    watches_.erase(it);
}

int CurlDriver::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    char* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    static_cast<CurlDriver*>(userp)->watch(reinterpret_cast<DrivenTransfer*>(transfer), fd, what);
    return 0;
}

int CurlDriver::on_timer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<CurlDriver*>(userp);
    self->timer_.cancel();
    if (ms < 0) return 0;
    if (ms == 0) {
        // At once: the next turn of the driver's loop, with no timer armed.
        if (!std::exchange(self->timeout_posted_, true)) {
            asio::post(self->io_, [self] {
                self->timeout_posted_ = false;
                self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait([self](std::error_code ec) {
        if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

}  // namespace qorvi::http
