#include "cloud/auth_callback.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/net/net.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qorvi::cloud {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kTimedOut = "Timed out waiting for cloud auth callback.";
constexpr std::string_view kInvalid = "Invalid callback request received.";

/// The listener, the one connection and the answer, on one strand. Every
/// return closes the listener (it goes with this frame) before the answer.
asio::awaitable<core::Outcome<core::Value>> serve_one_callback(std::uint16_t port, std::uint64_t timeout_ms) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::error_code ec;
    listener.open(at.protocol(), ec);
    // A connection of the last sign-in still in TIME_WAIT must not refuse
    // this one; Linux still refuses a second live listener on the port.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return core::fail(fmt::format("Failed to open localhost callback listener: {}", net::os_error_text(ec)));

    // The deadline counts from the bind. It also bounds the read: a
    // connection that never sends would otherwise hold the call, and with it
    // the fixed port, for as long as the process runs.
    const auto deadline = core::deadline_after(std::max(timeout_ms, kAuthCallbackShortestWaitMs));
    tcp::socket socket(ex);
    auto accepted =
        co_await net::within_deadline(deadline, listener.async_accept(socket, kTuple), core::WaitKind::timer);
    if (accepted && std::get<0>(*accepted))
        co_return core::fail(
            fmt::format("Failed while waiting for callback: {}", net::os_error_text(std::get<0>(*accepted))));
    // A connection accepted just as the deadline came is taken all the same.
    if (!socket.is_open()) co_return core::fail(std::string(kTimedOut));
    // No second connection is ever taken.
    listener.close(ec);

    std::array<std::uint8_t, kAuthCallbackReadSize> buffer{};
    auto read = co_await net::within_deadline(deadline, socket.async_read_some(asio::buffer(buffer), kTuple),
                                              core::WaitKind::timer);
    if (!read) co_return core::fail(std::string(kTimedOut));
    auto [read_error, got] = *read;
    if (read_error && read_error != asio::error::eof)
        co_return core::fail(fmt::format("Failed to read callback request: {}", net::os_error_text(read_error)));

    auto target = parse_auth_callback_request(std::span(buffer.data(), read_error ? 0 : got));
    if (!target) co_return core::fail(std::string(kInvalid));

    // A browser that has gone is no failure of the sign-in: the target
    // arrived. Asio's sends never raise SIGPIPE.
    const std::string answer = auth_callback_response();
    co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_return to_json(*target);
}

}  // namespace

core::Value to_json(const AuthCallbackTarget& target) {
    core::Value out = core::Value::object();
    out["path"] = target.path;
    out["query"] = target.query;
    return out;
}

std::optional<AuthCallbackTarget> parse_auth_callback_request(std::span<const std::uint8_t> received) {
    if (received.empty()) return std::nullopt;
    const std::string text = core::utf8_lossy(received);
    const std::string_view line = core::first_line(text);
    if (!line.starts_with("GET ")) return std::nullopt;
    const auto words = core::split_unicode_whitespace(line.substr(4));
    if (words.empty()) return std::nullopt;
    const std::string_view target = words.front();
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return AuthCallbackTarget{std::string(target), ""};
    return AuthCallbackTarget{std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

std::string auth_callback_response() {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        kAuthCallbackPage.size(), kAuthCallbackPage);
}

asio::awaitable<core::Outcome<core::Value>> wait_for_cloud_auth_callback(std::uint16_t port, std::uint64_t timeout_ms) {
    co_return co_await net::on_strand(serve_one_callback(port, timeout_ms));
}

}  // namespace qorvi::cloud
