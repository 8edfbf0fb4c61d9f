#pragma once
// The controller's request lane on a loopback address: it reads
// length-prefixed sealed requests, opens them with its key, and answers
// each with a sealed acknowledgement. By default it acknowledges every
// command with status "ok" and runs the write_file begin / chunk / end /
// cancel transfer; a script decides per request when a test needs
// rejections, silence, an early close, a reset or a wrong key.

#include "core/json.hpp"
#include "sim/lan/device_frame.hpp"
#include "sim/lan/tcp_server.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::sim::lan {

/// One request as the controller received it.
struct LaneRequest {
    int connection = 0;  // 1-based index of the TCP connection it came on
    std::size_t frame_size = 0;  // without the two length bytes
    std::uint64_t counter = 0;
    std::string body;  // the plaintext exactly as it came
    core::Value json;  // the body parsed (null when it is no JSON)
    std::string command;
    std::string id;
    core::Value args;
};

/// What the controller does with one request.
struct Reply {
    enum class Kind { ack, raw, silence, close, close_after_length, reset };
    Kind kind = Kind::ack;
    core::Value ack;  // the acknowledgement (kind ack)
    std::optional<Key> key;  // seal with this key instead of the device's
    core::Bytes raw;  // the reply frame as it is (kind raw)

    static Reply ok(const LaneRequest& r, core::Value data = nullptr);
    static Reply status(const LaneRequest& r, std::string status, std::optional<std::string> detail = std::nullopt);
    static Reply json(core::Value ack);
    static Reply sealed_with(const Key& key, core::Value ack);
    static Reply raw_frame(core::Bytes frame);
    static Reply silence();  // never answer; keep the connection open
    static Reply close();  // close without answering
    static Reply close_after_length();  // send the two length bytes, then close
    static Reply reset();  // abort the connection (RST)
};

/// Answers a request, or nothing to let the controller behave as by default.
using Script = std::function<std::optional<Reply>(const LaneRequest&)>;

/// How the default write_file transfer behaves.
struct WriteFileBehaviour {
    std::optional<core::Value> chunk_max;  // the begin ack's chunk_max (absent when none)
    enum class Md5 { honest, upper_case, missing } end_md5 = Md5::honest;
};

/// One transfer the controller saw.
struct Transfer {
    std::string xfer;
    std::string file;
    core::Value begin_args;
    std::vector<std::string> chunks;  // in seq order
    bool ended = false;
    bool cancelled = false;
    int cancel_connection = 0;
};

class LaneServer {
public:
    explicit LaneServer(Key key, std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~LaneServer();

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->connections(); }

    void set_script(Script script);
    void set_write_file(WriteFileBehaviour behaviour);

    std::vector<LaneRequest> requests() const;
    std::vector<std::string> commands() const;
    std::vector<Transfer> transfers() const;
    /// Waits in real time until `n` requests arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Waits in real time until `n` requests were answered (or closed on).
    bool wait_for_replies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve(int fd, int connection);
    Reply default_reply(const LaneRequest& r);

    const Key key_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Script script_;
    WriteFileBehaviour write_file_;
    std::vector<LaneRequest> requests_;
    std::size_t replies_ = 0;
    std::map<std::string, Transfer> transfers_;
    std::vector<std::string> transfer_order_;
    std::uint64_t next_counter_ = 1;
    int next_xfer_ = 1;
    std::unique_ptr<TcpServer> server_;  // last: stopped before the rest goes
};

}  // namespace qorvi::sim::lan
