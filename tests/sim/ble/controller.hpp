#pragma once
// The simulated controller: the firmware behind a simulated peripheral's GATT
// table, written from the device's side of the protocol and apart from the
// back end's code (it shares only the TLV codec and the crypto wrappers), so
// that a mistake mirrored on both sides cannot pass a test.
//
// What it does so far:
// - DeviceInfo (…0b01) reads answer the configured CBOR record (empty when
//   there is none);
// - ChannelOpen on SecureChannel (…0b0a): a fresh X25519 key pair and channel
//   nonce per opening, the channel key by HKDF-SHA256, and the reply with the
//   pairing-mode flag (0x77);
// - on Auth (…0b09), sealed with kind 9: Enroll answers the configured
//   result (0 with a fresh enrollment key and the slot; NotInPairingMode
//   whenever the device is not in pairing mode), Prove checks the HMAC
//   against every key the device has handed out and answers 0 or 5 (or the
//   configured result);
// - DeviceMgmt (…0b06), sealed with kind 6: a reset request is noted and
//   wipes the enrolled keys;
// - Session::Start on Session (…0b03): sealed with kind 3 on a channel whose
//   Prove it accepted it answers result 0, on an unproven channel 5
//   (NotAuthorized), in the clear 18 (ChannelRequired) unless plain sessions
//   are allowed (or the configured result); after a 0 it sends its
//   configured events on Event (…0b05);
// - Command (…0b04), sealed with kind 4 while a channel is held: every
//   frame is decoded and recorded (requests()); a frame written without
//   response (DMX) is not answered; a scripted reply for the opcode wins;
//   otherwise the staged uploads (BEGIN, CHUNK, END, CANCEL of SET_SHOW,
//   SAVE_FILE, PROG_UPLOAD and OTA) assemble files into the file store,
//   the file and record commands (device_files.hpp) answer from it, SET_NAME
//   renames the peripheral, and anything else answers result 0 without
//   payload. A reply carries the opcode | 0x80 as its type.
// - the legacy command characteristic: scripted answers, the SET_SHOW text
//   upload, and the same file and record commands as text lines (MessagePack
//   when a line asks for it).
// Everything it sends back on Session, Event and Diagnostics is sealed (kinds
// 3, 5, 7) on its own counter while it holds a channel.
// A frame that does not open is dropped without an answer and noted.
// Everything the device keeps per connection (the channel) goes with the link.

#include "core/outcome.hpp"
#include "core/text.hpp"
#include "platform/ble/sim/radio.hpp"
#include "platform/crypto/crypto.hpp"
#include "sim/ble/device_files.hpp"
#include "sim/ble/file_store.hpp"
#include "v1_transport/tlv.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvi::sim {

using core::Bytes;

/// The device's characteristics, spelled out on the device's side.
namespace gatt {
inline constexpr ble::Uuid kLegacyService = ble::uuid("12345678-1234-1234-1234-123456789abc");
inline constexpr ble::Uuid kLegacyCommand = ble::uuid("87654321-4321-4321-4321-cba987654321");
inline constexpr ble::Uuid kLegacyData = ble::uuid("11111111-2222-3333-4444-555555555555");
inline constexpr ble::Uuid kLegacyStatus = ble::uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
inline constexpr ble::Uuid kManagement = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00");
inline constexpr ble::Uuid kDeviceInfo = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01");
inline constexpr ble::Uuid kSession = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03");
inline constexpr ble::Uuid kCommand = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04");
inline constexpr ble::Uuid kEvent = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05");
inline constexpr ble::Uuid kDeviceMgmt = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06");
inline constexpr ble::Uuid kDiagnostics = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07");
inline constexpr ble::Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
inline constexpr ble::Uuid kSecureChannel = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a");
/// The Client Characteristic Configuration descriptor of every notifying characteristic.
inline constexpr ble::Uuid kClientConfig = ble::uuid("00002902-0000-1000-8000-00805f9b34fb");
}  // namespace gatt

enum class Layout { None, Legacy, V1, Both };

/// The GATT table of a layout: the legacy service with its three
/// characteristics, the management service with …0b01, 03–07, 09 and 0a, or both.
std::vector<ble::Service> gatt_table(Layout layout);

/// The notes the controller writes into its peripheral's log.
namespace notes {
inline constexpr std::string_view kChannelOpened = "ChannelOpen: channel opened";
inline constexpr std::string_view kProveAccepted = "Prove: accepted";
inline constexpr std::string_view kProveRefused = "Prove: refused";
inline constexpr std::string_view kReset = "DeviceMgmt: reset";
/// "Enroll: enrolled in slot 3"
std::string enrolled(std::uint8_t slot);
/// "Enroll: answered 19", "Prove: answered 17"
std::string answered(std::string_view message, std::uint8_t result);
/// "Auth: frame dropped: frame failed authentication"
std::string dropped(std::string_view characteristic, std::string_view why);
}  // namespace notes

