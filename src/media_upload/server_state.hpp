#pragma once
// The one-shot media server's progress record and the slot that holds the
// registered server. The server task and the commands share the record; at
// most one server is registered at a time.
//
// Lock order: the slot's lock before a record's lock, never the reverse. The
// server task never takes the slot's lock.

#include "core/json.hpp"
#include "core/record_shape.hpp"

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

/// What the slot holds of a running server; the server task holds the same two.
struct ServerHandles {
    std::shared_ptr<SharedStatus> status;
    std::shared_ptr<std::atomic<bool>> stop;
};

class MediaServerState {
public:
    /// Empties the slot; a server that was there is told to stop and reads
    /// as no longer listening.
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
