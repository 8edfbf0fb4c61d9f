#include "platform/http/client.hpp"

#include "core/compiler.hpp"
#include "platform/http/curl_driver.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace qorvi::http {

std::string sending_error(std::string_view url) { return fmt::format("error sending request for url ({})", url); }
std::string redirect_error(std::string_view url) { return fmt::format("error following redirect for url ({})", url); }

namespace {

/// The most body a transfer read in pieces holds for its reader (a little
/// more: libcurl's last handover) before it stops reading the socket.
constexpr std::size_t kHeldBody = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/// A header value may hold visible bytes, blanks, tabs and bytes above 0x7f;
/// a control character would end the header line early (and let a value add
/// a header of its own), so it makes the request unbuildable.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

/// A parsed absolute http or https address.
struct Url {
    std::string text;  // as libcurl renders it
    std::string scheme;  // lower case
    std::string host;
    std::string port;  // the scheme's default when none is written

    std::string origin() const { return scheme + "://" + host + ":" + port; }
};

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

/// Parses `text`, relative to `base` when one is given.
std::optional<Url> parse_url(const std::string& text, const std::string* base = nullptr) {
    CurlUrl u;
    if (base && curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url url;
    auto whole = u.get(CURLUPART_URL);
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!whole || !scheme) return std::nullopt;
    url.text = std::move(*whole);
    url.scheme = std::move(*scheme);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.host = u.get(CURLUPART_HOST).value_or("");
    url.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    return url;
}

bool supported_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

/// The proxy environment as the usual clients read it, upper case first.
/// libcurl alone would ignore an upper-case HTTP_PROXY.
std::string env_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}
std::string proxy_for(const Url& url) {
    if (url.scheme == "https") return env_first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    return env_first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
}

/// When a file of the trust set was last seen changed: its identity, size
/// and modification time. Replacing the file (a rename over it, or a new
/// write) changes at least one of them. A file that cannot be read has the
/// stamp with `found` false.
struct FileStamp {
    bool found = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileStamp{};
    return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

/// Parses the CA bundle and the further CA file into one store, with the
/// verification flags libcurl gives a store it loads itself. None when a
/// file does not load.
///
/// The store is complete before any connection reads it: OpenSSL works out
/// a certificate's extensions (its key identifiers among them) on first use
/// and keeps them in the certificate, and two driver threads verifying
/// against the shared store at once would race there, one writing them
/// under the certificate's lock while the other reads them without it. So
/// each certificate has them worked out here, by the one thread that holds
/// the store so far.
Store parse_roots(const std::string& bundle, const std::optional<std::string>& extra) {
    Store store(X509_STORE_new());
    if (!store) return nullptr;
    if (X509_STORE_load_file(store.get(), bundle.c_str()) != 1) return nullptr;
    if (extra && X509_STORE_load_file(store.get(), extra->c_str()) != 1) return nullptr;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The purpose -1 checks nothing: it only works the extensions out.
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    }
    ERR_clear_error();
    return store;
}

/// The trusted roots, parsed once per process and then shared read-only by
/// every TLS connection: parsing the system bundle costs far more than a
/// handshake. A set is parsed again only when one of its files changes; a
/// set that fails to load is not kept, so the next call tries again.
class TrustSets {
public:
    /// The store for these files, with a reference the caller owns; null
    /// when they do not load.
    X509_STORE* acquire(const std::string& bundle, const std::optional<std::string>& extra) {
        const FileStamp bundle_stamp = stamp_of(bundle);
        const FileStamp extra_stamp = extra ? stamp_of(*extra) : FileStamp{};
        std::lock_guard lock(m_);
        Entry& entry = entries_[{bundle, extra.value_or("")}];
        if (!entry.store || !bundle_stamp.found || entry.bundle != bundle_stamp || (extra && !extra_stamp.found) ||
            entry.extra != extra_stamp) {
            entry.store = parse_roots(bundle, extra);
            entry.bundle = bundle_stamp;
            entry.extra = extra_stamp;
        }
        if (!entry.store || X509_STORE_up_ref(entry.store.get()) != 1) return nullptr;
        return entry.store.get();
    }

private:
    struct Entry {
        Store store;
        FileStamp bundle, extra;
    };
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

TrustSets& trust_sets() {
    static TrustSets sets;
    return sets;
}

/// What a connection's TLS context is given in place of loading its roots.
struct TrustFiles {
    std::string bundle;
    std::optional<std::string> extra;
};

CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* userp) {
    const auto* files = static_cast<const TrustFiles*>(userp);
    X509_STORE* store = trust_sets().acquire(files->bundle, files->extra);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    // The context takes over the reference acquired above.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

}  // namespace
class Transfer;

