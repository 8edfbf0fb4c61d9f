// The bookkeeping steps of the text command send path, the v1 exchanges and
// the v1 staged uploads. Each is one short hold of the state lock; a route
// it drops closes its queue after the lock is let go.

#include "device_service/persistence.hpp"
#include "device_service/text_command.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

namespace {

// Works on both the maps and the sets of the state, as long as their find accepts a string_view.
// An absent key is a no-op, so callers need no check of their own. What it erases is destroyed on
// the spot, under the lock, which is why reply routes go through take_v1_reply_route instead.
template <class Table>
void erase_key(Table& table, std::string_view key) {
    if (auto it = table.find(key); it != table.end()) table.erase(it);
}

}  // namespace

// Drops what is held of a device's replies in all three tables, so a new exchange starts from
// nothing. The caller holds the state lock.
void clear_reply_buffers(DeviceServiceState& s, std::string_view device_id) {
    erase_key(s.text_buffers, device_id);
    erase_key(s.msgpack_buffers, device_id);
    erase_key(s.pending_responses, device_id);
}

// Moves the sender out before erasing its slot, so the caller decides when it is destroyed. The
// callers return it from their with_state lambda into a local, which outlives the lock. Without a
// route the result is a default-constructed sender.
FrameSender take_v1_reply_route(DeviceServiceState& s, std::string_view device_id) {
    FrameSender out;
    if (auto it = s.v1_reply_routes.find(device_id); it != s.v1_reply_routes.end()) {
        out = std::move(it->second);
        s.v1_reply_routes.erase(it);
    }
    return out;
}

// Runs under the caller's lock. The command stops being pending in the same step that stores its
// answer, so a snapshot cannot show both for it. A device that is not listed is skipped silently,
// and last_event is left to the caller.
void record_last_response(DeviceServiceState& s, std::string_view device_id, std::string_view name,
                          std::string_view payload) {
    BleDeviceSnapshot* entry = find_device(s, device_id);
    if (!entry) return;
    entry->pending_command.reset();
    entry->buffered_response_kind.reset();
    entry->last_response_command = std::string(name);
    entry->last_response_payload = std::string(payload);
}

// Here transport_ready goes false, since there is no adapter at all. The snapshot is built in the
// same hold, so the answer shows exactly this change.
BleServiceStatus note_send_without_adapter(const DeviceService& service) {
    return service.with_state([](DeviceServiceState& s) {
        s.is_scanning = false;
        s.transport_ready = false;
        s.last_event = "No system BLE adapter detected. Unable to send the selected command.";
        return build_snapshot(s);
    });
}

// Only a listed device has its state changed, but last_event names the id either way. The
// transport flag stays as it was.
void note_send_device_missing(const DeviceService& service, std::string_view device_id) {
    service.with_state([&](DeviceServiceState& s) {
        if (auto* entry = find_device(s, device_id)) entry->connection_state = ConnectionState::disconnected;
        s.last_event = fmt::format("Device {} could not be found on the BLE adapter.", device_id);
    });
}

// Sets transport_ready although the send failed: a failed send says nothing against the adapter.
// No device entry is touched.
void note_send_failed(const DeviceService& service, std::string_view text) {
    service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        s.last_event = std::string(text);
    });
}

// Installs the reply route and marks the command as pending in one hold, so no other holder of the
// lock sees one without the other.
void note_v1_request_sending(const DeviceService& service, std::string_view device_id, FrameSender route,
                             std::uint8_t opcode, std::string_view name, std::size_t frame_len) {
    FrameSender replaced = service.with_state([&](DeviceServiceState& s) {
        // The old route has to leave the map first: emplace does nothing when the key exists, and
        // the new route would be lost.
        FrameSender old = take_v1_reply_route(s, device_id);
        s.v1_reply_routes.emplace(std::string(device_id), std::move(route));
        s.transport_ready = true;
        // The opcode is padded to two hexadecimal digits, so 10 reads as op=0x0a.
        s.last_event =
            fmt::format("Sending v1 {} to {} (op=0x{:02x}, {} byte frame).", name, device_id, opcode, frame_len);
        // The previous answer is cleared with the new request, so it cannot be taken for the reply
        // to this one.
        if (auto* entry = find_device(s, device_id)) {
            entry->pending_command = std::string(name);
            entry->buffered_response_kind.reset();
            entry->last_response_command.reset();
            entry->last_response_payload.reset();
        }
        return old;
    });
}

