/*
 * Asks for DNS-SD service types over UDP and turns the answers into resolved and removed events. A
 * thread of the browser's own runs a private io_context, where the query loops, the receive loop
 * and the record tables live. Each response is first absorbed into the tables; then the known
 * instances are tried again, and one that is complete and has changed becomes an event, while one
 * with gaps has its missing records asked for. Callers only post new types to that thread and take
 * events from a queue under a mutex.
 */
#include "platform/mdns/browser.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/mdns/dns_message.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qorvi::mdns {

namespace {

using core::Clock;
using udp = asio::ip::udp;
// Errors come back as a value beside the result, so a failed send or receive does not throw its
// way out of a detached loop and end it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kFirstInterval{1};
constexpr std::chrono::seconds kLongestInterval{3600};
/// A name's missing records are asked for at most this often.
constexpr std::chrono::seconds kFollowUpEvery{1};

std::string error_text(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        return core::os_error(ec.value());
    }
    return ec.message();
}

// The length is compared first: on a shorter `s` the unsigned subtraction would wrap and substr()
// would throw.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && same_name(s.substr(s.size() - suffix.size()), suffix);
}

// Splits at the first "=" only: "a=b=c" gives "a" with "b=c", "k=" gives an empty value, and
// "flag" gives no value at all. Order and duplicates are kept.
std::vector<std::pair<std::string, std::optional<std::string>>> txt_entries(const std::vector<std::string>& strings) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& s : strings) {
        const auto eq = s.find('=');
        if (eq == 0) continue;  // an entry without a key is ignored (RFC 6763, section 6.4)
        if (eq == std::string::npos) {
            out.emplace_back(s, std::nullopt);
        } else {
            out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        }
    }
    return out;
}

}  // namespace

// The first entry of that key wins. A key that stands without "=" gives nullopt too, just as an
// absent one does.
std::optional<std::string> ResolvedService::property(std::string_view key) const {
    for (const auto& [k, v] : txt)
        if (same_name(k, key)) return v;
    return std::nullopt;
}

struct Browser::Impl {
    explicit Impl(BrowserOptions o) : options(std::move(o)), work(io.get_executor()), socket(io) {}

    BrowserOptions options;
    asio::io_context io;
    // Keeps run() from returning while no handler is pending. Declared after `io`, as the socket
    // is, because both are built from it and must go before it.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    udp::socket socket;
    std::thread thread;

    // Guards `events` and `ended`, which the callers' threads share with the instance's thread.
    std::mutex m;
    std::condition_variable cv;
    std::deque<BrowseEvent> events;
    bool ended = false;

    // What the responses told so far; touched on the instance's thread only.
    std::set<std::string> types;  // keys of the browsed types
    std::map<std::string, std::vector<std::string>> instances;  // type key -> instance names
    std::map<std::string, std::pair<std::string, std::uint16_t>> srv;  // instance key -> host, port
    std::map<std::string, std::vector<std::string>> txt;  // instance key -> strings
    std::map<std::string, std::vector<asio::ip::address>> hosts;  // host key -> addresses
    // Lets resolve() skip an unchanged service, and gives a removed event the details last
    // reported.
    std::map<std::string, ResolvedService> reported;  // instance key -> last event
    std::map<std::string, Clock::time_point> asked;  // name key -> last follow-up
    std::array<std::uint8_t, 9000> buffer{};

    void push(BrowseEvent e) {
        {
            std::lock_guard lock(m);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }

    // The message is a parameter by value, so the coroutine holds it after ask() has returned. A
    // failure is only logged; the query loop goes on to its next repeat.
    asio::awaitable<void> send(core::Bytes message) {
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(message), options.target, kTuple);
        (void)n;
        if (ec && ec != asio::error::operation_aborted) {
            core::log_out("mdns", "query to {} failed: {}", options.target.address().to_string(), error_text(ec));
        }
    }