/// How far a caller waits for a transfer to come.
enum class Until {
    head,  // the final head, or the end
    piece,  // body bytes, or the end
    end,  // the end, the body read whole
};

/// What a caller takes from a transfer when its wait is over, handed from
/// the driver's thread to the caller's.
struct Taken {
    bool head = false;  // the final head has arrived: the three below are set
    int status = 0;
    std::vector<Header> headers;
    bool declared_too_large = false;
    std::string body;  // the body bytes handed over; all of them once ended
    bool ended = false;  // the four below are set
    CURLcode result = CURLE_OK;
    bool idle = false, late = false, too_large = false;
};

/// A caller's wait, kept on the driver's thread until the transfer has come
/// so far; what it takes there is handed back on the caller's executor.
class Waiter {
public:
    explicit Waiter(Until until) : until(until) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;
    virtual void complete(Taken taken) = 0;
    const Until until;
};

/// One request and its answer. The caller's thread sets up its easy handle;
/// from then on the driver's thread alone touches it, until the transfer
/// ends.
class Transfer final : public DrivenTransfer {
public:
    explicit Transfer(CurlDriver& driver) : driver_(driver), idle_(driver.io()), total_(driver.io()) {
        idle_.guard_io();
        total_.guard_io();
    }

    ~Transfer() override {
        // An easy handle left here was never on the multi handle (which
        // holds the transfers it drives).
        if (easy_) curl_easy_cleanup(easy_);
        if (headers_) curl_slist_free_all(headers_);
    }

    /// Configures the easy handle; false when libcurl refuses. `deadline` is
    /// the request's end by its time limit, shared with the transfers before
    /// it.
    bool setup(const Trust& trust, const Url& url, const Request& request,
               std::optional<core::Clock::time_point> deadline) {
        url_ = url.text;
        idle_limit_ = request.idle_limit;
        deadline_ = deadline;
        max_body_ = request.max_body;
        easy_ = curl_easy_init();
        if (!easy_ || !driver_.usable()) return false;
        trust_.bundle = trust.ca_bundle.string();
        if (trust.extra_ca) trust_.extra = trust.extra_ca->string();
        proxy_ = proxy_for(url);
        no_proxy_ = env_first({"NO_PROXY", "no_proxy"});

        bool ok = true;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, url_.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_VERBOSE, 0L);
        // No connection, TLS session or name looked up outlives its call,
        // though the multi handle does.
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // libcurl loads no roots of its own: every TLS context is handed the
        // process's shared store for these files.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &use_shared_roots);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&trust_));
        set(CURLOPT_PROXY, proxy_.c_str());
        set(CURLOPT_NOPROXY, no_proxy_.c_str());

        bool has_content_type = false;
        for (const auto& h : request.headers) {
            has_content_type = has_content_type || iequals(h.name, "Content-Type");
            headers_ = curl_slist_append(headers_, fmt::format("{}: {}", h.name, h.value).c_str());
        }
        // libcurl's own additions are switched off by naming them empty.
        headers_ = curl_slist_append(headers_, "Expect:");
        const bool sends_body = request.body || request.method == "POST" || request.method == "PUT";
        if (sends_body && !has_content_type) headers_ = curl_slist_append(headers_, "Content-Type:");
        set(CURLOPT_HTTPHEADER, headers_);

        if (sends_body) {
            body_out_ = request.body.value_or("");
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDS, body_out_.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out_.size()));
            if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else {
            set(CURLOPT_HTTPGET, 1L);
            if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_data);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        return ok;
    }

    // ---- On the driver's thread ----

    CurlDriver& driver() { return driver_; }
    CURL* easy() const override { return easy_; }
    bool done() const { return done_; }

    /// Onto the multi handle, its limits armed.
    void begin() {
        if (!driver_.add(shared_from_this())) return end(CURLE_FAILED_INIT);
        added_ = true;
        moved();
        arm_deadline();
    }

    /// Ends the transfer: off the multi handle, its limits disarmed, its
    /// callers answered.
    void end(CURLcode result) {
        auto keep = shared_from_this();
        stop_curl();
        finish(result);
        check_waiters();
    }

    void on_moved() override { moved(); }
    void on_done(CURLcode result) override { end(result); }
    void on_arrived() override { check_waiters(); }
    void on_dropped() override {
        stop_curl();
        finish(CURLE_ABORTED_BY_CALLBACK);
        waiters_.clear();
    }

    /// Keeps `waiter` until the transfer has come so far. A body read whole
    /// is never paused for its reader.
    void add_waiter(std::unique_ptr<Waiter> waiter) {
        if (waiter->until == Until::end) {
            whole_ = true;
            resume();
        }
        waiters_.push_back(std::move(waiter));
        check_waiters();
    }

    /// Answers the callers whose wait is over.
    void check_waiters() {
        for (std::size_t i = 0; i < waiters_.size();) {
            if (!ready(waiters_[i]->until)) {
                ++i;
                continue;
            }
            auto waiter = std::move(waiters_[i]);
            waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
            waiter->complete(take(waiter->until));
        }
    }