// Only swaps the route; the device entry and last_event stay as they are. A sender that was
// registered before lives in the local until the lock is released.
void register_v1_reply_route(const DeviceService& service, std::string_view device_id, FrameSender route) {
    FrameSender replaced = service.with_state([&](DeviceServiceState& s) {
        FrameSender old = take_v1_reply_route(s, device_id);
        s.v1_reply_routes.emplace(std::string(device_id), std::move(route));
        return old;
    });
}

void remove_v1_reply_route(const DeviceService& service, std::string_view device_id) {
    FrameSender removed = service.with_state([&](DeviceServiceState& s) { return take_v1_reply_route(s, device_id); });
}

// Leaves the reply route registered, unlike note_v1_upload_failed; remove_v1_reply_route is the
// step that takes it out.
void note_v1_request_failed(const DeviceService& service, std::string_view device_id, std::string_view text) {
    service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        s.last_event = std::string(text);
        if (auto* entry = find_device(s, device_id)) entry->pending_command.reset();
    });
}

// Only the size of the payload is used, for the event text; storing an answer is the work of
// record_last_response. A new_name means the device was renamed, and the name index then changes
// in the same hold as the entry.
BleServiceStatus note_v1_request_completed(const DeviceService& service, std::string_view device_id,
                                           std::string_view name, std::string_view payload,
                                           const std::optional<std::string>& new_name) {
    return service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        s.last_event = fmt::format("v1 {} from {} completed ({} byte payload).", name, device_id, payload.size());
        if (new_name) {
            if (auto* entry = find_device(s, device_id)) entry->name = *new_name;
            // The device answers to its new name only: a former name left in the
            // index would hand its managed status to whichever device took it up.
            std::erase_if(s.managed_names, [&](const auto& entry) { return entry.second == device_id; });
            // Runs after the erase, which drops each name that maps to this id and would also take
            // out one added before it.
            set_managed(s, device_id, new_name, true);
        }
        return build_snapshot(s);
    });
}

// Prepares the entry as note_v1_request_sending does, but also empties the reply buffers and
// registers no route; register_v1_reply_route does that.
void note_v1_upload_started(const DeviceService& service, std::string_view device_id, const InlineUpload& upload,
                            std::size_t chunks) {
    service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        clear_reply_buffers(s, device_id);
        if (auto* entry = find_device(s, device_id)) {
            entry->pending_command = upload.command;
            entry->buffered_response_kind.reset();
            entry->last_response_command.reset();
            entry->last_response_payload.reset();
        }
        s.last_event = fmt::format("Starting v1 {} staged upload to {} ({} byte(s), {} chunk(s)).", upload.command,
                                   device_id, upload.content.size(), chunks);
    });
}

// The event text counts the bytes of the uploaded content, while the payload is the device's
// answer and goes into the entry as its last response.
BleServiceStatus note_v1_upload_completed(const DeviceService& service, std::string_view device_id,
                                          const InlineUpload& upload, std::string_view payload) {
    return service.with_state([&](DeviceServiceState& s) {
        record_last_response(s, device_id, upload.command, payload);
        s.last_event = fmt::format("v1 {} upload completed for {} ({} byte(s) saved).", upload.command, device_id,
                                   upload.content.size());
        return build_snapshot(s);
    });
}

// Clears the buffers and the pending command and takes the route out in one hold. The removed
// sender is handed out of the lambda, so it ends after the lock.
void note_v1_upload_failed(const DeviceService& service, std::string_view device_id, std::string_view text) {
    FrameSender removed = service.with_state([&](DeviceServiceState& s) {
        erase_key(s.text_buffers, device_id);
        erase_key(s.msgpack_buffers, device_id);
        if (auto* entry = find_device(s, device_id)) entry->pending_command.reset();
        s.last_event = std::string(text);
        return take_v1_reply_route(s, device_id);
    });
}

}  // namespace qorvi::device_service
