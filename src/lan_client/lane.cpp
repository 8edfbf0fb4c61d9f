#include "lan_client/lane.hpp"

#include "lan_client/lan_frame.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace qorvi::lan_client {

std::string endpoint_text(std::string_view address, std::uint16_t port) { return fmt::format("{}:{}", address, port); }

std::shared_ptr<runtime::AsyncMutex> lane_lock(const std::string& endpoint) {
    static std::mutex table_mutex;
    static std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> table;
    std::lock_guard lock(table_mutex);
    auto& entry = table[endpoint];
    if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
    return entry;
}

std::string request_body(const core::Value& args, std::string_view command, std::string_view id) {
    // The sorted JSON type orders every object by name; its writer escapes
    // only '"', '\\' and the control characters (\b \t \n \f \r, the rest as
    // \u00xx) and writes every other character as its UTF-8 bytes.
    core::Json body = core::Json::object();
    body["args"] = core::to_sorted(args);
    body["command"] = std::string(command);
    body["id"] = std::string(id);
    return core::compact_sorted(body);
}

core::Bytes lane_message(std::span<const std::uint8_t> frame) {
    core::Bytes message;
    message.reserve(frame.size() + 2);
    message.push_back(static_cast<std::uint8_t>(frame.size() & 0xff));
    message.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    message.insert(message.end(), frame.begin(), frame.end());
    return message;
}

LaneAck LaneAck::read(const core::Value& ack) {
    LaneAck out;
    out.data = nullptr;
    if (!ack.is_object()) return out;
    if (auto it = ack.find("status"); it != ack.end() && it->is_string()) out.status = it->get<std::string>();
    if (auto it = ack.find("detail"); it != ack.end() && it->is_string()) out.detail = it->get<std::string>();
    if (auto it = ack.find("data"); it != ack.end()) out.data = *it;
    return out;
}

namespace {

asio::awaitable<core::Outcome<core::Bytes>> read_reply(net::tcp::socket& stream) {
    std::uint8_t length[2];
    if (auto ok = co_await net::read_exact(stream, length); !ok) co_return core::fail(ok.error());
    core::Bytes reply(static_cast<std::size_t>(length[0] | length[1] << 8));
    if (auto ok = co_await net::read_exact(stream, reply); !ok) co_return core::fail(ok.error());
    co_return reply;
}

}  // namespace

asio::awaitable<core::Outcome<core::Bytes>> send_lane_frame(std::string address, std::uint16_t port,
                                                            core::Bytes frame) {
    net::tcp::socket stream(co_await asio::this_coro::executor);
    if (auto ok = co_await net::connect(stream, address, port); !ok) co_return core::fail(ok.error());
    if (auto ok = co_await net::write_all(stream, lane_message(frame)); !ok) co_return core::fail(ok.error());
    co_return co_await read_reply(stream);
}

asio::awaitable<core::Outcome<core::Bytes>> lane_exchange(net::tcp::socket& stream, core::Bytes message) {
    if (auto ok = co_await net::write_all(stream, message); !ok) co_return core::fail(ok.error());
    co_return co_await read_reply(stream);
}

asio::awaitable<core::Outcome<core::Value>> lane_request(net::tcp::socket& stream, const LanKey& key,
                                                         std::string command, core::Value args) {
    const std::string body = request_body(args, command, core::uuid_v4());
    auto frame = LanFrame::seal(key, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!frame) co_return core::fail(frame.error());
    if (frame->size() > kLaneCeiling) {
        co_return core::fail(fmt::format("'{}' frame is {} B, over the {} B lane ceiling (lan-control.md §2)", command,
                                         frame->size(), kLaneCeiling));
    }
    auto reply = co_await net::within(kLaneLimit, lane_exchange(stream, lane_message(*frame)));
    if (!reply) co_return core::fail(fmt::format("'{}' timed out after {} ms", command, kLaneLimit.count()));
    if (!*reply) co_return core::fail(fmt::format("'{}' failed: {}", command, reply->error()));
    auto payload = LanFrame::open(key, **reply);
    if (!payload) co_return core::fail(payload.error());
    auto ack =
        core::parse_json_reporting(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!ack) co_return core::fail(fmt::format("bad ack JSON: {}", ack.error()));
    const LaneAck read = LaneAck::read(*ack);
    if (read.status == "ok") co_return std::move(*ack);
    if (!read.detail.empty()) {
        co_return core::fail(fmt::format("'{}' rejected: {} ({})", command, read.status, read.detail));
    }
    co_return core::fail(fmt::format("'{}' rejected: {}", command, read.status));
}

}  // namespace qorvi::lan_client