    void ask(std::vector<Question> questions) { asio::co_spawn(io, send(encode_query(questions)), asio::detached); }

    // Runs until the io_context stops. The waits double from 1 s up to the cap: 1, 2, 4 and so on
    // to 2048, then 3600, so the questions go out at about 0, 1, 3, 7 and 15 s.
    asio::awaitable<void> query_loop(std::string type) {
        auto interval = std::chrono::duration_cast<Clock::duration>(kFirstInterval);
        // The first question asks for a direct answer (the QU bit); the
        // repeats are plain questions.
        // (The questions are named first: g++ 12 mishandles a braced list
        // inside a co_await expression.)
        std::vector<Question> first{{type, rr::PTR, true}};
        co_await send(encode_query(first));
        std::vector<Question> again{{type, rr::PTR, false}};
        for (;;) {
            co_await core::sleep_for(interval);
            co_await send(encode_query(again));
            interval = std::min<Clock::duration>(interval * 2, kLongestInterval);
        }
    }

    asio::awaitable<void> receive_loop() {
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kTuple);
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) continue;
            // One buffer serves every datagram: it is decoded and absorbed with no suspension in
            // between, before the next receive overwrites it.
            auto message = decode_message(std::span(buffer.data(), n));
            if (message && message->response()) absorb(*message);
        }
    }

    // The limit counts per name, not per record type: after a question at 0 s, a response at 0.4 s
    // triggers none for that name, and one at 1 s does. It runs only when a response has been
    // absorbed.
    void follow_up(const std::string& name, std::uint16_t t1, std::uint16_t t2) {
        const auto now = Clock::now();
        auto [it, fresh] = asked.try_emplace(name_key(name), now);
        if (!fresh && now - it->second < kFollowUpEvery) return;
        it->second = now;
        ask({{name, t1, true}, {name, t2, true}});
    }

    void absorb(const Message& message) {
        // Address records with the cache-flush bit replace what was known of
        // their name; the others add to it.
        std::set<std::string> flushed;
        for (const auto& r : message.records) {
            const std::string key = name_key(r.name);
            switch (r.type) {
                case rr::PTR: {
                    // The key here is the service type; answers for types nobody browsed are
                    // dropped.
                    if (!types.contains(key)) break;
                    auto& list = instances[key];
                    auto known = std::find_if(list.begin(), list.end(),
                                              [&](const std::string& n) { return same_name(n, r.target); });
                    // A TTL of 0 is a goodbye. The instance leaves the list, so the pass below
                    // does not resolve it again, and an event goes out only if it had been
                    // reported.
                    if (r.ttl == 0) {
                        if (known != list.end()) list.erase(known);
                        if (auto rep = reported.find(name_key(r.target)); rep != reported.end()) {
                            push(BrowseEvent{BrowseEvent::Kind::removed, rep->second});
                            reported.erase(rep);
                        }
                    } else if (known == list.end()) {
                        list.push_back(r.target);
                    }
                    break;
                }
                case rr::SRV:
                    if (r.ttl == 0) {
                        srv.erase(key);
                    } else {
                        srv[key] = {r.target, r.port};
                    }
                    break;
                case rr::TXT:
                    txt[key] = r.txt;
                    break;
                case rr::A:
                case rr::AAAA: {
                    if (!r.address) break;
                    auto& list = hosts[key];
                    // Clears once per name and message: of two flushing addresses for one host,
                    // the first empties the list and the second joins it, so both stay.
                    if (r.cache_flush && flushed.insert(key).second) list.clear();
                    if (r.ttl == 0) {
                        std::erase(list, *r.address);
                    } else if (std::find(list.begin(), list.end(), *r.address) == list.end()) {
                        list.push_back(*r.address);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        // Resolving waits until the whole message is stored, so that SRV, TXT and address records
        // in any order give one event. Every instance is tried, since one host's address may
        // complete several.
        for (const auto& [type, names] : instances)
            for (const auto& instance : names) resolve(instance);
    }

    void resolve(const std::string& instance) {
        const std::string key = name_key(instance);
        auto s = srv.find(key);
        auto t = txt.find(key);
        // SRV and TXT come first, because the host whose addresses are needed is known only from
        // the SRV record.
        if (s == srv.end() || t == txt.end()) return follow_up(instance, rr::SRV, rr::TXT);
        auto h = hosts.find(name_key(s->second.first));
        if (h == hosts.end() || h->second.empty()) return follow_up(s->second.first, rr::A, rr::AAAA);
        ResolvedService service{instance, s->second.first, s->second.second, h->second, txt_entries(t->second)};
        auto& last = reported[key];
        if (last == service) return;
        // Copied before the move below empties `service`.
        last = service;
        push(BrowseEvent{BrowseEvent::Kind::resolved, std::move(service)});
    }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() { shutdown(); }

core::Outcome<std::unique_ptr<Browser>> Browser::create(BrowserOptions options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    std::error_code ec;
    const auto target = impl->options.target.address();
    // A responder on this machine is asked from loopback, so that the
    // questions stay there; everything else from every interface.
    const auto local = target.is_loopback() ? asio::ip::address(asio::ip::address_v4::loopback())
                                            : asio::ip::address(asio::ip::address_v4::any());
    impl->socket.open(udp::v4(), ec);
    if (!ec) impl->socket.bind(udp::endpoint(local, 0), ec);
    if (!ec && target.is_multicast()) impl->socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return core::fail(error_text(ec));
    // The coroutine and the thread keep this raw pointer: moving the unique_ptr leaves the Impl
    // where it is, and shutdown() joins the thread before it is freed.
    Impl* p = impl.get();
    asio::co_spawn(p->io, p->receive_loop(), asio::detached);
    p->thread = std::thread([p] { p->io.run(); });
    return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

// "_http._tcp.local" gains its final dot and passes; "http._tcp.local." is refused. Success means
// that the type was handed to the thread, not that anything answered.
core::Outcome<void> Browser::browse(std::string service_type) {
    if (!service_type.ends_with('.')) service_type += '.';
    if (!service_type.starts_with('_') ||
        !(ends_with_ci(service_type, "._udp.local.") || ends_with_ci(service_type, "._tcp.local."))) {
        return core::fail("not a DNS-SD service type: " + service_type);
    }
    Impl* p = impl_.get();
    asio::post(p->io, [p, service_type] {
        // Checked on the instance's thread, so `types` needs no lock; browsing a type again starts
        // no second loop.
        if (p->types.insert(name_key(service_type)).second) {
            asio::co_spawn(p->io, p->query_loop(service_type), asio::detached);
        }
    });
    return {};
}

// Queued events come before the end and the deadline: a deadline already past still takes one that
// is waiting, and events left at shutdown can still be read.
std::optional<BrowseEvent> Browser::next_event(Clock::time_point deadline) {
    std::unique_lock lock(impl_->m);
    for (;;) {
        if (!impl_->events.empty()) {
            BrowseEvent e = std::move(impl_->events.front());
            impl_->events.pop_front();
            return e;
        }
        if (impl_->ended || Clock::now() >= deadline) return std::nullopt;
        // The advance that reaches the deadline wakes the wait.
        const core::ArmedDeadline armed(deadline, [p = impl_.get()] { p->cv.notify_all(); });
        impl_->cv.wait_for(lock, armed.slice());
    }
}

void Browser::shutdown() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->m);
        if (impl_->ended) return;
        // Set under the lock, so that a reader between its check and its wait cannot miss the
        // wake-up below. A second call, such as the destructor's, returns early.
        impl_->ended = true;
    }
    impl_->cv.notify_all();
    impl_->work.reset();
    // The query loops never end by themselves, so the context is stopped rather than left to run
    // dry.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace qorvi::mdns
