/*
 * Sends legacy text commands to a device, either as one plain line or as a staged upload of BEGIN,
 * CHUNK and END lines, and keeps the shared service state in step with them. Each line goes out
 * through write_within. An upload then polls the device's pending record until the notification
 * side has left a verdict there, while a plain line returns after the write with the command
 * marked as pending or already answered. The state is touched only inside with_state, and no
 * lambda passed to it waits. Records are reset before a write, because the answer may arrive
 * before the write call returns.
 */
#include "device_service/text_route.hpp"

#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/persistence.hpp"
#include "device_service/text_replies.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;

namespace {

// Goes through find() and erases by iterator, so a string_view key serves as it is and an absent
// key changes nothing.
template <class Table>
void erase_key(Table& table, std::string_view key) {
    if (auto it = table.find(key); it != table.end()) table.erase(it);
}

// The span borrows the text without copying it. Callers pass a string held in their own coroutine
// frame, which keeps the bytes alive while the write is awaited.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Stores a refreshed entry through the merge, replacing the listed one.
BleDeviceSnapshot& store_entry(DeviceServiceState& s, BleDeviceSnapshot merged) {
    // The device id decides: a listed entry is overwritten in place and keeps its position, an
    // unknown one is appended. Appending may reallocate the vector, so pointers obtained earlier
    // from find_device must not be used after this call, and the returned reference is good only
    // while the lock is held.
    if (auto* listed = find_device(s, merged.device_id)) {
        *listed = std::move(merged);
        return *listed;
    }
    s.devices.push_back(std::move(merged));
    return s.devices.back();
}

// Puts the device into the uploading state before BEGIN is written: old reply buffers go, the
// refreshed entry replaces the listed one with the upload's command as pending, and leftovers of
// the previous reply are wiped so they cannot pass for this upload's answer.
void note_text_upload_started(const DeviceService& service, std::string_view device_id,
                              std::optional<BleDeviceSnapshot> fresh, bool subscribed, const InlineUpload& upload,
                              std::size_t lines, ble::WriteType mode) {
    service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        clear_reply_buffers(s, device_id);
        if (fresh) {
            BleDeviceSnapshot merged = merge_discovered_device(s, std::move(*fresh));
            merged.notifications_subscribed = subscribed;
            merged.pending_command = upload.command;
            merged.buffered_response_kind.reset();
            merged.last_response_command.reset();
            merged.last_response_payload.reset();
            store_entry(s, std::move(merged));
        }
        // The whole record is replaced, which also drops any marker or outcome of an earlier
        // upload. Only the command is filled in here; begin_pending_command adds the marker for
        // each line and leaves the command alone.
        PendingResponse line;
        line.command = upload.command;
        s.pending_responses[std::string(device_id)] = std::move(line);
        s.last_event = fmt::format("Starting {} upload to {} ({} byte(s), {} chunk(s), {} write).", upload.command,
                                   device_id, upload.content.size(), lines, ble::write_type_word(mode));
    });
}

// Records the device's reply to the END line as the last response, then builds the snapshot under
// the same lock, so the returned status already shows the finished upload.
BleServiceStatus note_text_upload_completed(const DeviceService& service, std::string_view device_id,
                                            const InlineUpload& upload, std::string_view reply) {
    return service.with_state([&](DeviceServiceState& s) {
        clear_reply_buffers(s, device_id);
        record_last_response(s, device_id, upload.command, reply);
        s.last_event = fmt::format("{} upload completed for {} ({} byte(s) saved).", upload.command, device_id,
                                   upload.content.size());
        return build_snapshot(s);
    });
}

// Clears the pending command as well as the buffers, otherwise the entry would go on showing a
// command in progress after the upload was given up. An unlisted device still gets its event text.
void note_text_upload_failed(const DeviceService& service, std::string_view device_id, std::string_view text) {
    service.with_state([&](DeviceServiceState& s) {
        clear_reply_buffers(s, device_id);
        if (auto* entry = find_device(s, device_id)) {
            entry->pending_command.reset();
            entry->buffered_response_kind.reset();
        }
        s.last_event = std::string(text);
    });
}