struct ControllerConfig {
    /// The DeviceInfo value; an empty read without it.
    std::optional<Bytes> device_info;
    bool pairing_mode = false;
    std::uint8_t enroll_result = 0;
    std::uint8_t enroll_slot = 0;
    /// Prove answers this instead of checking the proof.
    std::optional<std::uint8_t> prove_result;
    /// Keys handed out before this run (a computer that is enrolled already).
    std::vector<crypto::Key32> enrolled_keys;
    /// Session::Start in the clear is answered 0 instead of ChannelRequired.
    bool session_allow_plain = false;
    /// Session::Start answers this instead of deciding by the channel.
    std::optional<std::uint8_t> session_result;
    /// Events (id, payload text) sent after each accepted Session::Start.
    std::vector<std::pair<std::uint16_t, std::string>> events;

    /// A scripted answer to a Command opcode: a nonzero result answers alone;
    /// otherwise the payload goes out over `frames` reply frames (more when a
    /// frame would not fit the sealed limit), `after_ms` of clock time after
    /// the request (at once when 0).
    struct Reply {
        std::string payload;
        std::uint8_t result = 0;
        std::uint32_t frames = 1;
        std::uint64_t after_ms = 0;
    };
    /// The answers of an opcode, taken in order, the last one repeating.
    std::map<std::uint8_t, std::vector<Reply>> replies;
    /// An event the device sends `after_ms` of clock time after a request.
    struct AfterEvent {
        std::uint16_t id = 0;
        std::string payload;
        std::uint64_t after_ms = 0;
    };
    /// Events that follow each request of an opcode (after its answer).
    std::map<std::uint8_t, std::vector<AfterEvent>> after;
    /// The CHUNK with this sequence number (from 0) answers `result`.
    struct UploadFault {
        std::uint32_t fail_at_chunk = 0;
        std::uint8_t result = 0;
    };
    std::optional<UploadFault> upload_fault;
    /// Files held from the start.
    std::map<FileKey, Bytes> files;
    /// The records the device reports about itself.
    DeviceRecords records;
    /// Command names (upper case) the device never answers, on Command and on
    /// the legacy command characteristic alike.
    std::set<std::string> unanswered;
    /// The v1 opcodes of those names.
    std::set<std::uint8_t> unanswered_opcodes;

    /// One answer of a legacy text command: a status line or data, sent 20 ms
    /// of clock time after the write, or before the write returns when early.
    struct LegacyStep {
        bool status = false;
        Bytes value;
        bool early = false;
    };
    /// Scripts by command name (upper case); an unscripted line answers status "OK".
    std::map<std::string, std::vector<LegacyStep>> legacy;
    /// From the nth line of a command name (upper case, counted from 1) on,
    /// every line of that name is answered status "ERROR" alone, whatever its
    /// script: a device that refuses a command it answered before.
    std::map<std::string, std::size_t> error_from;
    /// How the lines of a SET_SHOW text upload are answered (lines count from 1, BEGIN).
    struct TextUpload {
        bool data_first = false;
        std::optional<std::uint32_t> error_at_line;
        std::optional<std::uint32_t> silent_at_line;
    };
    TextUpload text_upload;
};

/// A v1 request as the device decoded it.
struct Request {
    std::uint8_t opcode = 0;
    std::vector<v1_transport::TlvRecord> records;
    /// The first record with this tag, or nothing.
    std::optional<Bytes> record(std::uint8_t tag) const;
};

class Controller final : public ble::sim::Firmware {
public:
    /// `peripheral` is where the controller writes its notes.
    Controller(ControllerConfig config, std::weak_ptr<ble::sim::SimPeripheral> peripheral);

    core::Outcome<Bytes> on_read(const ble::Uuid& characteristic) override;
    std::vector<ble::Notification> on_write(const ble::Uuid& characteristic, std::span<const std::uint8_t> value,
                                            ble::WriteType type) override;
    void on_link_down() override;

    /// The enrollment keys the device holds (handed out, or configured).
    std::vector<crypto::Key32> enrolled_keys() const;
    /// How many reset requests the device has opened.
    std::size_t resets() const;
    bool channel_open() const;
    void set_pairing_mode(bool on);
    /// The device sends an event on Event, or bytes on Diagnostics, now
    /// (dropped by the radio unless the back end subscribed).
    void send_event(std::uint16_t id, std::string_view payload);
    void send_diagnostics(Bytes bytes);

