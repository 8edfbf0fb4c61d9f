/*
 * Answers sealed, length-prefixed requests on a TCP connection. serve() reads and opens a frame,
 * records the request, then takes the script's reply or, if there is none, that of
 * default_reply(), which also keeps the write_file transfers. An acknowledgement is sealed under
 * the next counter, a raw frame goes out as it is, and the loop reads on until the connection ends
 * or a reply ends it. m_ guards the script, the records and the counters, but is not held while a
 * script runs or the socket is used; cv_ wakes waiting tests.
 */
#include "sim/lan/lane_server.hpp"

#include "core/clock.hpp"

#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>

namespace qorvi::sim::lan {

namespace {
/// The most frame bytes one lane message's two-byte length can announce.
constexpr std::size_t kMaxLaneFrame = 0xffff;

// A request without a string id is answered with an empty one.
core::Value base_ack(const LaneRequest& r, std::string status) {
    core::Value ack = core::Value::object();
    ack["id"] = r.id;
    ack["status"] = std::move(status);
    return ack;
}

std::string md5_hex(std::string_view text) {
    auto d = crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return d ? core::hex(*d) : std::string();
}
}  // namespace

Reply Reply::ok(const LaneRequest& r, core::Value data) {
    core::Value ack = base_ack(r, "ok");
    // When the caller gives no data, the field is still sent, as JSON null.
    ack["data"] = std::move(data);
    return json(std::move(ack));
}
Reply Reply::status(const LaneRequest& r, std::string status, std::optional<std::string> detail) {
    core::Value ack = base_ack(r, std::move(status));
    // Without a detail the field is left out altogether, unlike data in ok().
    if (detail) ack["detail"] = *detail;
    return json(std::move(ack));
}
Reply Reply::json(core::Value ack) {
    Reply out;
    out.ack = std::move(ack);
    return out;
}
Reply Reply::sealed_with(const Key& key, core::Value ack) {
    Reply out = json(std::move(ack));
    // serve() seals with this key in place of key_, so a client that holds only the device's key
    // cannot open the reply.
    out.key = key;
    return out;
}
Reply Reply::raw_frame(core::Bytes frame) {
    Reply out;
    out.kind = Kind::raw;
    out.raw = std::move(frame);
    return out;
}
Reply Reply::silence() { return Reply{Kind::silence, nullptr, std::nullopt, {}}; }
Reply Reply::close() { return Reply{Kind::close, nullptr, std::nullopt, {}}; }
Reply Reply::close_after_length() { return Reply{Kind::close_after_length, nullptr, std::nullopt, {}}; }
Reply Reply::reset() { return Reply{Kind::reset, nullptr, std::nullopt, {}}; }

LaneServer::LaneServer(Key key, std::string address, std::uint16_t port) : key_(key) {
    // Created in the body, once the other members exist, because the handler uses them through
    // this.
    server_ = std::make_unique<TcpServer>(std::move(address), port, [this](int fd, int c) { serve(fd, c); });
}

LaneServer::~LaneServer() { server_->stop(); }

void LaneServer::set_script(Script script) {
    std::lock_guard lock(m_);
    // Applies from the next request on; a request already being handled keeps the copy it took.
    script_ = std::move(script);
}

void LaneServer::set_write_file(WriteFileBehaviour behaviour) {
    std::lock_guard lock(m_);
    write_file_ = std::move(behaviour);
}

std::vector<LaneRequest> LaneServer::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

std::vector<std::string> LaneServer::commands() const {
    std::vector<std::string> out;
    // requests() takes m_ itself, so locking here as well would deadlock.
    for (const auto& r : requests()) out.push_back(r.command);
    return out;
}

std::vector<Transfer> LaneServer::transfers() const {
    std::lock_guard lock(m_);
    std::vector<Transfer> out;
    // The map sorts ids as text, which puts x10 before x2; transfer_order_ keeps the order in
    // which they began.
    for (const auto& x : transfer_order_) out.push_back(transfers_.at(x));
    return out;
}

bool LaneServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    // Counts requests since construction, not since this call, and returns false when the limit
    // passes first.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool LaneServer::wait_for_replies(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return replies_ >= n; });
}

