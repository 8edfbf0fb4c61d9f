// lan_send_command: one sealed request and its acknowledgement, on a
// connection of its own, under the endpoint's lane mutex.

#include "core/log.hpp"
#include "lan_client/commands.hpp"
#include "lan_client/lan_frame.hpp"
#include "lan_client/lane.hpp"

#include <fmt/format.h>

namespace qorvi::lan_client {

namespace {

/// The largest frame the two-byte length prefix can carry is 65,535 bytes.
constexpr std::size_t kLengthPrefixLimit = 65'536;

// Seals before it queues for the lane, so a bad key or an oversized frame fails without waiting
// for the endpoint. The acknowledgement comes back whole whatever its `status` says; judging that
// is left to the caller.
asio::awaitable<core::Outcome<core::Value>> send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                         std::string key_b64, std::optional<std::string> id,
                                                         std::string command, std::optional<core::Value> args) {
    auto key = decode_lan_key(key_b64);
    if (!key) co_return core::fail(key.error());
    const std::uint16_t port = tcp_port.value_or(kDefaultLanePort);
    // An empty id counts as no id and gets a fresh UUID; in the same way a null `args` goes out as
    // an empty object.
    const std::string request_id = id && !id->empty() ? *id : core::uuid_v4();
    const core::Value request_args = args && !args->is_null() ? *args : core::Value::object();
    const std::string body = request_body(request_args, command, request_id);
    auto frame = LanFrame::seal(*key, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!frame) co_return core::fail(frame.error());
    if (frame->size() >= kLengthPrefixLimit) co_return core::fail("command frame exceeds 64 KiB length prefix");
    // Taken now because the frame is moved into the exchange below, while the failure texts still
    // need its size.
    const std::size_t frame_size = frame->size();

    const std::string endpoint = endpoint_text(ip, port);
    auto lane = lane_lock(endpoint);
    auto held = co_await lane->lock();

    // The limit starts once the lane is held, so time spent queueing does not count. The result
    // has two layers: no outer value means the limit ran out, an inner error means the exchange
    // itself failed.
    auto reply = co_await net::within(kLaneLimit, send_lane_frame(ip, port, std::move(*frame)));
    if (!reply) {
        core::log_err("lan", "{} '{}' timed out after {} ms", endpoint, command, kLaneLimit.count());
        // A timeout frees the lane at once, without the pause below.
        held.release();
        co_return core::fail(fmt::format("TCP :{} timed out after {} ms", port, kLaneLimit.count()));
    }
    if (!*reply) {
        core::log_err("lan", "{} '{}' ({} B frame) failed: {}", endpoint, command, frame_size, reply->error());
    }
    // The pause keeps the next request away from the controller for a while
    // after each answered or failed exchange.
    co_await core::sleep_for(kLanePause);
    // A failed exchange is returned only after this point, so that it sits out the pause too;
    // opening and parsing the reply need no lane.
    held.release();
    if (!*reply) {
        co_return core::fail(fmt::format("TCP :{} error: {} (sending {} B)", port, reply->error(), frame_size));
    }

    const core::Bytes& ack_frame = **reply;
    // This "ok" tells only that a reply frame arrived; it can still fail below, when the key does
    // not open it or its text is not JSON.
    core::log_out("lan", "{} '{}' ok ({} B ack)", endpoint, command, ack_frame.size());
    auto payload = LanFrame::open(*key, ack_frame);
    if (!payload) co_return core::fail(payload.error());
    auto ack =
        core::parse_json_reporting(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!ack) co_return core::fail(fmt::format("bad ack JSON: {}", ack.error()));
    co_return std::move(*ack);
}

}  // namespace

asio::awaitable<core::Outcome<core::Value>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                             std::string key_b64, std::optional<std::string> id,
                                                             std::string command, std::optional<core::Value> args) {
    co_return co_await net::on_strand(
        send_command(std::move(ip), tcp_port, std::move(key_b64), std::move(id), std::move(command), std::move(args)));
}

}  // namespace qorvi::lan_client
