#pragma once
// The one-shot media server's progress record, the connection it is
// serving and the slot that holds the registered server. The server task and
// the commands share the record and the connection; at most one server is
// registered at a time.
//
// Lock order: the slot's lock before a record's lock or the connection's
// lock, never the reverse; those two are never held together. The server
// task never takes the slot's lock.

#include "core/json.hpp"
#include "core/record_shape.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qorvi::media_upload {

struct MediaServerStatus {
    /// True from registration until the server ends or is stopped.
    bool listening = true;
    /// Connections accepted so far, bad ones included.
    std::uint32_t connections = 0;
    /// True once the file has gone out completely.
    bool served = false;
    /// 0 until the file has gone out completely, then its size.
    std::uint64_t bytes_sent = 0;
    /// Why the server ended without serving the file.
    std::optional<std::string> error;

    bool operator==(const MediaServerStatus&) const = default;
};
core::Value to_json(const MediaServerStatus& status);
inline constexpr core::MemberShape kMediaServerStatusMembers[] = {
    {"listening", "boolean"}, {"connections", "u32"},  {"served", "boolean"},
    {"bytesSent", "u64"},     {"error", "text", true},
};
inline constexpr core::RecordShape kMediaServerStatusShape{"MediaServerStatus", kMediaServerStatusMembers};
/// The record answered when no server is registered.
MediaServerStatus no_server_status();

/// A server's record behind a lock of its own.
class SharedStatus {
public:
    MediaServerStatus copy() const;
    /// Runs `change` on the record under its lock (a single short update).
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(m_);
        change(value_);
    }

private:
    mutable std::mutex m_;
    MediaServerStatus value_;
};

/// The connection a server is serving, so that a stop ends it at once: a
/// device must receive no byte after the stop, however slowly it reads.
/// The server task lends it its strand and names each socket it serves;
/// `cut` may be called from any thread and resets that socket on the strand.
class ServedConnection : public std::enable_shared_from_this<ServedConnection> {
public:
    /// The task's strand, until `withdraw`: the task calls it first, on the strand.
    void lend(asio::any_io_executor strand);
    /// The task, as it ends: no cut is posted any more, and the strand is not
    /// kept past the task (nor past the runtime that runs it).
    void withdraw();
    /// On the task's strand: the socket being served, or none.
    void serve(asio::ip::tcp::socket* socket) { socket_ = socket; }
    /// Resets the socket being served, if any, on the task's strand: what
    /// it still holds to send is dropped, and the device reads a reset.
    void cut();

private:
    std::mutex m_;
    std::optional<asio::any_io_executor> strand_;
    /// Touched only on the strand.
    asio::ip::tcp::socket* socket_ = nullptr;
};

/// What the slot holds of a running server; the server task holds the same three.
struct ServerHandles {
    std::shared_ptr<SharedStatus> status;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ServedConnection> connection;
};

class MediaServerState {
public:
    /// Empties the slot; a server that was there is told to stop, reads as
    /// no longer listening and has the connection it serves reset.
    void stop();
    /// The registered server's record, or the record of no server.
    MediaServerStatus status() const;
    /// Registers a new server. A server the slot still holds (a start that
    /// overlapped this one) is stopped first: nothing else could reach it.
    void register_server(ServerHandles handles);

private:
    static void stop_handles(const ServerHandles& handles);
    mutable std::mutex m_;
    std::optional<ServerHandles> slot_;
};

}  // namespace qorvi::media_upload
