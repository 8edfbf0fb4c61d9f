#include "media_upload/server.hpp"

#include "core/clock.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/net/net.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>

namespace qorvi::media_upload {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kArea = "media-upload";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/// Writes all of `data` while the peer keeps taking bytes: one that takes
/// none for kStallLimit counts as a failed write (a connection timed out),
/// so that a device that stops reading cannot hold the server past its life
/// or a stop, while a slow one gets the whole file.
asio::awaitable<core::Outcome<void>> write_unless_stalled(tcp::socket& socket, std::string_view data) {
    co_return co_await net::write_while_taken(socket, data, kStallLimit, kWriteLook);
}

void finish_connection(tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

/// Names `socket` as the connection a stop resets, for as long as it is
/// served; declared after the socket, so it lets go first.
class Serving {
public:
    Serving(ServedConnection& connection, tcp::socket& socket) : connection_(connection) { connection_.serve(&socket); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { connection_.serve(nullptr); }

private:
    ServedConnection& connection_;
};

/// Keeps the task's strand in the handles for a stop to post to, and takes
/// it out as the task ends, however it ends.
class Lent {
public:
    Lent(ServedConnection& connection, asio::any_io_executor strand) : connection_(connection) {
        connection_.lend(std::move(strand));
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { connection_.withdraw(); }

private:
    ServedConnection& connection_;
};

std::string peer_of(const tcp::socket& socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("(unknown peer)") : endpoint_text(peer);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Request classify_request(std::string_view head, std::string_view token) {
    const std::string text =
        core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    const std::string_view line = core::first_line(text);
    const auto words = core::split_unicode_whitespace(line);
    if (words.size() < 2) return Request::other;
    const std::string_view target = words[1];
    if (!target.starts_with('/') || target.substr(1) != token) return Request::other;
    if (words[0] == "GET") return Request::get;
    if (words[0] == "HEAD") return Request::head;
    return Request::other;
}

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<void>> read_request_head(tcp::socket& socket, std::string& head) {
    std::array<char, kHeadReadSize> chunk{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec == asio::error::eof) co_return core::fail("client closed before sending a request");
        if (ec) co_return core::fail(fmt::format("read failed: {}", net::os_error_text(ec)));
        head.append(chunk.data(), n);
        // The marker first: a head whose blank line arrives in the read that
        // crosses the limit is still taken.
        if (head.find("\r\n\r\n") != std::string::npos) co_return core::Outcome<void>{};
        if (head.size() > kMaxHeadSize) co_return core::fail("request head too large");
    }
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<void> serve_media_once(tcp::acceptor listener, std::string token,
                                       std::shared_ptr<const std::string> bytes, ServerHandles handles) {
    const auto life = core::deadline_after(kServerLife);
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const Lent lent(*handles.connection, strand);
    // A stop resets the connection being served; what then fails of it is
    // the stop's doing, neither the server's error nor the peer's.
    const auto stopped = [&] { return handles.stop->load(); };
    const auto fail_with = [&](std::string error) {
        handles.status->update([&](MediaServerStatus& s) { s.error = std::move(error); });
    };
    for (;;) {
        if (stopped()) break;
        if (core::Clock::now() >= life) {
            handles.status->update([](MediaServerStatus& s) {
                if (!s.served && !s.error) s.error = "the device never fetched the file";
            });
            break;
        }
        tcp::socket socket(listener.get_executor());
        auto accepted = co_await net::within_deadline(core::deadline_after(kAcceptSlice),
                                                      listener.async_accept(socket, kTuple), core::WaitKind::timer);
        if (accepted && std::get<0>(*accepted)) {
            fail_with(fmt::format("accept failed: {}", net::os_error_text(std::get<0>(*accepted))));
            break;
        }
        // A connection that arrived just as the slice ended is accepted all
        // the same (the socket is open); only an empty slice starts the next.
        if (!socket.is_open()) continue;
        const Serving serving(*handles.connection, socket);
        // A stop that came during the accept found no connection to reset.
        if (stopped()) break;
        handles.status->update([](MediaServerStatus& s) { ++s.connections; });
        const std::string peer = peer_of(socket);

        // The head's limit waits on the peer, as the write's does; the
        // accept slice above is the server's own rhythm.
        std::string head;
        auto read = co_await net::within_deadline(core::deadline_after(kHeadLimit), read_request_head(socket, head),
                                                  core::WaitKind::io_guard);
        if (!read || !*read) {
            if (stopped()) break;
            core::log_out(kArea, "{} bad request: {}", peer, read ? read->error() : "client sent no request in time");
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }

        const Request request = classify_request(head, token);
        if (request == Request::other) {
            core::log_out(kArea, "{} asked for something else — 404", peer);
            (void)co_await write_unless_stalled(socket, kNotFound);
            finish_connection(socket);
            continue;
        }
        const std::string response_head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\nCache-Control: "
            "no-store\r\n\r\n",
            bytes->size());
        if (auto sent = co_await write_unless_stalled(socket, response_head); !sent) {
            if (stopped()) break;
            fail_with(fmt::format("sending the header failed: {}", sent.error()));
            break;
        }
        // A HEAD learns the size and type; the server goes on waiting for
        // the download itself.
        if (request == Request::head) {
            finish_connection(socket);
            continue;
        }
        if (auto sent = co_await write_unless_stalled(socket, *bytes); !sent) {
            if (stopped()) break;
            fail_with(fmt::format("the transfer was cut short: {}", sent.error()));
            break;
        }
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        handles.status->update([&](MediaServerStatus& s) {
            s.served = true;
            s.bytes_sent = bytes->size();
        });
        core::log_out(kArea, "served {} bytes to {}", bytes->size(), peer);
        socket.close(ignored);
        break;
    }
    // The port closes under the record's lock: whoever reads "listening"
    // finds the port in the same state.
    handles.status->update([&](MediaServerStatus& s) {
        std::error_code ignored;
        listener.close(ignored);
        s.listening = false;
    });
}

}  // namespace qorvi::media_upload
