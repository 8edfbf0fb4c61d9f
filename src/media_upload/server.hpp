#pragma once
// The one-shot HTTP server that lets a device fetch one file: it answers a
// GET (or HEAD) of "/" + token with the file and refuses every other request
// with a 404. One complete GET ends it; so do its 180 s life, a stop, an
// accept error and a failed write. A connection it is serving when its life
// ends is served to its end; one it is serving when it is stopped is reset
// there and then, so that the device receives nothing after a stop.

#include "core/outcome.hpp"
#include "media_upload/server_state.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qorvi::media_upload {

/// How long a server waits for its download.
inline constexpr std::chrono::seconds kServerLife{180};
/// How long one wait for a connection lasts before the stop flag and the
/// life are looked at again.
inline constexpr std::chrono::milliseconds kAcceptSlice{500};
/// How long a connection may take to send its request head.
inline constexpr std::chrono::seconds kHeadLimit{10};
/// How long a write may go on without the peer taking a byte.
inline constexpr std::chrono::seconds kStallLimit{10};
/// How often a write that waits for room in the socket's buffer looks at
/// whether the peer has taken bytes meanwhile.
inline constexpr std::chrono::seconds kWriteLook{1};
inline constexpr std::size_t kHeadReadSize = 1024;
inline constexpr std::size_t kMaxHeadSize = 8192;

/// What a request head asks for.
enum class Request { get, head, other };
/// Reads the method and target of the head's first line: GET or HEAD
/// (exactly so) of "/" + token exactly, or anything else.
Request classify_request(std::string_view head, std::string_view token);

/// Reads the request head into `head` (which starts empty) up to its blank
/// line, in reads of at most 1024 bytes; refuses a head that grows past
/// 8192 bytes without one.
asio::awaitable<core::Outcome<void>> read_request_head(asio::ip::tcp::socket& socket, std::string& head);

/// The server task: serves `bytes` at "/" + `token` through `listener` and
/// keeps `handles.status` up to date until it ends. It runs on a strand of
/// its own, which it lends `handles.connection` while it runs.
asio::awaitable<void> serve_media_once(asio::ip::tcp::acceptor listener, std::string token,
                                       std::shared_ptr<const std::string> bytes, ServerHandles handles);

/// An address and port as a log line shows them: "127.0.0.1:80", "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qorvi::media_upload
