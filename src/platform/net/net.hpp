#pragma once
// Socket plumbing of the LAN client, the cloud's sign-in callback and the
// media server: error texts that carry the words the interface matches, time
// limits on the core clock, name resolution that a time limit can abandon,
// TCP connects that try every resolved address, and writes limited by how
// long the peer takes nothing.
//
// Everything here runs inside a task that is on a strand (on_strand), so a
// limit's timer and the operation it guards never run at the same time.

#include "core/clock.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qorvi::net {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

/// The text of a socket error. The peer closing the stream early is "early
/// eof"; refused, reset, aborted and timed-out connections read "connection
/// refused", "connection reset by peer", "connection aborted" and
/// "connection timed out" (Linux words the last two differently), each with
/// the OS error number; anything else is the system's text.
std::string io_error_text(const std::error_code& ec);

/// The operating system's words for a socket error, with its number
/// ("Connection reset by peer (os error 104)"); Asio's own text for an error
/// that is not the system's.
std::string os_error_text(const std::error_code& ec);

/// Runs `body` on a strand of the calling task's executor and answers its result.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> body) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
}

/// Runs `op` until a deadline on the core clock. Answers its result, or
/// nothing when the deadline passed first; the operation is then cancelled
/// (and has ended) before this returns. An io_guard deadline limits a wait
/// on a real peer, which virtual time must not outrun; a timer deadline is a
/// wait the caller's own rules fix (how long a listener stays open), which
/// virtual time may jump to.
template <class T>
asio::awaitable<std::optional<T>> within_deadline(core::Clock::time_point deadline, asio::awaitable<T> op,
                                                  core::WaitKind kind) {
    auto ex = co_await asio::this_coro::executor;
    core::Timer timer(ex);
    timer.expires_at(deadline);
    if (kind == core::WaitKind::io_guard) timer.guard_io();
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                timer.async_wait(asio::experimental::deferred));
    auto [order, op_error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) co_return std::nullopt;
    if (op_error) std::rethrow_exception(op_error);
    co_return std::optional<T>(std::move(value));
}

/// `op` under a time limit that guards real I/O.
template <class T>
asio::awaitable<std::optional<T>> within(core::Clock::duration limit, asio::awaitable<T> op) {
    co_return co_await within_deadline(core::deadline_after(limit), std::move(op), core::WaitKind::io_guard);
}

/// The addresses of an address text: a literal as it is, a name through the
/// system's resolver. A time limit around it may give up on a slow lookup.
asio::awaitable<core::Outcome<std::vector<asio::ip::address>>> resolve(std::string host);

/// Connects `socket` to the first address of `host` that accepts; the error
/// of the last attempt when none does.
asio::awaitable<core::Outcome<void>> connect(tcp::socket& socket, std::string host, std::uint16_t port);

/// Reads exactly out.size() bytes; the stream ending first is "early eof".
asio::awaitable<core::Outcome<void>> read_exact(tcp::socket& socket, std::span<std::uint8_t> out);
/// Writes all of `bytes`.
asio::awaitable<core::Outcome<void>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes);

/// The bytes written to `socket` that its peer has not acknowledged yet
/// (still in the send buffer or in flight), or the system's error text.
core::Outcome<std::size_t> unacknowledged_bytes(tcp::socket& socket);

/// Writes all of `data`, for as long as the peer keeps taking it: fails
/// with "Connection timed out (os error 110)" once the peer has acknowledged
/// no byte for `stall_limit`, however slowly it took what it took before.
/// A socket whose send buffer has grown large reports room again only once
/// much of it has drained, so the wait for room is not the measure: while
/// it waits, the write looks every `look` at the bytes still unacknowledged.
/// Other errors are the system's words (os_error_text). The waits guard real
/// I/O: virtual time does not outrun the peer.
asio::awaitable<core::Outcome<void>> write_while_taken(tcp::socket& socket, std::string_view data,
                                                       core::Clock::duration stall_limit, core::Clock::duration look);

}  // namespace qorvi::net