// Must run before the write. It throws away answers left over from earlier traffic, and if it ran
// afterwards it could throw away the real answer to this line.
void note_text_command_sending(const DeviceService& service, std::string_view device_id, std::string_view name,
                               std::size_t length, std::string_view mode) {
    service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        s.last_event = fmt::format("Sending {} to {} ({} byte(s), {} write).", name, device_id, length, mode);
        auto* entry = find_device(s, device_id);
        if (!entry) return;
        // note_text_command_sent takes early data or an early OK as the answer to the command just
        // written, so a leftover from before this write would complete the wrong command.
        if (entry->early_data_payload || entry->early_ok) {
            core::log_out("race", "Dropping stale early_data/early_ok on {} before sending {}", device_id, name);
            entry->early_data_payload.reset();
            entry->early_ok = false;
        }
        // Readers take the last reply of a command's name for the answer to
        // their own line: from here on only a reply to this line may stand
        // there, whether the write then fails, the entry cannot be read
        // afresh, or the device answers ERROR.
        entry->last_response_command.reset();
        entry->last_response_payload.reset();
    });
}

}  // namespace

// Runs after the write and after the device was inspected again, so notifications may already have
// been handled in between. It therefore has to decide whether the command is still pending or was
// answered in the meantime.
BleServiceStatus note_text_command_sent(const DeviceService& service, std::string_view device_id,
                                        std::optional<BleDeviceSnapshot> fresh, bool subscribed, std::string_view name,
                                        std::string_view text, std::string_view mode) {
    const bool chunked = is_chunked_response_command(name);
    const bool expects = expects_data_response(name);
    return service.with_state([&](DeviceServiceState& s) {
        s.transport_ready = true;
        erase_key(s.text_buffers, device_id);
        erase_key(s.msgpack_buffers, device_id);
        // Without a refreshed entry the listed one is left untouched: no command is marked as
        // pending and stashed early data is not consumed. Only the event text and the assembly
        // buffers change.
        if (!fresh) {
            s.last_event = fmt::format(
                "{} command sent ({} byte(s), {} write), but the device session could not be refreshed afterwards.",
                name, text.size(), mode);
            return build_snapshot(s);
        }
        // What the handlers stashed before the command was recorded lives on the listed entry.
        std::optional<std::string> early_data;
        bool early_ok = false;
        // std::exchange moves the stash out and empties it in one step, so the same early answer
        // cannot be consumed twice. This happens before store_entry overwrites the listed entry,
        // which would lose it.
        if (auto* listed = find_device(s, device_id)) {
            early_data = std::exchange(listed->early_data_payload, std::nullopt);
            early_ok = std::exchange(listed->early_ok, false);
        }
        BleDeviceSnapshot entry = merge_discovered_device(s, std::move(*fresh));
        entry.notifications_subscribed = subscribed;
        entry.early_data_payload.reset();
        entry.early_ok = false;
        entry.last_response_command.reset();
        entry.last_response_payload.reset();
        entry.buffered_response_kind.reset();
        // Early data settles any command, even when an early OK is present too. A bare OK settles
        // only a command that expects no data; for one that does, the OK is not yet the answer and
        // the command stays pending. With neither, the command is pending and the notification
        // handlers finish it later.
        if (early_data) {
            entry.pending_command.reset();
            entry.last_response_command = std::string(name);
            entry.last_response_payload = std::string(core::trim_unicode_whitespace(*early_data));
            core::log_out("race", "Consumed early_data_payload for {}", name);
        } else if (early_ok && !expects) {
            entry.pending_command.reset();
            entry.last_response_command = std::string(name);
            core::log_out("race", "Consumed early_ok for {}", name);
        } else {
            entry.pending_command = std::string(name);
        }
        // The prefix with its colon is 20 characters long, so "SET_PROTOCOL_FORMAT:msgpack" leaves
        // "msgpack". The comparison is exact, and any other value, an empty one included, is
        // stored as "json".
        if (name == "SET_PROTOCOL_FORMAT" && text.starts_with("SET_PROTOCOL_FORMAT:"))
            entry.protocol_format = text.substr(20) == "msgpack" ? "msgpack" : "json";
        const BleDeviceSnapshot& stored = store_entry(s, std::move(entry));
        const std::string shown = stored.name ? *stored.name : stored.device_id;
        const std::string_view waiting = chunked   ? "Waiting for chunked data notifications."
                                         : expects ? "Waiting for data notifications."
                                                   : "Waiting for acknowledgement status.";
        s.last_event = fmt::format("{} sent to {} ({} byte(s), {} write). {}", name, shown, text.size(), mode, waiting);
        return build_snapshot(s);
    });
}