private:
    std::shared_ptr<Transfer> self() { return std::static_pointer_cast<Transfer>(shared_from_this()); }

    void finish(CURLcode result) {
        if (done_) return;
        done_ = true;
        result_ = result;
        idle_.cancel();
        total_.cancel();
    }

    /// Off the multi handle (libcurl closes its sockets itself), the limits
    /// disarmed, the easy handle gone.
    void stop_curl() {
        idle_.cancel();
        total_.cancel();
        if (easy_) {
            if (added_) driver_.remove(*this);
            curl_easy_cleanup(easy_);
        }
        added_ = false;
        easy_ = nullptr;
    }

    /// Bytes moved on the connection (or it started): the idle limit counts
    /// afresh from now. Each wait is numbered, so that one cancelled by this
    /// re-arming (or completed just before it) does nothing.
    void moved() {
        if (!idle_limit_ || done_) return;
        idle_.expires_at(core::deadline_after(*idle_limit_));
        const std::uint64_t wait = ++idle_wait_;
        idle_.async_wait([keep = self(), wait](std::error_code ec) {
            if (ec || wait != keep->idle_wait_ || keep->done_) return;
            keep->idle_fired_ = true;
            keep->end(CURLE_OPERATION_TIMEDOUT);
        });
    }

    /// The request's time limit: armed once, when the transfer starts.
    void arm_deadline() {
        if (!deadline_ || done_) return;
        total_.expires_at(*deadline_);
        total_.async_wait([keep = self()](std::error_code ec) {
            if (ec || keep->done_) return;
            keep->late_ = true;
            keep->end(CURLE_OPERATION_TIMEDOUT);
        });
    }

    bool ready(Until until) const {
        switch (until) {
            case Until::head:
                return head_done_ || done_;
            case Until::piece:
                return done_ || !body_in_.empty();
            case Until::end:
                return done_;
        }
        return done_;
    }

    /// What the caller takes: the head (the first wait), the bytes that
    /// arrived since the last take (all of them once ended), and the end.
    Taken take(Until until) {
        Taken out;
        if (until == Until::head) {
            out.head = head_done_;
            out.status = status_;
            out.headers = headers_in_;
            out.declared_too_large = declared_too_large_;
            // The head alone: the body waits for its reader, unless it has
            // all come already.
            if (!done_) return out;
        }
        out.body.swap(body_in_);
        if (done_) {
            out.ended = true;
            out.result = result_;
            out.idle = idle_fired_;
            out.late = late_;
            out.too_large = too_large_;
        } else {
            resume();
        }
        return out;
    }

    /// A transfer paused for its reader goes on (libcurl hands over what it
    /// kept back, then reads the socket again).
    void resume() {
        if (!paused_ || !easy_) return;
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        // The bytes handed over again may end the transfer (past its bound)
        // with no socket event to say so: libcurl looks at it once more.
        driver_.kick();
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        std::string_view line(data, size * count);
        self->driver_.received(*self);
        if (line.starts_with("HTTP/")) {
            // A new head (an interim 1xx answer comes before the final one).
            self->headers_in_.clear();
            const auto space = line.find(' ');
            self->status_ =
                space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            // The final head (a trailer section that follows the body ends
            // with a blank line too).
            if (self->status_ >= 200 && !self->head_done_) {
                self->declared_too_large_ = self->declares_too_much();
                self->head_done_ = true;
            }
            return line.size();
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            self->headers_in_.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        }
        return size * count;
    }

    /// Whether the head just read declares a body above max_body.
    bool declares_too_much() const {
        if (!max_body_) return false;
        for (const auto& h : headers_in_) {
            if (!iequals(h.name, "Content-Length")) continue;
            std::uint64_t n = 0;
            const char* end = h.value.data() + h.value.size();
            auto [p, ec] = std::from_chars(h.value.data(), end, n);
            // Too many digits for the count is more than any limit.
            if (ec == std::errc::result_out_of_range) return true;
            if (ec == std::errc() && p == end && n > *max_body_) return true;
        }
        return false;
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        const std::size_t n = size * count;
        // A body past the limit, declared or arriving, is refused whole: a
        // short count makes libcurl end the transfer.
        if (self->declared_too_large_ || (self->max_body_ && n > *self->max_body_ - self->body_seen_))
            self->too_large_ = true;
        if (self->too_large_) {
            self->driver_.received(*self);
            self->body_in_.clear();
            return 0;
        }
        // A reader that takes the body in pieces is slower than the network
        // at times (it writes them to disk): past kHeldBody not yet taken,
        // libcurl keeps these bytes (to hand them over again) and stops
        // reading the socket until the reader takes the next piece, so that
        // the body is never held whole.
        if (!self->whole_ && self->body_in_.size() >= kHeldBody) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->driver_.received(*self);
        self->body_seen_ += n;
        self->body_in_.append(data, n);
        return n;
    }

    CurlDriver& driver_;
    // The request's idle limit: a wait of the program on a real peer.
    core::Timer idle_;
    std::optional<core::Clock::duration> idle_limit_;
    std::uint64_t idle_wait_ = 0;
    bool idle_fired_ = false;
    // The request's time limit, a wait on the same real peer.
    core::Timer total_;
    std::optional<core::Clock::time_point> deadline_;
    bool late_ = false;
    std::optional<std::uint64_t> max_body_;
    bool declared_too_large_ = false, too_large_ = false;
    std::uint64_t body_seen_ = 0;
    bool whole_ = false, paused_ = false;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string url_, proxy_, no_proxy_, body_out_;
    TrustFiles trust_;
    bool added_ = false, head_done_ = false, done_ = false;
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    std::vector<Header> headers_in_;
    std::string body_in_;
    std::vector<std::unique_ptr<Waiter>> waiters_;
};

