#pragma once
// Device commands given as text, over Bluetooth:
//
//   send_text_command      finds the device, brings its session up and picks
//                          the route: a staged v1 upload, one DMX frame, a v1
//                          request, or the legacy text routes
//   send_v1_request        one v1 request under the device's send lock, its
//                          reply gathered by v1_reply_task
//   send_v1_frame_with_ack one prepared v1 frame and its acknowledgement
//   send_staged_v1_upload  BEGIN, CHUNK…, END (CANCEL after a failure)
//   send_ble_command_quick one short write for momentary controls
//
// and the seven device commands the interface calls. Every bookkeeping step
// is one short hold of the state lock that never waits.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/connection.hpp"
#include "device_service/registry.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::device_service {

// ---- limits ----
/// How long a request or a staged frame waits for the device's answer, from
/// the end of its write.
inline constexpr std::chrono::seconds kV1ReplyLimit{15};
/// How long a bounded characteristic write may take.
inline constexpr std::chrono::seconds kWriteLimit{5};
/// The library text of a bounded write that did not finish in time.
inline constexpr std::string_view kWriteTimedOut = "write timed out after 5 s";
/// v1 staged uploads carry this much content per CHUNK frame.
inline constexpr std::size_t kV1ChunkSize = 200;

// ---- the write helper on the clock ----

struct BoundedWrite {
    enum class Kind { Written, Failed, TimedOut };
    Kind kind = Kind::Written;
    /// Failed: the library's text.
    std::string error;
    /// The library's text, or kWriteTimedOut for a write that did not finish.
    std::string text() const { return kind == Kind::TimedOut ? std::string(kWriteTimedOut) : error; }
};

/// Writes `bytes` and waits at most `limit` for the write to finish; a write
/// still running then is cancelled.
asio::awaitable<BoundedWrite> write_within(ble::Peripheral& peripheral, const ble::Characteristic& characteristic,
                                           std::span<const std::uint8_t> bytes, ble::WriteType type,
                                           core::Clock::duration limit = kWriteLimit);

/// The write mode of the legacy command characteristic: without response
/// only when it offers that and not write with response.
ble::WriteType legacy_write_mode(const ble::Characteristic& command);

// ---- sealing ----

/// The frame sealed with the device's channel (kind 4, Command), or the frame
/// itself when there is no channel; the error is the channel's text.
core::Outcome<core::Bytes> seal_command_frame(const ChannelHandle& channel, std::span<const std::uint8_t> frame);

// ---- staged uploads ----

/// A file carried inline by a command text.
struct InlineUpload {
    std::string command;
    /// Starts with '/'.
    std::string path;
    std::string content;

    bool operator==(const InlineUpload&) const = default;
};

/// The v1 opcodes of one upload: begin, chunk, end, cancel.
struct StagedUploadOpcodes {
    std::uint8_t begin = 0, chunk = 0, end = 0, cancel = 0;
    bool operator==(const StagedUploadOpcodes&) const = default;
};

/// SET_SHOW, SAVE_FILE, PROG_UPLOAD and OTA (exact names); nothing otherwise.
std::optional<StagedUploadOpcodes> staged_upload_opcodes(std::string_view name);
/// The upload a text carries for the command `name`: "NAME:{…}" or
/// "NAME:path:{…}" (the text's prefix compared byte for byte); nothing for
/// the marker lines of a hand-made upload and for anything else.
std::optional<InlineUpload> parse_inline_upload(std::string_view name, std::string_view text);
/// Trimmed, with a leading '/' added when it has none.
std::string normalize_upload_path(std::string_view path);
/// The compact JSON of the BEGIN frame: path and storage "SPIFFS" for SAVE_FILE,
/// the file name for the others.
std::string v1_begin_payload(const InlineUpload& upload);

Task<BleServiceStatus> send_staged_v1_upload(DeviceService service, std::string device_id, InlineUpload upload,
                                             StagedUploadOpcodes opcodes, ble::PeripheralHandle peripheral,
                                             ble::Characteristic command);

// ---- v1 exchanges ----

/// Whether a request body of this opcode carries a secret (CHANGE_PIN,
/// SET_WIFI, SET_LAN_KEY, SET_HARDWARE_TOKEN): logs show core::kRedacted in
/// its place.
bool has_redacted_body(std::uint8_t opcode);

