// lan_status_listen and the status listener: sealed status datagrams of the
// registered controllers, opened with the key of the device they came from,
// refused when replayed, and handed to the interface as "lan-status".
//
// Three process-wide tables, each behind its own lock, always taken in this
// order when they nest: the endpoint cache (address text -> device and key),
// the replay counters (device -> last accepted counter), the set of warnings
// already printed. No lock is held across a receive or a decryption.

#include "core/log.hpp"
#include "lan_client/commands.hpp"
#include "lan_client/lan_frame.hpp"
#include "lan_client/settings.hpp"
#include "platform/net/net.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace qorvi::lan_client {

namespace {

constexpr std::size_t kReceiveBuffer = 4096;

struct StatusPeer {
    std::string device_id;
    LanKey key;
};

struct StatusTables {
    std::mutex cache_m;
    std::map<std::string, StatusPeer> cache;  // StatusEndpointCache
    std::mutex counters_m;
    std::map<std::string, std::uint64_t> counters;  // StatusReplayCounters
    std::mutex warned_m;
    std::set<std::string> warned;  // StatusWarnedSet: "auth:<ip>" and device ids
    std::mutex start_m;
    bool listening = false;  // the listener-started flag
};

/// Never destroyed: the listener may still run while the process exits.
StatusTables& tables() {
    static auto* t = new StatusTables;
    return *t;
}

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t need;
        std::uint32_t cp, min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            need = 1, cp = b & 0x1f, min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            need = 2, cp = b & 0x0f, min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            need = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + need >= s.size()) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += need + 1;
    }
    return true;
}

/// Adds a warning key; answers whether it was new (so the line is printed once).
bool warn_once(const std::string& key) {
    auto& t = tables();
    std::lock_guard lock(t.warned_m);
    return t.warned.insert(key).second;
}

void unwarn(const std::string& key) {
    auto& t = tables();
    std::lock_guard lock(t.warned_m);
    t.warned.erase(key);
}

struct Opened {
    std::string device_id;
    core::Bytes plaintext;
};

std::optional<Opened> open_with_any_peer_key(const std::vector<StatusPeer>& peers, std::span<const std::uint8_t> d) {
    for (const auto& p : peers) {
        if (auto plain = LanFrame::open(p.key, d)) return Opened{p.device_id, std::move(*plain)};
    }
    return std::nullopt;
}

void handle_datagram(std::span<const std::uint8_t> datagram, const std::string& ip, const core::AppHandle& app) {
    auto& t = tables();
    std::optional<StatusPeer> bound;
    {
        std::lock_guard lock(t.cache_m);
        if (auto it = t.cache.find(ip); it != t.cache.end()) bound = it->second;
    }
    std::optional<Opened> opened;
    if (bound) {
        if (auto plain = LanFrame::open(bound->key, datagram)) opened = Opened{bound->device_id, std::move(*plain)};
    }
    if (!opened) {
        std::vector<StatusPeer> peers;
        {
            std::lock_guard lock(t.cache_m);
            for (const auto& [address, peer] : t.cache) peers.push_back(peer);
        }
        opened = open_with_any_peer_key(peers, datagram);
    }
    if (!opened) {
        if (warn_once("auth:" + ip)) {
            core::log_err("lan-status", "{} frame dropped: no registered key opens it (stale LAN key for this device?)",
                          ip);
        }
        return;
    }
    const std::string& device = opened->device_id;

    if (!bound || bound->device_id != device) {
        std::lock_guard lock(t.cache_m);
        for (const auto& [address, peer] : t.cache) {
            if (peer.device_id != device) continue;
            StatusPeer rebound = peer;
            t.cache.insert_or_assign(ip, std::move(rebound));
            core::log_err("lan-status", "{} is {}, not {} — binding corrected", ip, device,
                          bound ? bound->device_id : std::string("<unregistered>"));
            break;
        }
    }
    unwarn("auth:" + ip);

    const std::uint64_t counter = LanFrame::counter_of(datagram).value_or(0);
    {
        std::lock_guard lock(t.counters_m);
        auto it = t.counters.find(device);
        if (it != t.counters.end() && counter <= it->second) {
            if (warn_once(device)) {
                core::log_err("lan-status",
                              "{} ({}) frame rejected as replay (counter {} <= {}); ignoring further rejections from "
                              "this device until one is accepted",
                              device, ip, counter, it->second);
            }
            return;
        }
        t.counters[device] = counter;
    }
    unwarn(device);

    if (!is_utf8(opened->plaintext)) {
        core::log_err("lan-status", "{} payload was not UTF-8", ip);
        return;
    }
    core::Value event = core::Value::object();
    event["deviceId"] = device;
    event["payload"] = std::string(opened->plaintext.begin(), opened->plaintext.end());
    app.emit(core::events::kLanStatus, event);
}

