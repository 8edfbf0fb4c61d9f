// How a legacy text command is answered: status lines ("OK", "ERROR", or any
// other text) and reply text, possibly in several chunks, or MessagePack
// bytes that the dispatcher buffers. These handlers complete the pending
// command into the device's entry, settle the line of a text upload in
// flight, and keep what comes before its command was recorded.

#include "device_service/text_replies.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qorvi::device_service {

namespace {

// Commands whose reply text may span several notifications. It is collected in text_buffers until
// an end marker, a complete JSON object or an OK status finishes it.
constexpr std::array<std::string_view, 9> kChunked = {"GET_SHOW",        "GET_SYSTEM",      "LIST_FILES",
                                                      "GET_TRIGGER",     "GET_WARNINGS",    "GET_CONTROLLER",
                                                      "GET_DIAGNOSTICS", "LORA_GET_SYSTEM", "LORA_GET_CONTROLLER"};
// Commands for which an OK status alone is no answer: the command stays pending until its data
// arrives. Moving a name out of this table makes a bare OK complete it.
constexpr std::array<std::string_view, 19> kDataReplies = {
    "GET_WIFI",           "SET_WIFI",        "GET_MD5S",
    "GET_TIME",           "SET_TIME",        "SCAN_WIFI",
    "PROG_LIST",          "OTA_BEGIN",       "GET_VOLUME",
    "GET_STORAGE",        "PROG_STATUS",     "CLOUD_STATUS",
    "GET_I2S_GAIN",       "DOWNLOAD_FILE",   "GET_IOT_STATUS",
    "GET_WIFI_STATUS",    "GET_AUDIO_STATE", "GET_OUTPUT_AMPERAGE",
    "GET_OUTPUT_SETTINGS"};

std::string_view trim(std::string_view text) { return core::trim_unicode_whitespace(text); }

template <class Table>
void erase_key(Table& table, std::string_view key) {
    // The lookup takes a string_view without building a string; erasing directly by such a key
    // needs C++23. A missing key is simply ignored.
    if (auto it = table.find(key); it != table.end()) table.erase(it);
}

std::string label_of(const BleDeviceSnapshot& entry) { return entry.name ? *entry.name : entry.device_id; }

bool is_upload_command(const std::optional<std::string>& pending) {
    return pending && (*pending == "SET_SHOW" || *pending == "SAVE_FILE");
}

void drop_buffers(DeviceServiceState& s, std::string_view device_id) {
    erase_key(s.text_buffers, device_id);
    erase_key(s.msgpack_buffers, device_id);
}

/// Clears the pending command and records its reply.
void complete(DeviceServiceState& s, BleDeviceSnapshot& entry, std::string payload, std::string message) {
    // The name has to be copied before the reset on the next line, or the reply would be recorded
    // without its command.
    entry.last_response_command = entry.pending_command;
    entry.pending_command.reset();
    entry.buffered_response_kind.reset();
    entry.last_response_payload = std::move(payload);
    s.last_event = std::move(message);
}

/// Name and step label of the upload line in flight.
std::pair<std::string, std::string> upload_line(const PendingResponse& p) {
    // Falls back to fixed words where the record is incomplete: no command and no marker reads
    // "SET_SHOW" and "upload", while a chunk marker numbered 3 gives "chunk 3".
    return {p.command.empty() ? std::string("SET_SHOW") : p.command,
            p.marker ? marker_kind_label(*p.marker) : std::string("upload")};
}

/// Whole buffer, trimmed: a JSON object written out completely.
bool forms_json_object(std::string_view buffer) {
    const std::string_view t = trim(buffer);
    // The brace checks spare most partial buffers a parse, but the parse decides: {"a":{"b":1}
    // starts and ends with braces and is still incomplete. A reply that is a JSON array never
    // passes and needs an end marker or an OK status.
    return !t.empty() && t.front() == '{' && t.back() == '}' && core::parse_json(t).has_value();
}

// Ends a chunked reply from the data side. The buffer leaves the table before the command
// completes, so the next reply starts empty; with no buffer at all the command completes with an
// empty payload. The byte count is taken after trimming.
void finish_chunked(DeviceServiceState& s, BleDeviceSnapshot& entry, std::string_view device_id) {
    std::string buffer;
    if (auto it = s.text_buffers.find(device_id); it != s.text_buffers.end()) {
        buffer = std::move(it->second);
        s.text_buffers.erase(it);
    }
    std::string payload(trim(buffer));
    const std::string pending = entry.pending_command.value_or("");
    std::string message =
        payload.empty()
            ? fmt::format("Completed {} response from {} with an empty payload.", pending, label_of(entry))
            : fmt::format("Completed {} response from {} ({} byte(s)).", pending, label_of(entry), payload.size());
    complete(s, entry, std::move(payload), std::move(message));
}

}  // namespace