/// A wait of a caller's task: `Handler` resumes it.
template <class Handler>
class WaiterOf final : public Waiter {
public:
    WaiterOf(Until until, Handler handler)
        : Waiter(until),
          handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}
    void complete(Taken taken) override {
        asio::post(work_, [handler = std::move(handler_), taken = std::move(taken)]() mutable {
            std::move(handler)(std::move(taken));
        });
    }

private:
    Handler handler_;
    // Holds the caller's io_context while the wait lasts.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work_;
};

namespace {

/// Waits, on the driver's thread, for `t` to come so far (started first
/// with `start`); the task resumes on its own executor with what it took.
asio::awaitable<Taken> wait_for(std::shared_ptr<Transfer> t, Until until, bool start = false) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Taken)>(
        [&](auto handler) {
            auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(until, std::move(handler));
            auto& driver = t->driver();
            // A call handed over as the driver goes is dropped with its caller.
            driver.run([t = std::move(t), waiter = std::move(waiter), start]() mutable {
                if (start) t->begin();
                t->add_waiter(std::move(waiter));
            });
        },
        asio::use_awaitable);
}

}  // namespace

/// What the caller holds of an answer: its head, the body bytes taken and
/// not yet read, and how the transfer ended once it has.
struct Answer {
    int status = 0;
    std::vector<Header> headers;
    std::string url;
    std::string body;
    bool ended = false;
    CURLcode result = CURLE_OK;
    bool idle = false, late = false, too_large = false;

    void add(Taken taken) {
        if (body.empty()) {
            body = std::move(taken.body);
        } else {
            body += taken.body;
        }
        if (!taken.ended) return;
        ended = true;
        result = taken.result;
        idle = taken.idle;
        late = taken.late;
        too_large = taken.too_large;
    }
};

Response::Response(std::shared_ptr<Transfer> transfer, std::unique_ptr<Answer> answer)
    : transfer_(std::move(transfer)), answer_(std::move(answer)) {
    if (answer_->ended) transfer_.reset();
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        Response dropped(std::move(*this));
        transfer_ = std::move(other.transfer_);
        answer_ = std::move(other.answer_);
    }
    return *this;
}
Response::~Response() {
    // A transfer that goes on ends now; the rest of the body is never read.
    if (!transfer_) return;
    auto& driver = transfer_->driver();
    driver.run([t = std::move(transfer_)] {
        if (!t->done()) t->end(CURLE_ABORTED_BY_CALLBACK);
    });
}