// ---- one line and its answer ----

void begin_pending_command(DeviceServiceState& s, std::string_view device_id, const MarkerKind& marker) {
    // operator[] creates the record when the device has none. The command field is not reset, so
    // the name set at the start of an upload survives all of its lines.
    PendingResponse& line = s.pending_responses[std::string(device_id)];
    line.marker = marker;
    line.data.reset();
    line.status.reset();
    // Were the old outcome kept, the next poll would take the verdict on the previous line for the
    // verdict on this one.
    line.outcome.reset();
}

// Reading also clears the outcome, so each verdict is handed out once. Empty means either that the
// device has no record or that no verdict has come yet; the polling loop treats both as "keep
// waiting".
std::optional<LineOutcome> take_pending_outcome(const DeviceService& service, std::string_view device_id) {
    return service.with_state([&](DeviceServiceState& s) -> std::optional<LineOutcome> {
        auto it = s.pending_responses.find(device_id);
        if (it == s.pending_responses.end()) return std::nullopt;
        return std::exchange(it->second.outcome, std::nullopt);
    });
}

// All arguments are taken by value, so they live in the coroutine frame across every suspension.
// Failures come back as LineFailed with a finished message; this function does not send CANCEL
// itself, that is up to the upload.
asio::awaitable<LineOutcome> write_with_timeout(DeviceService service, std::string device_id, std::string display,
                                                ble::PeripheralHandle peripheral, ble::Characteristic command,
                                                MarkerKind marker, std::string line, std::string progress,
                                                ble::WriteType type) {
    service.with_state([&](DeviceServiceState& s) {
        // The record is reset before the write starts. A device that answers while the write is
        // still being awaited then leaves its verdict in a fresh record, where a later reset would
        // erase it.
        begin_pending_command(s, device_id, marker);
        s.last_event = progress;
    });
    // The label is the text before the first colon plus the marker, so "SET_SHOW:CHUNK:3:..." is
    // reported as "SET_SHOW chunk 3" and no content gets into the error messages.
    const std::string label =
        fmt::format("{} {}", std::string_view(line).substr(0, line.find(':')), marker_kind_label(marker));
    const std::string_view mode = ble::write_type_word(type);
    auto written = co_await write_within(*peripheral, command, bytes_of(line), type);
    if (written.kind == BoundedWrite::Kind::Failed) {
        co_return LineFailed{fmt::format("Unable to send {} command ({} byte(s), {} write): {}", label, line.size(),
                                         mode, written.error)};
    }
    if (written.kind == BoundedWrite::Kind::TimedOut) {
        co_return LineFailed{fmt::format(
            "{} write timed out after {} second(s) before the BLE stack accepted it ({} byte(s), {} write).", label,
            kWriteLimit.count(), line.size(), mode)};
    }
    // The time for the answer starts once the write is done, so a slow write does not shorten it.
    // One line can thus take up to the write limit plus the 10 seconds of kLineAnswerLimit.
    const auto deadline = core::Clock::now() + kLineAnswerLimit;
    for (;;) {
        // The outcome is checked before the clock, so a verdict that arrived during the last sleep
        // still counts although the deadline has passed. The lock is held only for the check and
        // not while sleeping, which lets the notification handlers in.
        if (auto outcome = take_pending_outcome(service, device_id)) co_return std::move(*outcome);
        if (core::Clock::now() >= deadline) break;
        co_await core::sleep_for(kLinePoll);
    }
    std::string message = fmt::format("Timed out waiting for SET_SHOW {} acknowledgement from {} after {} second(s).",
                                      marker_kind_label(marker), display, kLineAnswerLimit.count());
    service.with_state([&](DeviceServiceState& s) { s.last_event = message; });
    co_return LineFailed{std::move(message)};
}

// ---- the staged text upload ----