/// One v1 request for a command text, under the device's send lock; answers
/// the snapshot once the device's reply is recorded.
Task<BleServiceStatus> send_v1_request(DeviceService service, std::string device_id, std::string name, std::string text,
                                       ble::PeripheralHandle peripheral, ble::Characteristic command,
                                       std::uint8_t opcode);

/// One prepared frame of a staged upload and the device's acknowledgement of
/// it; answers the acknowledgement's payload text. Takes no lock.
Task<std::string> send_v1_frame_with_ack(DeviceService service, std::string device_id, ble::PeripheralHandle peripheral,
                                         ble::Characteristic command, core::Bytes frame, std::string name,
                                         std::string step, std::uint8_t opcode);

// ---- the send path ----

/// One device command text to one device; answers the snapshot.
Task<BleServiceStatus> send_text_command(DeviceService service, std::string device_id, std::string text);

/// The command names that exist only as v1 opcodes, and their text when the
/// device has no v1 route.
std::optional<std::string> v1_only_refusal(std::string_view name, std::string_view device_id);

// ---- bookkeeping ----

BleServiceStatus note_send_without_adapter(const DeviceService& service);
void note_send_device_missing(const DeviceService& service, std::string_view device_id);
/// transportReady true, lastEvent the failure.
void note_send_failed(const DeviceService& service, std::string_view text);
/// Enters the request's reply route and marks the command pending.
void note_v1_request_sending(const DeviceService& service, std::string_view device_id, FrameSender route,
                             std::uint8_t opcode, std::string_view name, std::size_t frame_len);
void register_v1_reply_route(const DeviceService& service, std::string_view device_id, FrameSender route);
void remove_v1_reply_route(const DeviceService& service, std::string_view device_id);
void note_v1_request_failed(const DeviceService& service, std::string_view device_id, std::string_view text);
BleServiceStatus note_v1_request_completed(const DeviceService& service, std::string_view device_id,
                                           std::string_view name, std::string_view payload,
                                           const std::optional<std::string>& new_name);
void note_v1_upload_started(const DeviceService& service, std::string_view device_id, const InlineUpload& upload,
                            std::size_t chunks);
BleServiceStatus note_v1_upload_completed(const DeviceService& service, std::string_view device_id,
                                          const InlineUpload& upload, std::string_view payload);
void note_v1_upload_failed(const DeviceService& service, std::string_view device_id, std::string_view text);

/// Takes the device's reply route out of the state (the caller lets it go
/// after the lock, which closes its queue); the caller holds the lock.
FrameSender take_v1_reply_route(DeviceServiceState& state, std::string_view device_id);
/// Drops the device's reply text, binary reply bytes and upload line record;
/// the caller holds the lock.
void clear_reply_buffers(DeviceServiceState& state, std::string_view device_id);
/// A finished v1 reply into the device's entry; the caller holds the lock.
void record_last_response(DeviceServiceState& state, std::string_view device_id, std::string_view name,
                          std::string_view payload);

// ---- the commands ----

Task<core::Value> send_ble_command(std::string device_id, std::string command_text,
                                   std::shared_ptr<DeviceService> service);
Task<core::Value> send_ble_command_quick(std::string device_id, std::string command_text,
                                         std::shared_ptr<DeviceService> service);
Task<core::Value> read_ble_system(std::string device_id, std::shared_ptr<DeviceService> service);
Task<core::Value> ble_ota_begin_url(std::string device_id, std::string url, std::string variant, std::string sha256,
                                    std::uint64_t size, std::shared_ptr<DeviceService> service);
Task<core::Value> ble_iot_start_provisioning(std::string device_id, std::shared_ptr<DeviceService> service);
Task<core::Value> ble_set_hardware_token(std::string device_id, std::string token,
                                         std::shared_ptr<DeviceService> service);
Task<core::Value> ble_provision_lan_key(std::string device_id, std::optional<std::string> key_b64,
                                        std::shared_ptr<DeviceService> service);
Task<core::Value> ble_iot_clear_credentials(std::string device_id, std::shared_ptr<DeviceService> service);

/// The texts the commands hand to send_text_command.
std::string ota_begin_url_text(std::string_view url, std::string_view variant, std::string_view sha256,
                               std::uint64_t size);
/// START_IOT_PROVISIONING with the wall clock's whole seconds (0 before 1970).
std::string iot_provisioning_text(std::int64_t wall_ms);
/// The token check; the error is the user's text.
core::Outcome<std::string> hardware_token_text(std::string_view token);

}  // namespace qorvi::device_service