std::string marker_kind_label(const MarkerKind& marker) {
    switch (marker.kind) {
        case MarkerKind::Kind::Begin:
            return "begin";
        case MarkerKind::Kind::Chunk:
            return fmt::format("chunk {}", marker.chunk);
        case MarkerKind::Kind::End:
            return "end";
        case MarkerKind::Kind::Cancel:
            return "cancel";
    }
    return "upload";
}

bool is_chunked_response_command(std::string_view name) { return std::ranges::find(kChunked, name) != kChunked.end(); }

// Covers both tables, so the status handler can ask one question first and separate chunked from
// single replies afterwards.
bool expects_data_response(std::string_view name) {
    return is_chunked_response_command(name) || std::ranges::find(kDataReplies, name) != kDataReplies.end();
}

// Sorts a status line by what is pending: an upload line with a record first, then ERROR, then OK
// without expected data, then OK for a data command, and last any other text. The order matters,
// since the upload branch must see OK and ERROR before the general branches clear the pending
// command. `entry` points into s.devices, so the list must not grow or shrink while this runs.
void handle_status_notification(DeviceServiceState& s, std::string_view device_id, std::string_view text) {
    BleDeviceSnapshot* entry = find_device(s, device_id);
    if (!entry) {
        s.last_event = fmt::format("Received status update from unknown device {}: {}", device_id, text);
        return;
    }
    const std::string label = label_of(*entry);
    // A copy, because the branches below reset the entry's field and still need the name for their
    // messages.
    const std::optional<std::string> pending = entry->pending_command;
    const bool expects = pending && expects_data_response(*pending);

    if (is_upload_command(pending) && (text == "OK" || text == "ERROR")) {
        // Without a record of the line in flight, an upload command falls through and is treated
        // like any other command.
        if (auto it = s.pending_responses.find(device_id); it != s.pending_responses.end()) {
            PendingResponse& line = it->second;
            line.status = std::string(text);
            const auto [name, step] = upload_line(line);
            // Status and data of an upload line may come in either order, and whichever arrives
            // second sets the outcome. Here the data came first; otherwise only the status is kept
            // and handle_data_notification settles the line. The pending command stays set in both
            // cases.
            if (line.data) {
                entry->last_response_command = name;
                entry->last_response_payload = *line.data;
                if (text == "OK") {
                    line.outcome = LineAccepted{*line.data};
                    s.last_event = fmt::format("{} acknowledged {} {}.", label, name, step);
                } else {
                    std::string message =
                        fmt::format("{} reported an error while handling {} {}: {}", label, name, step, *line.data);
                    line.outcome = LineFailed{message};
                    s.last_event = std::move(message);
                }
            } else if (text == "OK") {
                s.last_event =
                    fmt::format("{} acknowledged {} {}; waiting for upload progress data.", label, name, step);
            } else {
                s.last_event = fmt::format("{} reported ERROR while handling {} {}; waiting for upload error details.",
                                           label, name, step);
            }
            return;
        }
    }

    // An error ends the command whatever reply it expected. Partly collected data is dropped so
    // that it cannot run into the next reply, and the last recorded response stays as it was.
    if (text == "ERROR") {
        entry->pending_command.reset();
        entry->buffered_response_kind.reset();
        drop_buffers(s, device_id);
        s.last_event = pending ? fmt::format("{} reported an error while handling {}.", label, *pending)
                               : fmt::format("{} reported ERROR.", label);
        return;
    }
    if (text == "OK" && !expects) {
        entry->pending_command.reset();
        entry->buffered_response_kind.reset();
        drop_buffers(s, device_id);
        if (pending) {
            s.last_event = fmt::format("{} acknowledged {}.", label, *pending);
        } else {
            // The OK overtook the recording of its command, so it is kept as a flag on the entry
            // instead of being lost.
            entry->early_ok = true;
            s.last_event = fmt::format("[race] Early OK from {} stashed — pending_command not yet set.", label);
            core::log_out("race", "Early OK from {} stashed", label);
        }
        return;
    }
    if (text == "OK") {
        // Reading *pending is valid here: an OK with nothing pending has already returned in the
        // branch above.
        const bool chunked = is_chunked_response_command(*pending);
        // Binary bytes are looked for before text. They leave the table before decoding, so a
        // failed decode leaves nothing behind; it is logged and the command still completes, with
        // an empty payload.
        if (auto it = s.msgpack_buffers.find(device_id); it != s.msgpack_buffers.end()) {
            core::Bytes bytes = std::move(it->second);
            s.msgpack_buffers.erase(it);
            std::string payload;
            if (auto decoded = decode_msgpack_payload(bytes)) {
                payload = std::move(*decoded);
            } else {
                core::log_out("msgpack", "decode error for {} from {}: {}", *pending, label, decoded.error());
            }
            std::string message =
                chunked ? fmt::format("Completed {} response from {} ({} byte(s), finalized on OK status).", *pending,
                                      label, payload.size())
                        : fmt::format("Completed {} response from {} ({} byte(s), msgpack).", *pending, label,
                                      payload.size());
            complete(s, *entry, std::move(payload), std::move(message));
            return;
        }
        if (chunked) {
            // The OK stands in for an end marker. Chunks " abc" and "def\n" followed by OK give
            // the payload "abcdef", 6 bytes.
            if (auto it = s.text_buffers.find(device_id); it != s.text_buffers.end()) {
                std::string payload(trim(it->second));
                s.text_buffers.erase(it);
                std::string message = fmt::format("Completed {} response from {} ({} byte(s), finalized on OK status).",
                                                  *pending, label, payload.size());
                complete(s, *entry, std::move(payload), std::move(message));
                return;
            }
            drop_buffers(s, device_id);
            core::log_out("ble", "{} OK with no buffered data from {} — finalising as empty response.", *pending,
                          label);
            // Completing with an empty payload keeps the command from staying pending for data
            // after the device has already said OK.
            complete(s, *entry, std::string(),
                     fmt::format("{} OK with no data from {} — treated as empty response.", *pending, label));
            return;
        }
        // A single-reply command stays pending here; its data notification completes it.
        s.last_event = fmt::format("{} acknowledged {}; waiting for data notifications.", label, *pending);
        return;
    }
    // The comparisons above are exact, so "OK" with a trailing space also ends up here and changes
    // nothing but the event text.
    s.last_event = fmt::format("{} status update: {}", label, text);
}

