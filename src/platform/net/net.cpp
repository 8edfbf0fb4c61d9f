/*
 * Carries out the socket work as coroutines that hand failures back as text in an Outcome. A
 * connect first resolves its host, then tries the addresses in turn on the one socket it was
 * given. Reads and writes of a whole buffer lean on Asio's composed operations, while the
 * stall-limited write runs its own loop of non-blocking writes, bounded waits and looks at the
 * kernel's count of unacknowledged bytes.
 */
#include "platform/net/net.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qorvi::net {

namespace {
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so that each caller can turn it into a failed Outcome.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

std::string io_error_text(const std::error_code& ec) {
    // End of stream is an Asio error outside the system category, so it is matched before the
    // switch on errno values.
    if (ec == asio::error::eof) return "early eof";
    // Asio reports socket errors in a system category of its own.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        switch (ec.value()) {
            case ECONNREFUSED:
                return fmt::format("connection refused (os error {})", ec.value());
            case ECONNRESET:
                return fmt::format("connection reset by peer (os error {})", ec.value());
            case ECONNABORTED:
                return fmt::format("connection aborted (os error {})", ec.value());
            case ETIMEDOUT:
                return fmt::format("connection timed out (os error {})", ec.value());
            case EPIPE:
                // A write to a connection the peer has closed can give EPIPE where a read gives
                // ECONNRESET; the text carries both wordings so that a match on the reset still
                // finds it.
                return fmt::format("broken pipe: connection reset by peer (os error {})", ec.value());
            default:
                return core::os_error(ec.value());
        }
    }
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
        return fmt::format("failed to lookup address information: {}", ec.message());
    }
    return ec.message();
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category())
        return core::os_error(ec.value());
    return ec.message();
}

asio::awaitable<core::Outcome<std::vector<asio::ip::address>>> resolve(std::string host) {
    std::error_code parse_error;
    const auto literal = asio::ip::make_address(host, parse_error);
    // An address literal is answered at once and never reaches the system resolver.
    if (!parse_error) co_return std::vector<asio::ip::address>{literal};

    // The system resolver cannot be interrupted, so its answer comes through
    // a channel: a cancelled wait on the channel returns at once, and a late
    // answer is dropped with the channel.
    using Results = tcp::resolver::results_type;
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Results)>;
    auto ex = co_await asio::this_coro::executor;
    // Room for one answer lets try_send succeed even if the lookup finishes before the receive
    // below is waiting; with no room that answer would be lost and the wait would not end.
    auto channel = std::make_shared<Channel>(ex, 1);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // The handler shares ownership of the channel and the resolver. If a time limit abandons this
    // coroutine, both live on until the lookup completes, and its late answer then goes into a
    // channel nobody reads.
    auto deliver = [channel, resolver](std::error_code ec, Results results) {
        channel->try_send(ec, std::move(results));
    };
    resolver->async_resolve(host, "", deliver);
    auto [ec, results] = co_await channel->async_receive(kTuple);
    if (ec) co_return core::fail(io_error_text(ec));
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
}

asio::awaitable<core::Outcome<void>> connect(tcp::socket& socket, std::string host, std::uint16_t port) {
    auto addresses = co_await resolve(host);
    if (!addresses) co_return core::fail(addresses.error());
    // Stays the answer when the lookup succeeds with an empty list; otherwise each failed attempt
    // replaces it.
    std::string last = "could not resolve to any address";
    for (const auto& address : *addresses) {
        std::error_code ignored;
        // Closing lets async_connect open the socket anew with the protocol of the next address,
        // so an IPv4 address can follow an IPv6 one. Any option set on the socket before this call
        // is lost with the old descriptor.
        socket.close(ignored);
        const tcp::endpoint endpoint(address, port);
        auto [ec] = co_await socket.async_connect(endpoint, kTuple);
        if (!ec) co_return core::Outcome<void>{};
        last = io_error_text(ec);
    }
    co_return core::fail(std::move(last));
}

asio::awaitable<core::Outcome<void>> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
    // Completes without error only once the buffer is full, so the count adds nothing. After a
    // failure the front of `out` may already hold received bytes.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), kTuple);
    if (ec) co_return core::fail(io_error_text(ec));
    (void)n;
    co_return core::Outcome<void>{};
}

asio::awaitable<core::Outcome<void>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    // The bytes are not copied, so the caller keeps them alive until this finishes. A failure may
    // come after part of them has been sent.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return core::fail(io_error_text(ec));
    (void)n;
    co_return core::Outcome<void>{};
}

core::Outcome<std::size_t> unacknowledged_bytes(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return core::fail(core::os_error(errno));
    // Clamped before the cast, as a negative int would turn into a huge size_t.
    return static_cast<std::size_t>(std::max(queued, 0));
}

asio::awaitable<core::Outcome<void>> write_while_taken(tcp::socket& socket, std::string_view data,
                                                       core::Clock::duration stall_limit, core::Clock::duration look) {
    std::error_code ec;
    // Without this, write_some would block the thread on a full send buffer instead of reporting
    // would_block. The socket stays in this mode after the return.
    socket.non_blocking(true, ec);
    if (ec) co_return core::fail(os_error_text(ec));
    std::size_t written = 0;
    // How much of `data` the peer has acknowledged, and when that last grew.
    // Written minus still unacknowledged only grows; bytes of an earlier
    // write still queued make it start below zero, counted as none.
    std::size_t taken = 0;
    // The stall clock starts at the call, so a peer that takes nothing from the outset gets one
    // full stall_limit.
    auto taken_at = core::Clock::now();
    while (written < data.size()) {
        // May take only part of the rest, so the loop goes on from `written`. It ends when the
        // last byte is in the send buffer, not when the peer has acknowledged it.
        const std::size_t n = socket.write_some(asio::buffer(data.substr(written)), ec);
        if (!ec) {
            written += n;
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return core::fail(os_error_text(ec));
        // No room: wait for some, but no longer than a look, so that a peer
        // taking bytes too slowly to free much room is still seen taking them.
        const auto deadline = std::min(core::Clock::now() + look, taken_at + stall_limit);
        // A failed wait shows in the next write.
        (void)co_await within_deadline(deadline, socket.async_wait(tcp::socket::wait_write, kTuple),
                                       core::WaitKind::io_guard);
        // Asked after every wait, whether it ended with room, with an error or at the deadline,
        // since acknowledged bytes are the measure of progress.
        const auto queued = unacknowledged_bytes(socket);
        if (!queued) co_return core::fail(queued.error());
        // With 5000 written and 2000 queued, 3000 are acknowledged. With 7000 queued, 2000 of them
        // from an earlier write, the min keeps the subtraction at 0 instead of wrapping round.
        const std::size_t acknowledged = written - std::min(*queued, written);
        // Any growth restarts the limit. With a stall_limit of 10 s, growth seen at second 8 moves
        // the earliest failure to second 18.
        if (acknowledged > taken) {
            taken = acknowledged;
            taken_at = core::Clock::now();
        } else if (core::Clock::now() >= taken_at + stall_limit) {
            co_return core::fail(core::os_error(ETIMEDOUT));
        }
    }
    co_return core::Outcome<void>{};
}

}  // namespace qorvi::net
