/*
 * Holds the record of the current media server and carries a stop from any caller to the task that
 * serves. At most one set of handles is registered at a time, guarded by a mutex; the task shares
 * them and updates the status itself.
 */
#include "media_upload/server_state.hpp"

#include <asio/post.hpp>

#include <utility>

namespace qorvi::media_upload {

core::Value to_json(const MediaServerStatus& status) {
    core::Value out = core::Value::object();
    out["listening"] = status.listening;
    out["connections"] = status.connections;
    out["served"] = status.served;
    out["bytesSent"] = status.bytes_sent;
    out["error"] = status.error ? core::Value(*status.error) : core::Value(nullptr);
    return out;
}

MediaServerStatus no_server_status() {
    MediaServerStatus none;
    none.listening = false;
    return none;
}

MediaServerStatus SharedStatus::copy() const {
    std::lock_guard lock(m_);
    return value_;
}

void ServedConnection::lend(asio::any_io_executor strand) {
    std::lock_guard lock(m_);
    strand_ = std::move(strand);
}

void ServedConnection::withdraw() {
    std::lock_guard lock(m_);
    strand_.reset();
}

void ServedConnection::cut() {
    std::lock_guard lock(m_);
    // Without a strand the task has not begun or has already ended; one that begins later sees the
    // stop flag before it accepts.
    if (!strand_) return;
    // The socket is touched only on the task's strand, and may be gone by the time this runs,
    // hence the check inside. The shared pointer keeps this object alive until then.
    asio::post(*strand_, [self = shared_from_this()] {
        if (!self->socket_) return;
        // A linger of zero makes the close a reset: the kernel drops what it
        // still holds to send instead of delivering it after the close.
        std::error_code ignored;
        self->socket_->set_option(asio::socket_base::linger(true, 0), ignored);
        self->socket_->close(ignored);
    });
}

void MediaServerState::stop_handles(const ServerHandles& handles) {
    // The flag is set before the cut, so that the task, woken by its failed I/O, finds it and
    // records no error.
    handles.stop->store(true);
    handles.status->update([](MediaServerStatus& s) { s.listening = false; });
    handles.connection->cut();
}

void MediaServerState::stop() {
    std::lock_guard lock(m_);
    if (slot_) stop_handles(*slot_);
    slot_.reset();
}

MediaServerStatus MediaServerState::status() const {
    std::lock_guard lock(m_);
    return slot_ ? slot_->status->copy() : no_server_status();
}

void MediaServerState::register_server(ServerHandles handles) {
    std::lock_guard lock(m_);
    if (slot_) stop_handles(*slot_);
    slot_ = std::move(handles);
}

}  // namespace qorvi::media_upload
