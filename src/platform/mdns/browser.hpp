#pragma once
// A small DNS-SD browser over multicast DNS that needs no daemon: it asks
// for the PTR records of a service type from an ephemeral port (so that
// responders answer it directly, RFC 6762 section 6.7), repeats the
// question at growing intervals while the browse lasts (1 s, 2 s, 4 s, ...,
// section 5.2), asks for the SRV, TXT and address records a response left
// out, and reports each service once it knows its host, port, TXT record
// and at least one address.
//
// The instance runs its socket on a thread of its own; the caller takes its
// events with a time limit on the core clock. Where the questions go is an
// option, so that tests point them at a responder on 127.0.0.1.

#include "core/clock.hpp"
#include "core/outcome.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvi::mdns {

struct ResolvedService {
    std::string fullname;  // "<instance>.<service type>"
    std::string hostname;  // the SRV target, as the record gives it
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;  // in the order they came
    /// The TXT record's entries: key and, when there is an "=", value.
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;

    /// The value of a TXT key (keys compare without regard to ASCII case;
    /// the first entry of a key counts).
    std::optional<std::string> property(std::string_view key) const;
    bool operator==(const ResolvedService&) const = default;
};

struct BrowseEvent {
    enum class Kind { resolved, removed };
    Kind kind = Kind::resolved;
    ResolvedService service;
};

struct BrowserOptions {
    /// Where questions go: the mDNS group and port unless a test says otherwise.
    asio::ip::udp::endpoint target{asio::ip::make_address("224.0.0.251"), 5353};
};

class Browser {
public:
    /// Opens the socket and starts the instance's thread.
    static core::Outcome<std::unique_ptr<Browser>> create(BrowserOptions options = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    /// Starts browsing a service type such as "_x._udp.local.".
    core::Outcome<void> browse(std::string service_type);

    /// The next event, or nothing when `deadline` passed first or the
    /// instance was shut down.
    std::optional<BrowseEvent> next_event(core::Clock::time_point deadline);

    /// Stops the thread; later calls of next_event answer nothing at once.
    void shutdown();

private:
    struct Impl;
    explicit Browser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorvi::mdns
