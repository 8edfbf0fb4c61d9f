#include "media_upload/server_state.hpp"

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

void MediaServerState::stop_handles(const ServerHandles& handles) {
    handles.stop->store(true);
    handles.status->update([](MediaServerStatus& s) { s.listening = false; });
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
