// lan_write_file_staged: a text file written to a controller in a small
// transfer protocol on one lane connection (write_file_begin, the
// write_file_chunk pieces, write_file_end), checked by MD5 and cancelled with
// write_file_cancel when it fails after the device handed out a transfer id.

#include "core/log.hpp"
#include "lan_client/commands.hpp"
#include "lan_client/lane.hpp"

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace qorvi::lan_client {

namespace {

using core::Clock;
using core::Value;

constexpr std::size_t kDefaultChunk = 1024;
// Counts bytes of file content in a piece, before JSON and sealing add to the frame that the lane
// ceiling bounds.
constexpr std::size_t kLargestChunk = 1400;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// The piece size the device asked for: a positive integer `chunk_max`,
/// capped; anything else (absent, zero, negative, fractional, not a number)
/// gives the default.
std::size_t chunk_size_from(const Value& begin_data) {
    if (!begin_data.is_object()) return kDefaultChunk;
    auto it = begin_data.find("chunk_max");
    if (it == begin_data.end() || !it->is_number_integer()) return kDefaultChunk;
    // Unsigned values are read as such because one above the signed 64-bit maximum would turn
    // negative and give the default instead of the cap. So 4096 gives 1400, 512 stays 512 and 0
    // gives 1024.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v == 0 ? kDefaultChunk : static_cast<std::size_t>(std::min<std::uint64_t>(v, kLargestChunk));
    }
    const auto v = it->get<std::int64_t>();
    return v <= 0 ? kDefaultChunk : static_cast<std::size_t>(std::min<std::int64_t>(v, kLargestChunk));
}

// UTF-8 continuation bytes have the form 10xxxxxx; a cut just before a byte of another form splits
// no character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

/// Where the piece that starts at `position` ends: at most `chunk` bytes,
/// cut back to a character boundary. A chunk smaller than the character at
/// `position` still takes that whole character, so every piece moves on.
std::size_t piece_end(std::string_view content, std::size_t position, std::size_t chunk) {
    // For "aé" (3 bytes) and a chunk of 2, the end starts at 2, inside the é, and steps back to 1;
    // the next piece runs from 1 to 3. With a chunk of 1 at position 1 the step back reaches 1
    // itself, so the branch below takes both bytes of the é. `position` must lie below the content
    // size.
    std::size_t end = std::min(position + chunk, content.size());
    while (end < content.size() && end > 0 && is_continuation(content[end])) --end;
    if (end <= position) {
        end = position + 1;
        while (end < content.size() && is_continuation(content[end])) ++end;
    }
    return end;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One write's inputs and progress, shared by the transfer and its cancel. `key` and `content` only
// refer to storage in write_file_staged, whose coroutine frame outlives both.
struct Transfer {
    std::string ip;
    std::uint16_t port;
    const LanKey& key;
    std::string file;
    std::string_view content;
    std::string digest;
    // What the transfer reached, for the log line and the cancel.
    std::optional<std::string> began_xfer;
    std::size_t acked_chunks = 0;
};

// Runs the protocol on one stream while the caller holds the lane mutex. Each request waits for
// its acknowledgement before the next goes out; the first failure ends the run and leaves in `t`
// how far it came.
asio::awaitable<core::Outcome<Value>> run_transfer(Transfer& t) {
    net::tcp::socket stream(co_await asio::this_coro::executor);
    auto connected = co_await net::within(kLaneLimit, net::connect(stream, t.ip, t.port));
    if (!connected) co_return core::fail(fmt::format("TCP :{} connect timed out", t.port));
    if (!*connected) co_return core::fail(fmt::format("TCP :{} connect failed: {}", t.port, connected->error()));
    std::error_code ignored;
    // Keeps small requests from being held back to be merged; a failure to set it costs only time,
    // so it is ignored.
    stream.set_option(net::tcp::no_delay(true), ignored);

    Value begin_args = Value::object();
    begin_args["encoding"] = "utf8";
    begin_args["file"] = t.file;
    begin_args["md5"] = t.digest;
    begin_args["size"] = t.content.size();
    auto begin = co_await lane_request(stream, t.key, "write_file_begin", std::move(begin_args));
    if (!begin) co_return core::fail(begin.error());
    const Value begin_data = LaneAck::read(*begin).data;
    // The presence check must come first: indexing a const JSON object by a missing name is
    // undefined.
    const Value* xfer = begin_data.is_object() && begin_data.contains("xfer") ? &begin_data["xfer"] : nullptr;
    if (!xfer || !xfer->is_string()) co_return core::fail("write_file_begin ack carried no xfer id");
    t.began_xfer = xfer->get<std::string>();
    const std::size_t chunk = chunk_size_from(begin_data);
    // Rounded up: 2500 bytes at 1024 give 3. Cuts at character boundaries can make more pieces
    // than this; the figure goes only into the failure text.
    const std::size_t pieces = (t.content.size() + chunk - 1) / chunk;

    std::size_t position = 0, seq = 0;
    // Empty content sends no piece, just the begin and the end.
    while (position < t.content.size()) {
        const std::size_t end = piece_end(t.content, position, chunk);
        Value chunk_args = Value::object();
        chunk_args["data"] = std::string(t.content.substr(position, end - position));
        chunk_args["seq"] = seq;
        chunk_args["xfer"] = *t.began_xfer;
        auto sent = co_await lane_request(stream, t.key, "write_file_chunk", std::move(chunk_args));
        if (!sent) co_return core::fail(fmt::format("chunk {} of {}: {}", seq, pieces, sent.error()));
        t.acked_chunks = ++seq;
        position = end;
    }

    Value end_args = Value::object();
    end_args["xfer"] = *t.began_xfer;
    auto ended = co_await lane_request(stream, t.key, "write_file_end", std::move(end_args));
    if (!ended) co_return core::fail(ended.error());
    const Value end_data = LaneAck::read(*ended).data;
    std::string reported;
    if (end_data.is_object()) {
        if (auto it = end_data.find("md5"); it != end_data.end() && it->is_string()) reported = it->get<std::string>();
    }
    reported = lower_ascii(std::move(reported));
    // An md5 that is absent or not a string leaves `reported` empty and so fails here as well.
    if (reported != t.digest) {
        co_return core::fail(
            fmt::format("device stored a different file: sent md5 {}, device reports {}", t.digest, reported));
    }
    co_return end_data;
}

/// Tells the device to drop a transfer that failed; nothing of it is reported.
asio::awaitable<void> cancel_transfer(const Transfer& t) {
    // A new connection, since the transfer's own stream must not be used again after a failed
    // request. `began_xfer` must be set.
    net::tcp::socket stream(co_await asio::this_coro::executor);
    if (!co_await net::connect(stream, t.ip, t.port)) co_return;
    Value args = Value::object();
    args["xfer"] = *t.began_xfer;
    (void)co_await lane_request(stream, t.key, "write_file_cancel", std::move(args));
}

asio::awaitable<core::Outcome<Value>> write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                        std::string key_b64, std::string file, std::string content) {
    auto key = decode_lan_key(key_b64);
    if (!key) co_return core::fail(key.error());
    const std::uint16_t port = tcp_port.value_or(kDefaultLanePort);
    const std::string endpoint = endpoint_text(ip, port);
    auto md5 = crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    if (!md5) co_return core::fail(md5.error());

    Transfer t{ip, port, *key, file, content, core::hex(*md5), std::nullopt, 0};
    // Started before the lane is taken, so that the wait can be told apart from the work.
    const auto start = Clock::now();
    auto lane = lane_lock(endpoint);
    auto held = co_await lane->lock();
    const std::int64_t lane_wait = ms_since(start);

    auto outcome = co_await run_transfer(t);
    const std::int64_t total = ms_since(start);
    if (outcome) {
        // Begin and end add two trips to the pieces, which also keeps the divisor above zero: 1300
        // ms total, 100 ms wait and 4 pieces give 1200 / 6 = 200 ms. Connecting is counted in.
        const std::int64_t per_trip =
            std::max<std::int64_t>(total - lane_wait, 0) / static_cast<std::int64_t>(t.acked_chunks + 2);
        core::log_out("lan",
                      "{} staged write '{}' ok ({} B, {} chunks, {} ms total, {} ms lane wait, ~{} ms/trip, md5 {})",
                      endpoint, file, content.size(), t.acked_chunks, total, lane_wait, per_trip, t.digest);
    } else {
        core::log_err("lan", "{} staged write '{}' ({} B, {} chunks, {} ms) failed: {}", endpoint, file, content.size(),
                      t.acked_chunks, total, outcome.error());
        // Sent while the lane is still held, so no other holder of it gets a request in between
        // the failure and the cancel.
        if (t.began_xfer) co_await cancel_transfer(t);
    }
    co_await core::sleep_for(kLanePause);
    held.release();
    co_return outcome;
}

}  // namespace

asio::awaitable<core::Outcome<Value>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                            std::string key_b64, std::string file,
                                                            std::string content) {
    co_return co_await net::on_strand(
        write_file_staged(std::move(ip), tcp_port, std::move(key_b64), std::move(file), std::move(content)));
}

}  // namespace qorvi::lan_client