std::string text_upload_begin_line(const InlineUpload& upload) {
    // The length is the byte count of the content, not its number of characters, and covers the
    // content alone without the chunk prefixes.
    return fmt::format("{}:BEGIN:{}:{}", upload.command, upload.path, upload.content.size());
}

// Empty content gives no lines at all, and the upload then consists of BEGIN and END only. The
// index in each line starts at 0 and has no gaps.
core::Outcome<std::vector<std::string>> split_set_show_chunks(const InlineUpload& upload, bool without_response) {
    // The budget covers prefix and content together. "SET_SHOW:CHUNK:0:" takes 17 bytes, which
    // leaves 492 of 509 for content; from index 10 on the prefix has 18 bytes and 491 remain. So
    // 1000 ASCII bytes without response become chunks of 492, 492 and 16 bytes.
    const std::size_t budget = without_response ? 509 : 512;
    const std::string_view content = upload.content;
    std::vector<std::string> lines;
    std::size_t p = 0;
    for (std::size_t i = 0; p < content.size(); ++i) {
        std::string prefix = fmt::format("{}:CHUNK:{}:", upload.command, i);
        // Checked before the subtraction below: the sizes are unsigned, so a prefix longer than
        // the budget would wrap around to a huge chunk size.
        if (prefix.size() > budget) {
            return fail(fmt::format("{} chunk prefix for index {} exceeds the {} BLE payload budget.", upload.command,
                                    i, without_response ? "without-response" : "with-response"));
        }
        if (prefix.size() == budget) return fail("SET_SHOW chunk budget is zero bytes.");
        std::size_t e = p + std::min(budget - prefix.size(), content.size() - p);
        // A continuation byte at the cut means that a character would be split, so the cut moves
        // back to that character's first byte. If a two-byte character starts at offset 491 of a
        // 492-byte room, the chunk ends after 491 bytes. The end of the content needs no such
        // check.
        while (e < content.size() && (static_cast<unsigned char>(content[e]) & 0xC0) == 0x80) {
            --e;
            // No whole character fits into the room left. An empty chunk would leave p where it is
            // and the loop would never advance, so the split fails instead.
            if (e == p) return fail("Unable to split SET_SHOW payload on a UTF-8 boundary.");
        }
        prefix.append(content.substr(p, e - p));
        lines.push_back(std::move(prefix));
        p = e;
    }
    return lines;
}