// Routes reply text by the pending command: stashed when there is none, to the upload line when
// one is recorded, into the buffer for chunked commands, and otherwise taken as a whole reply in
// one notification. That last path also serves commands found in neither table.
void handle_data_notification(DeviceServiceState& s, std::string_view device_id, std::string_view text) {
    BleDeviceSnapshot* entry = find_device(s, device_id);
    if (!entry) {
        s.last_event = fmt::format("Received data from unknown device {}.", device_id);
        return;
    }
    const std::string label = label_of(*entry);
    if (!entry->pending_command) {
        // Kept untrimmed, and a second early notification replaces the first.
        entry->early_data_payload = std::string(text);
        s.last_event = fmt::format("[race] Early data from {} stashed — pending_command not yet set.", label);
        core::log_out("race", "Early data from {} stashed ({} bytes)", label, text.size());
        return;
    }
    const std::string pending = *entry->pending_command;
    const std::string_view trimmed = trim(text);

    if (is_upload_command(pending)) {
        if (auto it = s.pending_responses.find(device_id); it != s.pending_responses.end()) {
            PendingResponse& line = it->second;
            line.data = std::string(trimmed);
            const auto [name, step] = upload_line(line);
            entry->last_response_command = name;
            entry->last_response_payload = std::string(trimmed);
            // The counterpart of the status handler: with no status yet the data waits in the
            // record, and with one the line is settled now. Any stored status other than "OK"
            // counts as a failure, with this text as its detail.
            if (!line.status) {
                s.last_event =
                    fmt::format("Received {} {} progress from {} ({} byte(s)); waiting for status acknowledgement.",
                                name, step, label, trimmed.size());
            } else if (*line.status == "OK") {
                line.outcome = LineAccepted{std::string(trimmed)};
                s.last_event = fmt::format("{} acknowledged {} {}.", label, name, step);
            } else {
                std::string message =
                    fmt::format("{} reported an error while handling {} {}: {}", label, name, step, trimmed);
                line.outcome = LineFailed{message};
                s.last_event = std::move(message);
            }
            return;
        }
    }

    if (is_chunked_response_command(pending)) {
        // Checked before anything is appended, so that a stray OK does not end up inside the
        // collected reply.
        if (trimmed == "OK") {
            s.last_event =
                fmt::format("Ignoring inline OK data notification from {} while waiting for {}.", label, pending);
            return;
        }
        entry->buffered_response_kind = pending;
        // An end marker counts only as a notification of its own, and one holding nothing but
        // whitespace ends the reply too. The marker itself is not added to the payload.
        if (trimmed.empty() || trimmed == "EOF" || trimmed == "END") {
            finish_chunked(s, *entry, device_id);
            return;
        }
        std::string& buffer = s.text_buffers[std::string(device_id)];
        // The raw text is appended, not the trimmed one, because a chunk may break next to a space
        // that belongs to the content. Trimming waits until the whole reply is there.
        buffer += text;
        // The whole buffer is tested after each chunk, so a JSON object needs no end marker: {"a":
        // followed by 1} completes on the second chunk with 7 bytes.
        if (forms_json_object(buffer)) {
            finish_chunked(s, *entry, device_id);
            return;
        }
        s.last_event = fmt::format("Received {} data chunk from {} ({} byte(s)).", pending, label, text.size());
        return;
    }

    const std::string payload(trimmed);
    auto parsed = core::parse_json(payload);
    // Text that is not JSON, or has no string "status", counts as the final reply.
    // {"status":"progress"} is an interim report: it is recorded as the latest response, but the
    // command stays pending for more.
    const bool progress = parsed && parsed->is_object() && parsed->contains("status") &&
                          (*parsed)["status"].is_string() &&
                          ((*parsed)["status"] == "progress" || (*parsed)["status"] == "downloading");
    entry->last_response_command = pending;
    entry->last_response_payload = payload;
    if (progress) {
        s.last_event = fmt::format("{} progress from {}: {}.", pending, label, payload);
    } else {
        // Only a final reply clears the command; `pending` is a copy, so the messages below can
        // still name it.
        entry->pending_command.reset();
        entry->buffered_response_kind.reset();
        drop_buffers(s, device_id);
        s.last_event = fmt::format("Completed {} response from {} ({} byte(s)).", pending, label, payload.size());
    }
    core::log_out("data", "{} from {} — last_response_payload={}", pending, label, core::debug_str(payload));
}

void record_response_payload(std::vector<BleDeviceSnapshot>& devices, std::string_view device_id) {
    auto it = std::ranges::find_if(devices, [&](const BleDeviceSnapshot& d) { return d.device_id == device_id; });
    if (it == devices.end()) return;
    if (it->pending_command) {
        // Notes on the entry that a reply is being buffered for the pending command. With none
        // pending, a fixed marker takes the place of early text, since the reply is not text. An
        // unknown id is ignored, and the bytes themselves are not touched here.
        it->buffered_response_kind = it->pending_command;
    } else {
        it->early_data_payload = "__msgpack__";
    }
}

}  // namespace qorvi::device_service
