// The single entry for every notification of a connected device. It runs
// with the state lock held (notifications of all devices pass through the one
// lock), so nothing here waits: queues are unbounded, events are emitted
// without looking at the outcome, and every fault is one line and a drop.

#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/connection.hpp"
#include "device_service/text_replies.hpp"
#include "v1_transport/tlv.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

namespace {

constexpr std::string_view kDefaultProtocolFormat = "json";
constexpr std::string_view kMsgpack = "msgpack";

constexpr std::uint16_t kEventIotConnected = 0x0006;
constexpr std::uint16_t kEventIotDisconnected = 0x0007;
constexpr std::uint16_t kEventOtaProgress = 0x000A;

// Tells text from binary by converting and comparing: a conversion that had to replace anything
// differs from the input in length or in some byte. The byte comparison covers a replacement that
// happens to be as long as what it replaced. Empty input counts as valid text and gives an empty
// string, not nullopt.
std::optional<std::string> valid_utf8(std::span<const std::uint8_t> bytes) {
    std::string lossy = core::utf8_lossy(bytes);
    if (lossy.size() != bytes.size() ||
        !std::equal(bytes.begin(), bytes.end(), lossy.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }))
        return std::nullopt;
    return lossy;
}

// Big-endian value of the first four bytes: 00 00 01 02 gives 258. The length is not checked here,
// so a caller must pass at least four bytes.
std::uint32_t counter_of(std::span<const std::uint8_t> frame) {
    return std::uint32_t{frame[0]} << 24 | std::uint32_t{frame[1]} << 16 | std::uint32_t{frame[2]} << 8 | frame[3];
}

/// The kind byte of the characteristics whose frames the device seals.
std::optional<std::uint8_t> unseal_kind(const ble::Uuid& uuid) {
    // The last UUID byte serves as the kind for opening a frame, and start_v1_session seals with
    // the same byte of the Session UUID. Both sides have to keep using the same derivation.
    // Characteristics outside this list give nullopt, and their bytes are routed as they arrived.
    if (uuid == gatt::kSession || uuid == gatt::kCommand || uuid == gatt::kEvent || uuid == gatt::kDiagnostics)
        return uuid.last_byte();
    return std::nullopt;
}

void route_command(DeviceServiceState& s, std::string_view device_id, core::Bytes frame) {
    auto it = s.v1_reply_routes.find(device_id);
    if (it == s.v1_reply_routes.end()) {
        core::log_out("v1", "Command frame from {} with no pending request ({} bytes); discarding.", device_id,
                      frame.size());
        return;
    }
    // The request may receive several reply frames: the route stays until its receiver is gone.
    if (!it->second.send(std::move(frame))) s.v1_reply_routes.erase(it);
}

// Logs every event that decodes, but forwards only the three ids declared above. A frame that
// fails to decode or lacks a usable id ends here with one log line.
void route_event(std::string_view device_id, const core::Bytes& bytes, const std::optional<core::AppHandle>& app) {
    auto frame = v1_transport::decode_frame(bytes);
    if (!frame) {
        core::log_out("v1-event", "{}: decode error: {}", device_id, frame.error().message());
        return;
    }
    const v1_transport::TlvRecord* id_record = frame->first(v1_transport::tag::kEventId);
    // The length check has to come before the two-byte read below. Bytes beyond the second are
    // ignored.
    if (!id_record || id_record->value.size() < 2) {
        core::log_out("v1-event", "{}: missing or short event_id TLV", device_id);
        return;
    }
    // High byte first: 00 0A becomes 0x000A, the OTA progress id.
    const std::uint16_t event_id = static_cast<std::uint16_t>(id_record->value[0] << 8 | id_record->value[1]);
    std::string payload;
    // A missing 0x31 record and one that is not valid UTF-8 both end as an empty payload; the
    // event itself is still delivered.
    if (const auto* p = frame->first(0x31)) payload = valid_utf8(p->value).value_or("");
    core::log_out("v1-event", "{}: event_id=0x{:04X} payload={}", device_id, event_id, core::debug_str(payload));
    // Placed after the log line, so events are still traced when there is no application to emit
    // to.
    if (!app) return;

    core::Value body = core::Value::object();
    const core::events::Event* event = nullptr;
    if (event_id == kEventIotConnected || event_id == kEventIotDisconnected) {
        event = &core::events::kIotEvent;
        body["deviceId"] = device_id;
        body["event"] = event_id == kEventIotConnected ? "connected" : "disconnected";
    } else if (event_id == kEventOtaProgress) {
        event = &core::events::kOtaProgress;
        body["deviceId"] = device_id;
        body["payload"] = payload;
    } else {
        return;
    }
    app->emit(*event, body);
}

void route_session(DeviceServiceState& s, std::string_view device_id, const core::Bytes& bytes) {
    // Two independent uses of one frame: it is handed to a waiting start_v1_session, and then its
    // result is recorded whether or not anybody waited. The waiter gets a copy because the bytes
    // are decoded again below. A successful send leaves the waiter in place; start_v1_session
    // removes it after its wait.
    if (auto it = s.session_start_waiters.find(device_id); it != s.session_start_waiters.end()) {
        if (!it->second.send(bytes)) s.session_start_waiters.erase(it);
    }
    auto frame = v1_transport::decode_frame(bytes);
    if (!frame) return;
    const auto* result = frame->first(v1_transport::tag::kResult);
    // Only a result record of exactly one zero byte marks the session as established. Another
    // value or length leaves the set as it was; nothing is removed here.
    if (result && result->value.size() == 1 && result->value[0] == 0) s.session_ok_devices.emplace(device_id);
}