// Drives an upload from start to end: split, lock, inspect, then BEGIN, the chunks and END, each
// sent only after the line before it was accepted. The first failure leads to one CANCEL line and
// a failed result.
QORVI_FRAME_DELETE_WARNING_OFF
Task<BleServiceStatus> send_staged_text_upload(DeviceService service, std::string device_id, InlineUpload upload,
                                               ble::PeripheralHandle peripheral, ble::Characteristic command,
                                               bool subscribed) {
    const ble::WriteType mode = legacy_write_mode(command);
    // Splitting comes first, so content that cannot be split is refused before the lock is taken
    // or anything is written.
    auto chunks = split_set_show_chunks(upload, mode == ble::WriteType::WithoutResponse);
    if (!chunks) co_return fail(std::move(chunks.error()));
    // The device keeps one pending line and one file in the making: a second
    // upload waits until this one has ended, as a v1 upload does.
    auto lock = service.v1_send_lock(device_id);
    // `held` lives until the coroutine ends, so the lock also covers the CANCEL line after a
    // failure.
    auto held = co_await lock->lock();
    auto fresh = co_await inspect_peripheral(*peripheral);
    if (!fresh) co_return fail(std::move(fresh.error()));
    const std::size_t lines = chunks->size();
    note_text_upload_started(service, device_id, std::move(*fresh), subscribed, upload, lines, mode);

    auto write = [&](MarkerKind marker, std::string line, std::string progress) {
        return write_with_timeout(service, device_id, device_id, peripheral, command, marker, std::move(line),
                                  std::move(progress), mode);
    };
    const std::string& name = upload.command;
    LineOutcome outcome = co_await write(MarkerKind{MarkerKind::Kind::Begin}, text_upload_begin_line(upload),
                                         fmt::format("Starting {} upload to {} ({} byte(s), {} chunk(s)).", name,
                                                     device_id, upload.content.size(), lines));
    // The loop ends at the first line that was not accepted. Marker and CHUNK line count from 0,
    // the progress text from 1, so index 0 of 3 shows as "chunk 1/3". Each line is moved out, as
    // it is sent only once.
    for (std::size_t i = 0; i < lines && std::holds_alternative<LineAccepted>(outcome); ++i) {
        outcome = co_await write(MarkerKind{MarkerKind::Kind::Chunk, i}, std::move((*chunks)[i]),
                                 fmt::format("Uploading {} to {}: chunk {}/{}.", name, device_id, i + 1, lines));
    }
    if (std::holds_alternative<LineAccepted>(outcome)) {
        outcome = co_await write(MarkerKind{MarkerKind::Kind::End}, fmt::format("{}:END", name),
                                 fmt::format("Finalizing {} upload to {}.", name, device_id));
    }
    // Reached by a failure of any line, END included. The original message is copied first and
    // stays the main error; a CANCEL that fails as well only adds its own message as a note.
    if (auto* failed = std::get_if<LineFailed>(&outcome)) {
        std::string text = failed->message;
        LineOutcome cancelled = co_await write(MarkerKind{MarkerKind::Kind::Cancel}, fmt::format("{}:CANCEL", name),
                                               fmt::format("Cancelling failed {} upload to {}.", name, device_id));
        if (auto* cleanup = std::get_if<LineFailed>(&cancelled))
            text = fmt::format("{} Cleanup note: {}", text, cleanup->message);
        note_text_upload_failed(service, device_id, text);
        co_return fail(std::move(text));
    }
    // The text saved is the device's answer to END, since `outcome` was overwritten by every line
    // before it.
    co_return note_text_upload_completed(service, device_id, upload, std::get<LineAccepted>(outcome).text);
}
QORVI_FRAME_DELETE_WARNING_ON

// ---- one plain text line ----

std::string text_preview(std::string_view name, std::string_view text) {
    // Tested before the length, so not even a short text of these commands reaches the log. The
    // match is by exact name: a new command that carries a secret has to be added here.
    if (name == "SET_WIFI" || name == "CHANGE_PIN") return std::string(core::kRedacted);
    if (text.size() <= kPreviewBytes) return std::string(text);
    return fmt::format("{}…", core::utf8_prefix(text, kPreviewBytes));
}

// Does not wait for the device's answer: it returns once the line is written and recorded, and the
// notification handlers complete the pending command afterwards.
QORVI_FRAME_DELETE_WARNING_OFF
Task<BleServiceStatus> send_plain_text(DeviceService service, std::string device_id, std::string name, std::string text,
                                       ble::PeripheralHandle peripheral, ble::Characteristic command, bool subscribed) {
    const ble::WriteType type = legacy_write_mode(command);
    const std::string_view mode = ble::write_type_word(type);
    core::log_out("ble-send", "→ {} to {} ({} bytes, {}) | {}", name, device_id, text.size(), mode,
                  text_preview(name, text));
    note_text_command_sending(service, device_id, name, text.size(), mode);

    auto written = co_await write_within(*peripheral, command, bytes_of(text), type);
    if (written.kind != BoundedWrite::Kind::Written) {
        std::string failure =
            written.kind == BoundedWrite::Kind::Failed
                ? fmt::format("Unable to send {} command ({} byte(s), {} write): {}", name, text.size(), mode,
                              written.error)
                : fmt::format(
                      "{} write timed out after {} second(s) before the BLE stack accepted it ({} byte(s), {} "
                      "write).",
                      name, kWriteLimit.count(), text.size(), mode);
        note_send_failed(service, failure);
        co_return fail(std::move(failure));
    }
    // The line has already been written here. A failure to inspect the device is returned as an
    // error, but it does not mean that the command was not sent.
    auto fresh = co_await inspect_peripheral(*peripheral);
    if (!fresh) co_return fail(std::move(fresh.error()));
    co_return note_text_command_sent(service, device_id, std::move(*fresh), subscribed, name, text, mode);
}
QORVI_FRAME_DELETE_WARNING_ON

}  // namespace qorvi::device_service