void LaneServer::serve(int fd, int connection) {
    // Counts a request as answered once its reply (or close) is out.
    auto replied = [this] {
        {
            std::lock_guard lock(m_);
            ++replies_;
        }
        cv_.notify_all();
    };
    for (;;) {
        std::uint8_t length[2];
        if (!TcpServer::read_exact(fd, length)) return;
        // The low byte comes first: 0x2c 0x01 is 300. A length of 0 gives an empty frame, which
        // open_from_host refuses as short, and that ends the connection.
        core::Bytes frame(static_cast<std::size_t>(length[0] | length[1] << 8));
        if (!TcpServer::read_exact(fd, frame)) return;
        auto opened = open_from_host(key_, frame);
        if (!opened) return;  // a controller drops what it cannot open

        LaneRequest r;
        r.connection = connection;
        r.frame_size = frame.size();
        r.counter = opened->counter;
        r.body = opened->plaintext;
        // A body that is not JSON is still recorded and answered, with command and id left empty.
        r.json = core::parse_json(r.body).value_or(core::Value(nullptr));
        if (r.json.is_object()) {
            if (r.json.contains("command") && r.json["command"].is_string()) r.command = r.json["command"];
            if (r.json.contains("id") && r.json["id"].is_string()) r.id = r.json["id"];
            if (r.json.contains("args")) r.args = r.json["args"];
        }
        Script script;
        {
            std::lock_guard lock(m_);
            // Recorded before the reply is chosen, so wait_for_requests() can return while the
            // answer is still pending. The script is copied so that it can run unlocked and may
            // itself call requests() or set_script().
            requests_.push_back(r);
            script = script_;
        }
        cv_.notify_all();

        std::optional<Reply> scripted = script ? script(r) : std::nullopt;
        Reply reply = scripted ? std::move(*scripted) : default_reply(r);

        switch (reply.kind) {
            case Reply::Kind::silence: {
                // Nothing will answer this connection: the client's limit
                // may pass in virtual time.
                const core::virtual_time::NoAnswerComing silent;
                // Discards what arrives until reading fails, for instance when the client closes.
                // replied() is not called, so a silenced request does not count in
                // wait_for_replies().
                std::uint8_t sink[256];
                while (TcpServer::read_exact(fd, std::span(sink, 1))) {}
                return;
            }
            case Reply::Kind::close:
                return replied();
            case Reply::Kind::close_after_length: {
                // Announces a 40-byte frame that never follows, leaving the client in the middle
                // of a message.
                const std::uint8_t len[2] = {40, 0};
                TcpServer::write_all(fd, len);
                return replied();
            }
            case Reply::Kind::reset:
                TcpServer::reset(fd);
                return replied();
            case Reply::Kind::raw:
            case Reply::Kind::ack:
                break;
        }
        core::Bytes out;
        if (reply.kind == Reply::Kind::raw) {
            out = std::move(reply.raw);
        } else {
            std::uint64_t counter;
            {
                // The counter is shared by all connections and taken under the lock, so two
                // replies do not get the same nonce.
                std::lock_guard lock(m_);
                counter = next_counter_++;
            }
            out = seal_as_device(reply.key.value_or(key_), core::compact(reply.ack), counter);
            // A lane message carries at most 65,535 frame bytes: a controller
            // whose answer would not fit refuses it rather than send a length
            // that wraps.
            if (out.size() > kMaxLaneFrame) {
                core::Value refused = base_ack(r, "error");
                refused["detail"] =
                    fmt::format("reply of {} B does not fit a lane message ({} B at most)", out.size(), kMaxLaneFrame);
                // The oversized frame is dropped unsent, so only one frame with this counter
                // reaches the client.
                out = seal_as_device(reply.key.value_or(key_), core::compact(refused), counter);
            }
        }
        core::Bytes message = {static_cast<std::uint8_t>(out.size() & 0xff),
                               static_cast<std::uint8_t>(out.size() >> 8)};
        message.insert(message.end(), out.begin(), out.end());
        const bool sent = TcpServer::write_all(fd, message);
        // Counted even when the write failed, so waiting tests do not hang on a client that has
        // gone.
        replied();
        if (!sent) return;
    }
}

Reply LaneServer::default_reply(const LaneRequest& r) {
    // Held for the whole call, so the Transfer pointers from xfer_of stay valid and connections
    // cannot interleave. Transfers are found by id alone, so one begun on one connection can go on
    // over another.
    std::lock_guard lock(m_);
    const core::Value& args = r.args;
    auto xfer_of = [&]() -> Transfer* {
        if (!args.is_object() || !args.contains("xfer") || !args["xfer"].is_string()) return nullptr;
        auto it = transfers_.find(args["xfer"].get<std::string>());
        return it == transfers_.end() ? nullptr : &it->second;
    };
    if (r.command == "write_file_begin") {
        Transfer t;
        t.xfer = fmt::format("x{}", next_xfer_++);
        t.file = args.value("file", "");
        t.begin_args = args;
        core::Value data = core::Value::object();
        data["xfer"] = t.xfer;
        if (write_file_.chunk_max) data["chunk_max"] = *write_file_.chunk_max;
        // Copies the id before the transfer is moved into the map.
        transfer_order_.push_back(t.xfer);
        transfers_[t.xfer] = std::move(t);
        return Reply::ok(r, std::move(data));
    }
    if (r.command == "write_file_chunk") {
        Transfer* t = xfer_of();
        if (!t) return Reply::status(r, "error", "unknown xfer");
        // seq starts at 0 and must equal the number of chunks held: after two chunks only 2 is
        // accepted, while a repeated 1 or a missing seq (read as -1) is refused and the transfer
        // stays as it was.
        if (args.value("seq", -1) != static_cast<int>(t->chunks.size())) return Reply::status(r, "error", "bad seq");
        t->chunks.push_back(args.value("data", ""));
        return Reply::ok(r);
    }
    if (r.command == "write_file_end") {
        Transfer* t = xfer_of();
        if (!t) return Reply::status(r, "error", "unknown xfer");
        t->ended = true;
        std::string stored;
        // Chunks are joined as the text that came, without decoding, so size and MD5 describe that
        // text.
        for (const auto& c : t->chunks) stored += c;
        std::string md5 = md5_hex(stored);
        core::Value data = core::Value::object();
        data["file"] = t->file;
        data["size"] = stored.size();
        switch (write_file_.end_md5) {
            case WriteFileBehaviour::Md5::honest:
                data["md5"] = md5;
                break;
            case WriteFileBehaviour::Md5::upper_case:
                // The digest is the same, only its hex letters change, which shows whether the
                // client compares without regard to case.
                for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                data["md5"] = md5;
                break;
            case WriteFileBehaviour::Md5::missing:
                break;
        }
        return Reply::ok(r, std::move(data));
    }
    if (r.command == "write_file_cancel") {
        // An unknown xfer is acknowledged as ok too, but changes nothing. The connection is noted
        // because a cancel may come on a different one from the begin.
        if (Transfer* t = xfer_of()) {
            t->cancelled = true;
            t->cancel_connection = r.connection;
        }
        return Reply::ok(r);
    }
    // Any other command succeeds with an empty object as data, not null.
    return Reply::ok(r, core::Value::object());
}

}  // namespace qorvi::sim::lan
