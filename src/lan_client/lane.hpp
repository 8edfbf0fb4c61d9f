#pragma once
// The request lane: a controller takes one sealed request frame over TCP and
// answers one sealed acknowledgement frame. On the stream each frame goes
// behind its length as two bytes, little-endian.
//
// One exchange (or one staged write) at a time reaches an endpoint: callers
// hold that endpoint's lane mutex, a FIFO asynchronous mutex, for all of
// their work on it. The endpoint text is the address as the caller spells it,
// a colon and the port, so two spellings of one address are two lanes.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"
#include "lan_client/lan_key.hpp"
#include "platform/net/net.hpp"
#include "platform/runtime/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::lan_client {

inline constexpr std::uint16_t kDefaultLanePort = 5886;
/// The largest request frame a staged write may send (the controller's buffer).
inline constexpr std::size_t kLaneCeiling = 2048;
/// The time limit of one exchange.
inline constexpr std::chrono::milliseconds kLaneLimit{10'000};
/// The pause after each answered or failed exchange before the lane is free.
inline constexpr std::chrono::milliseconds kLanePause{200};

/// "<address>:<port>".
std::string endpoint_text(std::string_view address, std::uint16_t port);

/// The lane mutex of an endpoint, shared by every caller naming the same text.
std::shared_ptr<runtime::AsyncMutex> lane_lock(const std::string& endpoint);

/// The request body: compact JSON {"args","command","id"}, every object's
/// members in ascending byte order of their names.
std::string request_body(const core::Value& args, std::string_view command, std::string_view id);

/// The length prefix and the frame in one buffer (the frame must fit 16 bits).
core::Bytes lane_message(std::span<const std::uint8_t> frame);

/// What the lane reads of an acknowledgement: `status` and `detail` when
/// they are strings (else empty), and `data` (null when absent).
struct LaneAck {
    std::string status;
    std::string detail;
    core::Value data;
    static LaneAck read(const core::Value& ack);
};

/// One exchange on a connection of its own: connect (trying each address of
/// a name), send the frame, read the reply frame, close. No time limit.
asio::awaitable<core::Outcome<core::Bytes>> send_lane_frame(std::string address, std::uint16_t port, core::Bytes frame);

/// One exchange on an open stream: writes the lane message, answers the reply
/// frame. The stream stays open. No time limit.
asio::awaitable<core::Outcome<core::Bytes>> lane_exchange(net::tcp::socket& stream, core::Bytes message);

/// One request on a stream the caller owns (holding the lane mutex): a fresh
/// request id, the body sealed under `key`, the lane ceiling, a 10 s limit.
/// Answers the whole acknowledgement when its status is "ok"; any failure is
/// one text, after which the stream is not to be used again.
asio::awaitable<core::Outcome<core::Value>> lane_request(net::tcp::socket& stream, const LanKey& key,
                                                         std::string command, core::Value args);

}  // namespace qorvi::lan_client