    /// Every Command frame the device decoded, in arrival order.
    std::vector<Request> requests() const;
    /// Called with each Command frame as the device decodes it (on the radio's
    /// thread, with the controller's lock held: it must not call back into it).
    void observe(std::function<void(const Request&)> observer);
    /// The device's files (the store every file command uses).
    std::shared_ptr<FileStore> file_store() const { return files_; }
    std::map<FileKey, Bytes> files() const { return files_->all(); }
    /// How many staged uploads were cancelled (v1 frames and text lines alike).
    std::size_t cancels() const;
    /// Every line written to the legacy command characteristic, in order.
    std::vector<std::string> lines() const;
    /// Called with each line written to the legacy command characteristic as
    /// it arrives (on the radio's thread, with the controller's lock held).
    void observe_lines(std::function<void(const std::string&)> observer);
    /// Every line of the command `name` that arrives from now on is answered
    /// status "ERROR" alone (a line already being answered is not changed).
    void answer_error_from_now(std::string_view name);
    /// How many SET_SHOW upload lines of each kind ("BEGIN", "CHUNK", "END", "CANCEL") arrived.
    std::map<std::string, std::size_t> upload_line_counts() const;
    std::vector<Later> take_later() override;

private:
    struct Channel {
        crypto::Key32 key;
        crypto::X25519Public host_pub{};
        crypto::X25519Public device_pub{};
        std::array<std::uint8_t, 16> nonce{};
        /// Counter of the next frame to the host.
        std::uint64_t send = 0;
        /// Lowest counter still accepted from the host.
        std::uint64_t receive = 0;
        /// Prove was accepted on this channel.
        bool proven = false;
    };

    static core::Outcome<Bytes> open_from_host(Channel& ch, std::uint8_t kind, std::span<const std::uint8_t> frame);
    static core::Outcome<Bytes> seal_to_host(Channel& ch, std::uint8_t kind, std::span<const std::uint8_t> plain);
    std::vector<ble::Notification> channel_open(std::span<const std::uint8_t> value);
    std::vector<ble::Notification> auth(std::span<const std::uint8_t> value);
    void device_mgmt(std::span<const std::uint8_t> value);
    std::vector<ble::Notification> session_start(std::span<const std::uint8_t> value);
    /// A notification to the host, sealed while a channel is held.
    std::optional<ble::Notification> to_host(const ble::Uuid& characteristic, Bytes plain);
    std::optional<Bytes> answer_enroll();
    Bytes answer_prove(std::span<const std::uint8_t> proof);
    void note(std::string text) const;
    std::vector<ble::Notification> command(std::span<const std::uint8_t> value, ble::WriteType type);
    /// The answer frames of a request.
    std::vector<Bytes> answer_command(const Request& request, std::uint64_t& after_ms);
    std::vector<Bytes> staged(const Request& request);
    std::vector<ble::Notification> legacy_line(std::span<const std::uint8_t> value);
    /// Answers a file or record command line; false for any other command.
    bool legacy_file_command(const std::string& name, std::string_view rest);
    /// The answer of one SET_SHOW upload line.
    void text_upload_line(std::string_view rest);
    void answer_later(std::vector<ble::Notification> notifications);

    std::weak_ptr<ble::sim::SimPeripheral> peripheral_;
    mutable std::mutex m_;
    ControllerConfig config_;
    std::optional<Channel> channel_;
    std::size_t resets_ = 0;
    std::vector<Request> requests_;
    std::function<void(const Request&)> observer_;
    std::function<void(const std::string&)> line_observer_;
    std::shared_ptr<FileStore> files_ = std::make_shared<FileStore>();
    /// The staged upload in progress.
    struct Upload {
        std::uint8_t begin = 0;
        FileKey key;
        std::uint32_t total = 0;
        std::uint32_t next_seq = 0;
        Bytes data;
    };
    std::optional<Upload> upload_;
    std::size_t cancels_ = 0;
    std::vector<std::string> lines_;
    std::map<std::string, std::size_t> line_counts_;
    /// How many lines of each command name (upper case) arrived.
    std::map<std::string, std::size_t> lines_by_name_;
    /// The SET_SHOW text upload in progress, and the number of its last line.
    std::optional<Upload> text_upload_;
    std::uint32_t text_line_ = 0;
    std::vector<Later> later_;
    /// How many scripted answers of each opcode were taken.
    std::map<std::uint8_t, std::size_t> replies_taken_;
};

}  // namespace qorvi::sim