/// Clears the started flag when the listener ends (its runtime went away),
/// so that a later runtime in the same process can listen again.
struct ListenerRunning {
    ListenerRunning() = default;
    ListenerRunning(const ListenerRunning&) = delete;
    ListenerRunning& operator=(const ListenerRunning&) = delete;
    ~ListenerRunning() {
        std::lock_guard lock(tables().start_m);
        tables().listening = false;
    }
};

asio::awaitable<void> run_status_listener(net::udp::socket socket, core::AppHandle app) {
    ListenerRunning running;
    std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
    for (;;) {
        net::udp::endpoint sender;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            core::log_err("lan-status", "recv failed: {}", net::io_error_text(ec));
            continue;
        }
        handle_datagram(std::span(buffer.data(), n), sender.address().to_string(), app);
    }
}

void register_peers(const std::vector<StatusPeerArg>& peers) {
    auto& t = tables();
    std::lock_guard cache_lock(t.cache_m);
    t.cache.clear();
    for (const auto& p : peers) {
        auto key = decode_lan_key(p.key_b64);
        if (!key) {
            core::log_err("lan-status", "skipping {}: bad key ({})", p.device_id, key.error());
            continue;
        }
        if (auto it = t.cache.find(p.ip); it != t.cache.end()) {
            core::log_err("lan-status", "{} and {} both resolve to {} — endpoint cache is stale", it->second.device_id,
                          p.device_id, p.ip);
        }
        t.cache.insert_or_assign(p.ip, StatusPeer{p.device_id, std::move(*key)});
    }
    std::set<std::string> registered;
    for (const auto& [address, peer] : t.cache) registered.insert(peer.device_id);
    {
        std::lock_guard lock(t.counters_m);
        std::erase_if(t.counters, [&](const auto& entry) { return !registered.contains(entry.first); });
    }
    {
        std::lock_guard lock(t.warned_m);
        std::erase_if(t.warned, [&](const std::string& w) { return !registered.contains(w); });
    }
}

}  // namespace

asio::awaitable<core::Outcome<core::Value>> lan_status_listen(core::AppHandle app, std::vector<StatusPeerArg> peers,
                                                              Places places) {
    register_peers(peers);

    auto ex = co_await asio::this_coro::executor;
    // One bind at a time, so that two first calls cannot both start a listener.
    auto& t = tables();
    std::lock_guard start_lock(t.start_m);
    if (t.listening) co_return core::Value(nullptr);
    const UdpPlace& place = places.status_listen;
    net::udp::socket socket(ex);
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(place.address, ec);
    if (!ec) socket.open(net::udp::v4(), ec);
    if (!ec) socket.bind(net::udp::endpoint(address, place.port), ec);
    if (ec) co_return core::fail(fmt::format("UDP :{} bind failed: {}", place.port, net::io_error_text(ec)));
    t.listening = true;
    asio::co_spawn(ex, run_status_listener(std::move(socket), std::move(app)), asio::detached);
    co_return core::Value(nullptr);
}

}  // namespace qorvi::lan_client
