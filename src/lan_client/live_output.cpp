// lan_live_output: one output of a controller switched at once by a sealed
// UDP datagram, and repeated every 500 ms while it is on.
//
// Calls for one target (address and output) are handled one after the
// other, so the call that came last decides the target's state and no
// repeater outlives a later call.

#include "core/log.hpp"
#include "lan_client/commands.hpp"
#include "lan_client/lan_frame.hpp"
#include "platform/net/net.hpp"
#include "platform/runtime/async_mutex.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace qorvi::lan_client {

namespace {

using core::Clock;

constexpr std::uint16_t kDefaultLivePort = 5885;
constexpr std::chrono::milliseconds kRepeatEvery{500};
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// What a registry entry holds of its repeater: the switch that stops it.
struct RepeaterHandle {
    std::atomic<bool> cancelled{false};
};

/// The process-wide registry: one repeater per target at most, and the lock
/// that puts the calls of one target in a row.
struct LiveOutputRegistry {
    std::mutex m;
    std::map<std::string, std::shared_ptr<RepeaterHandle>> repeaters;
    std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> target_locks;

    std::shared_ptr<RepeaterHandle> take(const std::string& target) {
        std::lock_guard lock(m);
        auto it = repeaters.find(target);
        if (it == repeaters.end()) return nullptr;
        auto handle = std::move(it->second);
        repeaters.erase(it);
        return handle;
    }
    std::shared_ptr<RepeaterHandle> put(const std::string& target, std::shared_ptr<RepeaterHandle> handle) {
        std::lock_guard lock(m);
        auto& slot = repeaters[target];
        std::swap(slot, handle);
        return handle;  // the one that was still registered, if any
    }
    std::shared_ptr<runtime::AsyncMutex> lock_of(const std::string& target) {
        std::lock_guard lock(m);
        auto& entry = target_locks[target];
        if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
        return entry;
    }
};

LiveOutputRegistry& registry() {
    static LiveOutputRegistry r;
    return r;
}

void cancel(const std::shared_ptr<RepeaterHandle>& handle) {
    if (handle) handle->cancelled = true;
}

std::string plaintext(const std::string& output, bool on) {
    core::Value body = core::Value::object();
    body["o"] = output;
    body["s"] = on ? 1 : 0;
    return core::compact(body);
}

/// One datagram on a socket of its own: bound to any local port, connected
/// to the first address of `address` that takes it, sent, closed.
asio::awaitable<core::Outcome<void>> send_live_output(std::string address, std::uint16_t port, const LanKey& key,
                                                      std::string output, bool on) {
    const std::string text = plaintext(output, on);
    auto frame = LanFrame::seal(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!frame) co_return core::fail(frame.error());

    net::udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    socket.open(net::udp::v4(), ec);
    if (!ec) socket.bind(net::udp::endpoint(net::udp::v4(), 0), ec);
    if (ec) co_return core::fail(fmt::format("UDP bind: {}", net::io_error_text(ec)));

    auto addresses = co_await net::resolve(address);
    std::string last = "could not resolve to any address";
    bool connected = false;
    if (!addresses) {
        last = addresses.error();
    } else {
        for (const auto& a : *addresses) {
            socket.connect(net::udp::endpoint(a, port), ec);
            if (!ec) {
                connected = true;
                break;
            }
            last = net::io_error_text(ec);
        }
    }
    if (!connected) co_return core::fail(fmt::format("UDP connect {}:{}: {}", address, port, last));

    auto [send_error, sent] = co_await socket.async_send(asio::buffer(*frame), kTuple);
    (void)sent;
    if (send_error) co_return core::fail(fmt::format("UDP send: {}", net::io_error_text(send_error)));
    co_return core::Outcome<void>{};
}

/// Sends the "on" datagram again every 500 ms from `start` until it is
/// cancelled or a send fails. Late ticks are sent at once, one after the
/// other, until the schedule has caught up.
asio::awaitable<void> live_output_repeater(std::shared_ptr<RepeaterHandle> handle, Clock::time_point start,
                                           std::string address, std::uint16_t port, LanKey key, std::string output) {
    for (Clock::time_point next = start + kRepeatEvery;; next += kRepeatEvery) {
        co_await core::sleep_until(next);
        if (handle->cancelled) co_return;
        if (!co_await send_live_output(address, port, key, output, true)) co_return;
    }
}

asio::awaitable<core::Outcome<core::Value>> live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state) {
    auto key = decode_lan_key(key_b64);
    if (!key) co_return core::fail(key.error());
    const std::uint16_t port = udp_port.value_or(kDefaultLivePort);
    const std::string target = ip + "|" + output;

    auto in_turn = registry().lock_of(target);
    auto held = co_await in_turn->lock();
    cancel(registry().take(target));
    if (auto sent = co_await send_live_output(ip, port, *key, output, state); !sent) co_return core::fail(sent.error());
    if (!state) co_return core::Value(nullptr);

    auto handle = std::make_shared<RepeaterHandle>();
    const auto start = Clock::now();
    // The repeater's schedule counts from now, whenever its task first runs.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, live_output_repeater(handle, start, ip, port, *key, output), asio::detached);
    cancel(registry().put(target, handle));
    co_return core::Value(nullptr);
}

}  // namespace

asio::awaitable<core::Outcome<core::Value>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                            std::string key_b64, std::string output, bool state) {
    co_return co_await net::on_strand(
        live_output(std::move(ip), udp_port, std::move(key_b64), std::move(output), state));
}

}  // namespace qorvi::lan_client