void route_status(DeviceServiceState& s, std::string_view device_id, const core::Bytes& bytes) {
    // Bytes that are not UTF-8 are replaced rather than refused, so a status always goes on as
    // text. In route_data the same condition selects the binary road instead.
    const std::string text(core::trim_unicode_whitespace(core::utf8_lossy(bytes)));
    core::log_out("notification", "STATUS from {}: {}", device_id, core::debug_str(text));
    handle_status_notification(s, device_id, text);
}

void route_data(DeviceServiceState& s, std::string_view device_id, const core::Bytes& bytes) {
    BleDeviceSnapshot* entry = find_device(s, device_id);
    const std::string format = entry ? entry->protocol_format : std::string(kDefaultProtocolFormat);
    // A MessagePack reply longer than one notification goes on in pieces that
    // may well be valid UTF-8 (the middle of a long string): once a reply's
    // binary bytes are being collected, every piece joins them until the OK.
    const auto collecting = s.msgpack_buffers.find(device_id);
    // A buffer that exists but is empty counts as not collecting, so text is recognised again once
    // the buffer has been emptied.
    const bool in_binary_reply = collecting != s.msgpack_buffers.end() && !collecting->second.empty();
    // The UTF-8 test is skipped while collecting. For example, a first piece starting with 0x81 is
    // not valid UTF-8 and opens the buffer; a second piece "abc" would pass as text, yet is
    // appended to it.
    if (auto text = in_binary_reply ? std::nullopt : valid_utf8(bytes)) {
        core::log_out("notification", "DATA from {}: {}", device_id, core::debug_str(*text));
        handle_data_notification(s, device_id, *text);
        return;
    }
    if (format != kMsgpack) {
        core::log_out("notification", "DATA from {}: binary payload detected — switching protocol_format to msgpack",
                      device_id);
        // Stored in the device entry, so later pieces find msgpack and skip this switch. For a
        // device without an entry there is nowhere to store it, and the format is taken as json
        // again next time.
        if (entry) entry->protocol_format = kMsgpack;
    }
    // The first binary piece creates the buffer; later ones append in order of arrival. This
    // function only adds bytes and does not judge whether the reply is complete.
    auto& buffer = s.msgpack_buffers[std::string(device_id)];
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    core::log_out("notification", "DATA(msgpack) from {}: {} bytes buffered ({} total)", device_id, bytes.size(),
                  buffer.size());
    record_response_payload(s.devices, device_id);
}

}  // namespace

// Opens the frame if needed, then picks one route by characteristic. Returns true only for a frame
// on the v1 command characteristic, even when no request was waiting for it; every other frame, a
// dropped one included, gives false.
bool dispatch_notification(DeviceServiceState& s, std::string_view device_id, const ble::Notification& notification,
                           const ble::Uuid& status, const ble::Uuid& data, const ble::Uuid& v1_command,
                           const ble::Uuid& v1_event, std::optional<core::AppHandle> app) {
    const ble::Uuid& uuid = notification.uuid;
    // A copy, because it is replaced by the opened content below while the notification stays
    // const.
    core::Bytes bytes = notification.value;

    if (auto held = s.channels.find(device_id); held != s.channels.end()) {
        if (auto kind = unseal_kind(uuid)) {
            auto opened = held->second->use([&](secure_channel::V3Channel& ch) { return ch.open(*kind, bytes); });
            // Leaving before the routing keeps bytes that could not be opened away from the
            // handlers, which expect plain frames.
            if (!opened) {
                core::log_out("v1", "{}: dropping unsealable frame on {} ({} bytes)", device_id, uuid.text(),
                              bytes.size());
                return false;
            }
            // Has to run before the move below: the counter and the sealed size are read from the
            // bytes as received.
            core::log_out("v3-frame", "{} idx=0x{:02x} ctr={} sealed={}B -> plain={}B", device_id, *kind,
                          counter_of(bytes), bytes.size(), opened->size());
            bytes = std::move(*opened);
        }
    } else if (!bytes.empty() && bytes[0] != v1_transport::kProtocolVersion) {
        // This branch only logs; the frame still goes on to its route below.
        core::log_out("v1",
                      "{}: frame on {} starts 0x{:02x}, not PROTO_VER — looks SEALED but no channel is held. Auth v3 "
                      "state was lost mid-session.",
                      device_id, uuid.text(), bytes[0]);
    }

    // The command road consumes the bytes by move, which is fine only because it returns at once.
    if (uuid == v1_command) {
        route_command(s, device_id, std::move(bytes));
        return true;
    }
    if (uuid == v1_event) {
        route_event(device_id, bytes, app);
    } else if (uuid == gatt::kSession) {
        route_session(s, device_id, bytes);
    } else if (uuid == gatt::kDeviceMgmt || uuid == gatt::kAuth || uuid == gatt::kSecureChannel) {
        // Replies of exchanges that wait on streams of their own.
    } else if (uuid == status) {
        route_status(s, device_id, bytes);
    } else if (uuid == data) {
        route_data(s, device_id, bytes);
    } else {
        core::log_out("notification", "UNKNOWN characteristic {} from {}", uuid.text(), device_id);
    }
    return false;
}

}  // namespace qorvi::device_service
