#pragma once
// The legacy text routes of the send path: one plain text line on the
// legacy command characteristic, and the staged text upload of a show as
// BEGIN, CHUNK… and END lines, each written with a bounded write and then
// settled by the device's status and data notifications.

#include "device_service/text_command.hpp"

#include <string>
#include <vector>

namespace qorvi::device_service {

inline constexpr std::chrono::seconds kLineAnswerLimit{10};
inline constexpr std::chrono::milliseconds kLinePoll{25};
/// The most bytes of a text shown in the send line of the log.
inline constexpr std::size_t kPreviewBytes = 140;

/// Resets the device's line record for the line `marker` (made when absent);
/// the caller holds the lock.
void begin_pending_command(DeviceServiceState& state, std::string_view device_id, const MarkerKind& marker);
/// Takes the verdict on the line in flight out of the device's record.
std::optional<LineOutcome> take_pending_outcome(const DeviceService& service, std::string_view device_id);

/// Writes one upload line and waits for the device's verdict on it.
asio::awaitable<LineOutcome> write_with_timeout(DeviceService service, std::string device_id, std::string display,
                                                ble::PeripheralHandle peripheral, ble::Characteristic command,
                                                MarkerKind marker, std::string line, std::string progress,
                                                ble::WriteType type);

/// "{command}:BEGIN:{path}:{length}".
std::string text_upload_begin_line(const InlineUpload& upload);
/// The CHUNK lines of an upload, each within the budget of the write mode
/// and cut on character boundaries.
core::Outcome<std::vector<std::string>> split_set_show_chunks(const InlineUpload& upload, bool without_response);

Task<BleServiceStatus> send_staged_text_upload(DeviceService service, std::string device_id, InlineUpload upload,
                                               ble::PeripheralHandle peripheral, ble::Characteristic command,
                                               bool subscribed);
/// One plain text write of the trimmed command text.
Task<BleServiceStatus> send_plain_text(DeviceService service, std::string device_id, std::string name, std::string text,
                                       ble::PeripheralHandle peripheral, ble::Characteristic command, bool subscribed);

/// The bookkeeping after a plain text line was written: the refreshed entry
/// stored, and an answer that came before the command was recorded taken over.
BleServiceStatus note_text_command_sent(const DeviceService& service, std::string_view device_id,
                                        std::optional<BleDeviceSnapshot> fresh, bool subscribed, std::string_view name,
                                        std::string_view text, std::string_view mode);

/// The log preview of a text: whole up to 140 bytes, else cut on a
/// character boundary with "…"; "<redacted>" for the texts that carry a
/// password or a PIN.
std::string text_preview(std::string_view name, std::string_view text);

}  // namespace qorvi::device_service