int Response::status() const { return answer_->status; }
const std::vector<Header>& Response::headers() const { return answer_->headers; }
const std::string& Response::url() const { return answer_->url; }
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : answer_->headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

namespace {
/// The text of a transfer that ended before its body did.
std::string body_error(const Answer& a) {
    if (a.idle) return std::string(kIdleError);
    if (a.late) return std::string(kTimeLimitError);
    if (a.too_large) return std::string(kTooLargeError);
    return std::string(kDecodeError);
}
}  // namespace

asio::awaitable<core::Outcome<std::string>> Response::read_body() {
    Answer& a = *answer_;
    if (!a.ended) {
        a.add(co_await wait_for(transfer_, Until::end));
        transfer_.reset();
    }
    if (a.result != CURLE_OK) co_return core::fail(body_error(a));
    co_return std::exchange(a.body, {});
}

asio::awaitable<core::Outcome<std::optional<std::string>>> Response::read_some() {
    Answer& a = *answer_;
    if (a.body.empty() && !a.ended) {
        a.add(co_await wait_for(transfer_, Until::piece));
        if (a.ended) transfer_.reset();
    }
    if (!a.body.empty()) co_return std::optional<std::string>(std::exchange(a.body, {}));
    if (a.result != CURLE_OK) co_return core::fail(body_error(a));
    co_return std::optional<std::string>();
}

namespace {

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// The headers that carry a caller's credential: the cloud's bearer token and
/// the sound service's API key.
constexpr std::array<std::string_view, 2> kCredentialHeaders = {"Authorization", "xi-api-key"};

void drop_headers(std::vector<Header>& headers, std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

}  // namespace

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<Response>> send(const Trust& trust, Request request) {
    auto url = parse_url(request.url);
    auto allowed = [&](const Url& u) { return supported_scheme(u) && (!request.https_only || u.scheme == "https"); };
    if (!url || !allowed(*url)) co_return core::fail(std::string(kBuilderError));
    for (const auto& h : request.headers) {
        if (!valid_header_value(h.value)) co_return core::fail(std::string(kBuilderError));
    }
    const std::string origin = url->origin();
    CurlDriver& driver = CurlDriver::of(co_await asio::this_coro::executor);
    // One time limit for the whole request, redirects and body included.
    std::optional<core::Clock::time_point> deadline;
    if (request.total_limit) deadline = core::deadline_after(*request.total_limit);

    for (int followed = 0;; ++followed) {
        auto transfer = std::make_shared<Transfer>(driver);
        if (!transfer->setup(trust, *url, request, deadline)) co_return core::fail(std::string(kBuilderError));
        Taken head = co_await wait_for(transfer, Until::head, true);
        if (!head.head) {
            if (head.idle) co_return core::fail(std::string(kIdleError));
            if (head.late) co_return core::fail(std::string(kTimeLimitError));
            co_return core::fail(sending_error(url->text));
        }
        const bool too_large = head.declared_too_large;
        auto answer = std::make_unique<Answer>();
        answer->status = head.status;
        answer->headers = std::move(head.headers);
        answer->url = url->text;
        answer->add(std::move(head));
        Response response(std::move(transfer), std::move(answer));

        const int status = response.status();
        const auto location = response.header("Location");
        const bool followed_on = is_followed_redirect(status) && location;
        auto next = followed_on ? parse_url(*location, &url->text) : std::nullopt;
        // A Location that is no address leaves the answer as it came.
        if (!next) {
            // A success that cannot be kept fails here; any other answer
            // keeps its status for the caller, and its body fails to read.
            if (too_large && status >= 200 && status < 300) co_return core::fail(std::string(kTooLargeError));
            co_return response;
        }
        if (!allowed(*next)) co_return core::fail(std::string(kBuilderError));
        if (followed == 10) co_return core::fail(redirect_error(url->text));

        if (status == 303 ? request.method != "HEAD" : (status <= 302 && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            drop_headers(request.headers, "Content-Type");
            drop_headers(request.headers, "Content-Length");
        }
        // A credential goes to the origin the caller addressed and nowhere else.
        if (next->origin() != origin) {
            for (auto name : kCredentialHeaders) drop_headers(request.headers, name);
        }
        url = std::move(next);
    }
}
QORVI_FRAME_DELETE_WARNING_ON

}  // namespace qorvi::http
