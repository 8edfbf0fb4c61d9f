/*
 * Plays the device end of a Bluetooth LE link in a simulation: it builds the GATT table, reacts to
 * writes from a host and produces the notifications a device would send back. on_write takes the
 * lock m_ and hands the bytes to a handler chosen by characteristic, so the handlers behind it run
 * with the lock already held. The binary handlers decode TLV frames, unsealing them first when a
 * secure channel is open, while the legacy handler parses text lines. Answers go back as the
 * return value, or into later_ with a delay until take_later collects them. The config can script
 * results, replies and faults, and these win over the built-in behaviour. The channel, the running
 * uploads, the file store and the logs are shared state guarded by m_.
 */
#include "sim/ble/controller.hpp"

#include "sim/ble/device_files.hpp"
#include "sim/ble/msgpack_writer.hpp"

#include "core/json.hpp"
#include "v1_transport/tlv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qorvi::sim {

namespace {

using ble::Notification;
using v1_transport::TlvRecord;

// The device's own view of the wire: tags and result codes as numbers.
constexpr std::uint8_t kTagResult = 0x00;
constexpr std::uint8_t kTagReset = 0x10;
constexpr std::uint8_t kTagEventId = 0x30;
constexpr std::uint8_t kTagEventPayload = 0x31;
constexpr std::uint8_t kTagProof = 0x74;
constexpr std::uint8_t kTagEnrollmentKey = 0x75;
constexpr std::uint8_t kTagSlot = 0x76;
constexpr std::uint8_t kTagPairingMode = 0x77;
constexpr std::uint8_t kTagHostPub = 0xA0;
constexpr std::uint8_t kTagDevicePub = 0xA1;
constexpr std::uint8_t kTagChannelNonce = 0xA2;

constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kNotAuthorized = 5;
constexpr std::uint8_t kInternalError = 10;
constexpr std::uint8_t kInvalidArgs = 11;
constexpr std::uint8_t kChannelRequired = 18;
constexpr std::uint8_t kNotInPairingMode = 19;

// The kind byte goes into each sealed frame as additional authenticated data, so a frame sealed
// for one characteristic does not open as another.
constexpr std::uint8_t kKindSession = 0x03;
constexpr std::uint8_t kKindDeviceMgmt = 0x06;
constexpr std::uint8_t kKindCommand = 0x04;
constexpr std::uint8_t kKindAuth = 0x09;

constexpr std::uint8_t kInvalidSequence = 8;
constexpr std::uint8_t kChunkOverflow = 12;
constexpr std::uint8_t kChunkSequenceError = 13;

constexpr std::uint8_t kTagPayload = 0x80;
constexpr std::uint8_t kTagReplySeq = 0x81;
constexpr std::uint8_t kTagFinal = 0x82;
// BEGIN carries the total length, and each CHUNK carries a sequence number and data; staged()
// reads all three.
constexpr std::uint8_t kTagTotalLen = 0x40;
constexpr std::uint8_t kTagChunkSeq = 0x41;
constexpr std::uint8_t kTagChunkData = 0x42;

constexpr std::uint8_t kOpSetName = 0x0E;
/// The BEGIN opcodes of the staged uploads; CHUNK, END and CANCEL follow each.
constexpr std::uint8_t kStagedBegins[] = {0x19, 0x21, 0x49, 0x4D};
constexpr std::uint8_t kOpSaveFileBegin = 0x21;
/// The most the device puts into one sealed notification.
constexpr std::size_t kMaxPlain = 224;

// Reads a big-endian u32, so 00 00 01 2C gives 300. The caller must have checked that there are
// four bytes, because the size is not tested here. Widening each byte before the shift keeps the
// top byte out of a signed int.
std::uint32_t be32(const Bytes& b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The info input of the key derivation. Both ends must use the same text, since HKDF gives a
// different key for a different label.
constexpr std::string_view kChannelKeyInfo = "qorvi-ble-chan-v1";
constexpr std::size_t kTagLen = 16;

Bytes envelope(std::uint8_t type, std::vector<TlvRecord> records) {
    // Every record the device writes is short, so the frame always encodes.
    return v1_transport::encode_frame(type, records).value();
}

Bytes result_only(std::uint8_t type, std::uint8_t code) { return envelope(type, {TlvRecord{kTagResult, {code}}}); }

/// A successful reply: one frame when the payload fits (no payload record
/// for an empty payload), else at least `min_frames` frames, each with its
/// sequence number, the result in the first and the final marker in the last.
std::vector<Bytes> reply_frames(std::uint8_t type, std::string_view payload, std::uint32_t min_frames) {
    // A single frame holds up to 216 payload bytes (216 + 8 = 224). A payload of 217 goes on to
    // the split below even when only one frame was asked for.
    if (min_frames <= 1 && payload.size() + 8 <= kMaxPlain) {
        std::vector<TlvRecord> records{TlvRecord{kTagResult, {kOk}}};
        if (!payload.empty()) records.push_back(TlvRecord{kTagPayload, text_bytes(payload)});
        return {envelope(type, std::move(records))};
    }
    // Room for the header, result, sequence and final records of a frame.
    constexpr std::size_t kPieceRoom = kMaxPlain - 2 - 4 - 5 - 3 - 4;
    const std::size_t len = payload.size();
    // Rounds up twice: first for the number of frames, then for an even piece size. With 500 bytes
    // and min_frames 1, (500 + 205) / 206 gives 3 frames and (500 + 2) / 3 gives pieces of 167,
    // 167 and 166 bytes.
    const std::size_t frames = std::max<std::size_t>(min_frames, (len + kPieceRoom - 1) / kPieceRoom);
    const std::size_t piece = (len + frames - 1) / frames;
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < frames; ++i) {
        std::vector<TlvRecord> records;
        if (i == 0) records.push_back(TlvRecord{kTagResult, {kOk}});
        records.push_back(TlvRecord{kTagReplySeq, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}});
        // When min_frames exceeds what the text needs, later frames start past its end. Five bytes
        // in 4 frames give pieces of 2, 2, 1 and 0, and the start 6 of the last is held at 5,
        // because substr throws for a position beyond the size.
        const std::size_t at = std::min(len, i * piece);
        records.push_back(TlvRecord{kTagPayload, text_bytes(payload.substr(at, piece))});
        if (i + 1 == frames) records.push_back(TlvRecord{kTagFinal, {1}});
        out.push_back(envelope(type, std::move(records)));
    }
    return out;
}

/// An event frame: the id (u16 big-endian) and the payload text.
Bytes event_frame(std::uint16_t id, std::string_view payload) {
    return envelope(0x01, {TlvRecord{kTagEventId, {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}},
                           TlvRecord{kTagEventPayload, Bytes(payload.begin(), payload.end())}});
}

template <std::size_t N>
Bytes bytes_of(std::span<const std::uint8_t, N> s) {
    return Bytes(s.begin(), s.end());
}

// Byte 0 holds the direction, bytes 8 to 11 the counter in big-endian order, and the bytes between
// stay zero. Both directions share one key and count separately, so the direction byte is what
// keeps their nonces apart; GCM must not see the same nonce twice under one key.
crypto::GcmNonce gcm_nonce(std::uint8_t direction, std::uint32_t counter) {
    crypto::GcmNonce nonce{};
    nonce[0] = direction;
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(counter >> (8 * (3 - i)));
    return nonce;
}

// A characteristic that can notify or indicate gets a client configuration descriptor, which is
// where a GATT client subscribes. The others get no descriptor.
ble::Characteristic characteristic(ble::Uuid uuid, ble::Uuid service, std::uint8_t properties) {
    ble::Characteristic c{uuid, service, properties, {}};
    if (properties & (ble::property::kNotify | ble::property::kIndicate))
        c.descriptors.push_back({gatt::kClientConfig});
    return c;
}

}  // namespace

// Layout::Both lists the legacy service first and then the management service; a layout that
// matches neither test gives an empty table.
std::vector<ble::Service> gatt_table(Layout layout) {
    using namespace ble::property;
    std::vector<ble::Service> table;
    if (layout == Layout::Legacy || layout == Layout::Both) {
        const auto s = gatt::kLegacyService;
        table.push_back({s,
                         true,
                         {characteristic(gatt::kLegacyCommand, s, kWrite | kWriteWithoutResponse),
                          characteristic(gatt::kLegacyData, s, kRead | kNotify),
                          characteristic(gatt::kLegacyStatus, s, kRead | kNotify)}});
    }
    if (layout == Layout::V1 || layout == Layout::Both) {
        const auto s = gatt::kManagement;
        table.push_back(
            {s,
             true,
             {characteristic(gatt::kDeviceInfo, s, kRead), characteristic(gatt::kSession, s, kWrite | kNotify),
              characteristic(gatt::kCommand, s, kWrite | kWriteWithoutResponse | kNotify),
              characteristic(gatt::kEvent, s, kNotify), characteristic(gatt::kDeviceMgmt, s, kWrite),
              characteristic(gatt::kDiagnostics, s, kNotify), characteristic(gatt::kAuth, s, kWrite | kNotify),
              characteristic(gatt::kSecureChannel, s, kWrite | kNotify)}});
    }
    return table;
}

namespace notes {
// fmt prints a std::uint8_t as a number and not as a character, so slot 3 reads "enrolled in slot
// 3".
std::string enrolled(std::uint8_t slot) { return fmt::format("Enroll: enrolled in slot {}", slot); }
std::string answered(std::string_view message, std::uint8_t result) {
    return fmt::format("{}: answered {}", message, result);
}
std::string dropped(std::string_view characteristic, std::string_view why) {
    return fmt::format("{}: frame dropped: {}", characteristic, why);
}
}  // namespace notes

// The configured files seed the store that uploads and file commands work on later. The peripheral
// is held weakly, so the controller does not keep it alive and has to lock the pointer at each
// use.
Controller::Controller(ControllerConfig config, std::weak_ptr<ble::sim::SimPeripheral> peripheral)
    : peripheral_(std::move(peripheral)), config_(std::move(config)) {
    for (auto& [key, content] : config_.files) files_->put(key, content);
}

// Returns a copy of the first record with the tag, so a repeated tag has no effect. A missing
// record gives nullopt, which callers can tell apart from a record that is present but empty.
std::optional<Bytes> Request::record(std::uint8_t tag) const {
    for (const auto& r : records)
        if (r.tag == tag) return r.value;
    return std::nullopt;
}

// Does nothing once the peripheral is gone. It takes no lock of its own, and the handlers call it
// while they hold m_.
void Controller::note(std::string text) const {
    if (auto p = peripheral_.lock()) p->note(std::move(text));
}

// Only the device info has content to read. An unset device info and the other characteristics
// read as empty bytes, not as an error.
core::Outcome<Bytes> Controller::on_read(const ble::Uuid& characteristic) {
    std::lock_guard lock(m_);
    if (characteristic == gatt::kDeviceInfo) return config_.device_info.value_or(Bytes{});
    return Bytes{};
}

std::vector<Notification> Controller::on_write(const ble::Uuid& characteristic, std::span<const std::uint8_t> value,
                                               ble::WriteType type) {
    std::lock_guard lock(m_);
    if (characteristic == gatt::kSecureChannel) return channel_open(value);
    if (characteristic == gatt::kAuth) return auth(value);
    // A management write has no reply: device_mgmt returns nothing, none of the later comparisons
    // match, and the empty list at the end is returned. Its outcome shows only in the notes and in
    // resets().
    if (characteristic == gatt::kDeviceMgmt) device_mgmt(value);
    if (characteristic == gatt::kSession) return session_start(value);
    if (characteristic == gatt::kCommand) return command(value, type);
    if (characteristic == gatt::kLegacyCommand) return legacy_line(value);
    return {};
}

// Dropping the channel discards its key, its counters and the proven flag together, so the host
// has to open a new channel and prove itself again. Uploads, enrolled keys and queued answers are
// left as they are.
void Controller::on_link_down() {
    std::lock_guard lock(m_);
    channel_.reset();
}

// Runs the device half of the key agreement: a new X25519 pair, the shared secret with the host's
// public key, then HKDF over that secret, a random nonce and the fixed label. The refusals carry
// message type 1 like the success reply, and they are sent unsealed.
std::vector<Notification> Controller::channel_open(std::span<const std::uint8_t> value) {
    auto refuse = [](std::uint8_t code) {
        return std::vector{Notification{gatt::kSecureChannel, result_only(1, code)}};
    };
    auto request = v1_transport::decode_frame(value);
    if (!request) return refuse(kInvalidArgs);
    const TlvRecord* host = request->first(kTagHostPub);
    if (!host || host->value.size() != crypto::kX25519KeySize) return refuse(kInvalidArgs);
    const std::span<const std::uint8_t, crypto::kX25519KeySize> host_pub(host->value.data(), crypto::kX25519KeySize);

    auto pair = crypto::x25519_generate();
    if (!pair) return refuse(kInternalError);
    auto shared = crypto::x25519_derive(pair->secret, host_pub);
    if (!shared) return refuse(kInvalidArgs);  // a low-order host key
    // The channel is built in a local variable and stored only after every step has succeeded, so
    // a refused opening leaves an earlier channel usable.
    Channel ch;
    if (!crypto::random_bytes(ch.nonce)) return refuse(kInternalError);
    const std::span<const std::uint8_t> info(reinterpret_cast<const std::uint8_t*>(kChannelKeyInfo.data()),
                                             kChannelKeyInfo.size());
    auto key = crypto::hkdf_sha256<32>(ch.nonce, shared->span(), info);
    if (!key) return refuse(kInternalError);
    ch.key = *key;
    // Both public keys are kept with the nonce because answer_prove authenticates exactly these
    // three values.
    std::ranges::copy(host_pub, ch.host_pub.begin());
    ch.device_pub = pair->public_key;
    // A new opening replaces the channel of an earlier one on this link.
    channel_ = std::move(ch);
    note(std::string(notes::kChannelOpened));

    // This reply travels in the clear: the host needs the device key and the nonce from it before
    // it can derive the channel key.
    Bytes reply =
        envelope(1, {TlvRecord{kTagResult, {kOk}},
                     TlvRecord{kTagDevicePub, Bytes(channel_->device_pub.begin(), channel_->device_pub.end())},
                     TlvRecord{kTagChannelNonce, Bytes(channel_->nonce.begin(), channel_->nonce.end())},
                     TlvRecord{kTagPairingMode, {static_cast<std::uint8_t>(config_.pairing_mode ? 1 : 0)}}});
    return {Notification{gatt::kSecureChannel, std::move(reply)}};
}

core::Outcome<Bytes> Controller::open_from_host(Channel& ch, std::uint8_t kind, std::span<const std::uint8_t> frame) {
    // [counter u32][ciphertext][tag 16], nonce direction 0x00; counters rise
    // but may skip, and only an authentic frame moves the lowest accepted one.
    if (frame.size() < 4 + kTagLen) return core::fail("sealed frame too short");
    const std::uint32_t counter =
        std::uint32_t{frame[0]} << 24 | std::uint32_t{frame[1]} << 16 | std::uint32_t{frame[2]} << 8 | frame[3];
    // receive is the lowest counter still accepted. After frame 5 it is 6; frame 9 may follow and
    // moves it to 10, and a late frame 7 is then refused. The characteristics share this one
    // count.
    if (counter < ch.receive) return core::fail("replayed counter");
    const std::uint8_t aad[] = {kind};
    auto plain = crypto::aes256gcm_open(ch.key.span(), gcm_nonce(0x00, counter), aad, frame.subspan(4));
    if (!plain) return core::fail("frame failed authentication");
    // This runs only after authentication, so a forged frame with a high counter cannot lock out
    // the real ones. The sum is done in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32.
    ch.receive = std::uint64_t{counter} + 1;
    return plain;
}

// Builds the same layout as open_from_host reads, with nonce direction 0x01. The counter advances
// even when sealing fails, so a number once tried is not used again under this key. Callers must
// hold m_, as the counter is shared by the characteristics.
core::Outcome<Bytes> Controller::seal_to_host(Channel& ch, std::uint8_t kind, std::span<const std::uint8_t> plain) {
    const auto counter = static_cast<std::uint32_t>(ch.send++);
    const std::uint8_t aad[] = {kind};
    auto sealed = crypto::aes256gcm_seal(ch.key.span(), gcm_nonce(0x01, counter), aad, plain);
    if (!sealed) return core::fail(sealed.error());
    Bytes frame{static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    return frame;
}

// Without a channel the host gets a plain kChannelRequired. A frame that does not open gets a note
// and no answer, and a frame that opens but makes no sense gets a sealed kInvalidArgs.
std::vector<Notification> Controller::auth(std::span<const std::uint8_t> value) {
    if (!channel_) return {Notification{gatt::kAuth, result_only(1, kChannelRequired)}};
    Channel& ch = *channel_;

    auto plain = open_from_host(ch, kKindAuth, value);
    if (!plain) {
        note(notes::dropped("Auth", plain.error()));
        return {};
    }

    Bytes answer;
    auto request = v1_transport::decode_frame(*plain);
    // The plaintext may hold a proof, and the answer below may hold a new enrollment key, so both
    // buffers are wiped as soon as they have been used. The wipe has to come after decoding, which
    // reads the buffer.
    crypto::cleanse(*plain);
    if (!request) {
        answer = result_only(1, kInvalidArgs);
    } else if (request->msg_type == 1) {
        // answer_enroll returns nullopt only when no random key could be made; its refusals are
        // ordinary answers.
        answer = answer_enroll().value_or(result_only(1, kInternalError));
    } else if (request->msg_type == 2) {
        const TlvRecord* proof = request->first(kTagProof);
        // A proof is an HMAC-SHA256 value and so must be 32 bytes. A missing record or another
        // length is refused before answer_prove sees it.
        answer = proof && proof->value.size() == 32 ? answer_prove(proof->value) : result_only(2, kInvalidArgs);
    } else {
        answer = result_only(request->msg_type, kInvalidArgs);
    }

    auto sealed = seal_to_host(ch, kKindAuth, answer);
    crypto::cleanse(answer);
    if (!sealed) return {};
    return {Notification{gatt::kAuth, std::move(*sealed)}};
}

// Pairing mode is tested before the scripted result, so a device outside pairing mode answers
// kNotInPairingMode whatever enroll_result says. Each success adds a new random key to the list,
// while the slot reported stays the configured one.
std::optional<Bytes> Controller::answer_enroll() {
    if (!config_.pairing_mode) {
        note(notes::answered("Enroll", kNotInPairingMode));
        return result_only(1, kNotInPairingMode);
    }
    if (config_.enroll_result != kOk) {
        note(notes::answered("Enroll", config_.enroll_result));
        return result_only(1, config_.enroll_result);
    }
    crypto::Key32 key;
    if (!crypto::random_bytes(key.mutable_span())) return std::nullopt;
    config_.enrolled_keys.push_back(key);
    note(notes::enrolled(config_.enroll_slot));
    return envelope(1, {TlvRecord{kTagResult, {kOk}}, TlvRecord{kTagEnrollmentKey, bytes_of(key.span())},
                        TlvRecord{kTagSlot, {config_.enroll_slot}}});
}

// Needs an open channel, which auth has checked. A scripted result is answered without looking at
// the proof, and it sets the proven flag to match, so a later Session::Start agrees with it.
Bytes Controller::answer_prove(std::span<const std::uint8_t> proof) {
    if (config_.prove_result) {
        channel_->proven = *config_.prove_result == kOk;
        note(notes::answered("Prove", *config_.prove_result));
        return result_only(2, *config_.prove_result);
    }
    Channel& ch = *channel_;
    // The proof covers the nonce, the host key and the device key, in this order. The nonce is new
    // for each channel, so a proof made for one channel does not match on the next.
    Bytes message(ch.nonce.begin(), ch.nonce.end());
    message.insert(message.end(), ch.host_pub.begin(), ch.host_pub.end());
    message.insert(message.end(), ch.device_pub.begin(), ch.device_pub.end());
    bool known = false;
    // Any enrolled key may match, and the loop runs on after a match. With no keys enrolled, known
    // stays false and the proof is refused.
    for (const auto& key : config_.enrolled_keys) {
        auto mac = crypto::hmac_sha256(key.span(), message);
        if (mac && crypto::constant_time_equal(*mac, proof)) known = true;
    }
    note(std::string(known ? notes::kProveAccepted : notes::kProveRefused));
    // A refused proof also clears the flag, so it takes back an earlier success on the same
    // channel.
    channel_->proven = known;
    return result_only(2, known ? kOk : kNotAuthorized);
}

void Controller::device_mgmt(std::span<const std::uint8_t> value) {
    if (!channel_) {
        note(notes::dropped("DeviceMgmt", "no secure channel"));
        return;
    }
    auto plain = open_from_host(*channel_, kKindDeviceMgmt, value);
    if (!plain) {
        note(notes::dropped("DeviceMgmt", plain.error()));
        return;
    }
    auto request = v1_transport::decode_frame(*plain);
    const TlvRecord* marker = request ? request->first(kTagReset) : nullptr;
    static constexpr std::string_view kReset = "RESET";
    // A reset needs both message type 0x06 and a marker record holding exactly the text RESET. A
    // shorter, longer or lower-case marker is dropped with a note.
    if (!request || request->msg_type != 0x06 || !marker ||
        !std::ranges::equal(marker->value, kReset,
                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
        note(notes::dropped("DeviceMgmt", "not a reset request"));
        return;
    }
    ++resets_;
    // The device forgets every computer it had enrolled.
    config_.enrolled_keys.clear();
    note(std::string(notes::kReset));
}

// Sends plain bytes only while no channel is open. With a channel, the last byte of the UUID
// serves as the kind, and a sealing failure gives nullopt, so the caller sends nothing instead of
// falling back to plaintext.
std::optional<Notification> Controller::to_host(const ble::Uuid& characteristic, Bytes plain) {
    if (!channel_) return Notification{characteristic, std::move(plain)};
    auto sealed = seal_to_host(*channel_, characteristic.last_byte(), plain);
    if (!sealed) return std::nullopt;
    return Notification{characteristic, std::move(*sealed)};
}

std::vector<Notification> Controller::session_start(std::span<const std::uint8_t> value) {
    bool sealed = false;
    Bytes plain(value.begin(), value.end());
    // A frame that does not open is not dropped here: plain still holds the original bytes, and
    // they are read as an unsealed request. A host that skips sealing thus gets a result code,
    // where command() would stay silent.
    if (channel_) {
        if (auto opened = open_from_host(*channel_, kKindSession, value)) {
            plain = std::move(*opened);
            sealed = true;
        }
    }
    auto request = v1_transport::decode_frame(plain);
    if (!request || request->msg_type != 0x01) {
        note(notes::dropped("Session", "not a Session::Start"));
        return {};
    }
    std::uint8_t code = 0;
    // A scripted result comes first. A sealed request then depends on the proof given on this
    // channel, and a plain one on session_allow_plain. sealed is true only when channel_ is set,
    // so the access to proven is valid.
    if (config_.session_result) {
        code = *config_.session_result;
    } else if (sealed) {
        code = channel_->proven ? kOk : kNotAuthorized;
    } else {
        code = config_.session_allow_plain ? kOk : kChannelRequired;
    }
    note(notes::answered("Session::Start", code));
    std::vector<Notification> out;
    // The answer is sealed whenever a channel is open, even if the request came in plain.
    if (auto answer = to_host(gatt::kSession, result_only(0x81, code))) out.push_back(std::move(*answer));
    // The configured events follow only a granted session, and they come after the answer, both in
    // the list and in the counter order of their sealing.
    if (code == kOk) {
        for (const auto& [id, payload] : config_.events)
            if (auto event = to_host(gatt::kEvent, event_frame(id, payload))) out.push_back(std::move(*event));
    }
    return out;
}

// Sealing needs m_ because it advances the send counter, but the lock is released before notify,
// so the peripheral is not called while the controller is locked. If sealing failed or the
// peripheral is gone, nothing is sent.
void Controller::send_event(std::uint16_t id, std::string_view payload) {
    std::optional<Notification> n;
    {
        std::lock_guard lock(m_);
        n = to_host(gatt::kEvent, event_frame(id, payload));
    }
    if (auto p = peripheral_.lock(); p && n) p->notify(n->uuid, std::move(n->value));
}

void Controller::send_diagnostics(Bytes bytes) {
    std::optional<Notification> n;
    {
        std::lock_guard lock(m_);
        n = to_host(gatt::kDiagnostics, std::move(bytes));
    }
    if (auto p = peripheral_.lock(); p && n) p->notify(n->uuid, std::move(n->value));
}

// Once a channel is open, a command must arrive sealed, and one that does not open is dropped with
// a note. Without a channel the bytes are taken as they are.
std::vector<Notification> Controller::command(std::span<const std::uint8_t> value, ble::WriteType type) {
    Bytes plain(value.begin(), value.end());
    if (channel_) {
        auto opened = open_from_host(*channel_, kKindCommand, value);
        if (!opened) {
            note(notes::dropped("Command", opened.error()));
            return {};
        }
        plain = std::move(*opened);
    }
    auto frame = v1_transport::decode_frame(plain);
    if (!frame) {
        note(notes::dropped("Command", "not a TLV frame"));
        return {};
    }
    Request request{frame->msg_type, frame->records};
    // The request is logged and shown to the observer before any decision about answering, so
    // writes without response and unanswered opcodes are visible to tests too.
    requests_.push_back(request);
    if (observer_) observer_(request);
    // Frames written without response (DMX) get no answer.
    if (type == ble::WriteType::WithoutResponse) return {};
    // These early returns also skip the follow-up events configured for the opcode below.
    if (config_.unanswered_opcodes.contains(request.opcode)) return {};
    std::uint64_t after_ms = 0;
    std::vector<Notification> out;
    for (auto& answer : answer_command(request, after_ms))
        if (auto n = to_host(gatt::kCommand, std::move(answer))) out.push_back(std::move(*n));
    // A delayed reply moves as a whole into one queue entry, and the exchange leaves out empty, so
    // nothing is returned at once.
    if (after_ms > 0 && !out.empty()) later_.push_back(Later{after_ms, std::exchange(out, {}), {}});
    // Events that follow the request are sealed when they are sent, behind
    // whatever the device answered meanwhile.
    if (auto it = config_.after.find(request.opcode); it != config_.after.end()) {
        for (const auto& e : it->second)
            later_.push_back(Later{e.after_ms, {}, [this, id = e.id, payload = e.payload] {
                                       // The callback runs after this call has ended and therefore
                                       // takes m_ itself. It holds copies of the id and payload
                                       // but a bare this, so the controller must outlive the
                                       // entries handed out by take_later.
                                       std::lock_guard lock(m_);
                                       std::vector<Notification> out;
                                       if (auto n = to_host(gatt::kEvent, event_frame(id, payload)))
                                           out.push_back(std::move(*n));
                                       return out;
                                   }});
    }
    return out;
}

// Tries the sources in a fixed order: scripted replies, file commands, staged uploads, rename, and
// a plain OK for any other opcode. The reply type is the opcode with the top bit set, so 0x0E is
// answered as 0x8E. after_ms is written only for a scripted reply and otherwise keeps the caller's
// 0.
std::vector<Bytes> Controller::answer_command(const Request& request, std::uint64_t& after_ms) {
    const std::uint8_t type = static_cast<std::uint8_t>(request.opcode | 0x80);
    if (auto it = config_.replies.find(request.opcode); it != config_.replies.end() && !it->second.empty()) {
        std::size_t& taken = replies_taken_[request.opcode];
        // The replies are used in turn and the last one repeats: with two configured, requests 1,
        // 2 and 3 get replies 1, 2 and 2. The test for an empty list above keeps size() - 1 from
        // wrapping.
        const ControllerConfig::Reply& reply = it->second[std::min(taken, it->second.size() - 1)];
        taken += 1;
        after_ms = reply.after_ms;
        if (reply.result != kOk) return {result_only(type, reply.result)};
        return reply_frames(type, reply.payload, reply.frames);
    }
    if (auto name = file_command_name(request.opcode)) {
        const auto body = request.record(kTagPayload);
        const std::string text = body ? std::string(body->begin(), body->end()) : std::string();
        if (auto answer = answer_file_command(*files_, config_.records, *name, text)) {
            if (answer->result != kOk) return {result_only(type, answer->result)};
            return reply_frames(type, answer->payload, 1);
        }
    }
    // Each upload family covers four opcodes in a row, so 0x49 to 0x4C belong to one and 0x4D to
    // 0x50 to the next, without overlap.
    for (std::uint8_t begin : kStagedBegins)
        if (request.opcode >= begin && request.opcode <= begin + 3) return staged(request);
    if (request.opcode == kOpSetName) {
        const auto body = request.record(kTagPayload);
        const auto parsed =
            body ? core::parse_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
                 : std::nullopt;
        // A missing body, broken JSON and a name that is not a string all end here, before the
        // peripheral is touched.
        if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
            return {result_only(type, kInvalidArgs)};
        if (auto p = peripheral_.lock()) p->rename((*parsed)["name"].get<std::string>());
    }
    return {result_only(type, kOk)};
}

// The steps share the single slot upload_: BEGIN fills it, CHUNK appends to it, and END or CANCEL
// empties it. The file store changes only at END, so a half-sent file does not appear there. The
// opcode must lie in one of the staged ranges, which answer_command has checked.
std::vector<Bytes> Controller::staged(const Request& request) {
    const std::uint8_t type = static_cast<std::uint8_t>(request.opcode | 0x80);
    std::uint8_t begin = 0;
    for (std::uint8_t b : kStagedBegins)
        if (request.opcode >= b && request.opcode <= b + 3) begin = b;
    // For opcode 0x23 the loop finds begin 0x21, so the step is 2, an END.
    const int step = request.opcode - begin;  // 0 begin, 1 chunk, 2 end, 3 cancel
    if (step == 0) {
        const auto body = request.record(kTagPayload);
        const auto total = request.record(kTagTotalLen);
        const auto parsed =
            body ? core::parse_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
                 : std::nullopt;
        // The length check comes before be32, which reads four bytes without testing.
        if (!parsed || !parsed->is_object() || !total || total->size() != 4) return {result_only(type, kInvalidArgs)};
        FileKey key;
        if (begin == kOpSaveFileBegin) {
            if (!parsed->contains("path") || !(*parsed)["path"].is_string()) return {result_only(type, kInvalidArgs)};
            key.path = (*parsed)["path"].get<std::string>();
            key.storage = parsed->contains("storage") && (*parsed)["storage"].is_string()
                              ? storage_key((*parsed)["storage"].get<std::string>())
                              : "sd";
        } else {
            if (!parsed->contains("filename") || !(*parsed)["filename"].is_string())
                return {result_only(type, kInvalidArgs)};
            key.path = (*parsed)["filename"].get<std::string>();
            key.storage = "spiffs";
        }
        // A new BEGIN replaces an unfinished upload, whatever family that one belonged to, and
        // numbering starts again at chunk 0.
        upload_ = Upload{begin, std::move(key), be32(*total), 0, {}};
        return {result_only(type, kOk)};
    }
    // A step without a BEGIN, or one from another family than the running upload, is out of
    // sequence. The running upload is kept.
    if (!upload_ || upload_->begin != begin) return {result_only(type, kInvalidSequence)};
    if (step == 1) {
        const auto seq = request.record(kTagChunkSeq);
        const auto data = request.record(kTagChunkData);
        if (!seq || seq->size() != 4 || !data) return {result_only(type, kInvalidArgs)};
        // Chunks must arrive in exact order. A refused chunk changes neither the data nor
        // next_seq, so the host can send the same number again; a configured fault stays in place
        // and refuses that number each time.
        if (be32(*seq) != upload_->next_seq) return {result_only(type, kChunkSequenceError)};
        if (config_.upload_fault && config_.upload_fault->fail_at_chunk == be32(*seq))
            return {result_only(type, config_.upload_fault->result)};
        // The data may reach the announced total but not pass it: with a total of 10 and 8 bytes
        // held, a chunk of 3 is refused and nothing of it is kept.
        if (upload_->data.size() + data->size() > upload_->total) return {result_only(type, kChunkOverflow)};
        upload_->data.insert(upload_->data.end(), data->begin(), data->end());
        upload_->next_seq += 1;
        return {result_only(type, kOk)};
    }
    if (step == 2) {
        // A short upload is refused but stays open, so the missing chunks or a CANCEL can still
        // follow.
        if (upload_->data.size() != upload_->total) return {result_only(type, kInvalidArgs)};
        files_->put(upload_->key, std::move(upload_->data));
        upload_.reset();
        return {result_only(type, kOk)};
    }
    upload_.reset();
    cancels_ += 1;
    return {result_only(type, kOk)};
}

namespace {
constexpr std::uint64_t kLegacyAnswerDelayMs = 20;
Notification status_line(std::string_view text) { return {gatt::kLegacyStatus, text_bytes(text)}; }
Notification data_text(std::string_view text) { return {gatt::kLegacyData, text_bytes(text)}; }
/// A command name as the device files it: ASCII letters in upper case.
std::string upper_case(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}
}  // namespace

// Makes the next line of this name the first to fail: after two such lines the threshold is 3, and
// legacy_line fails from the third on. The name is put in upper case because the counts are kept
// that way.
void Controller::answer_error_from_now(std::string_view name) {
    std::lock_guard lock(m_);
    const std::string key = upper_case(std::string(name));
    config_.error_from[key] = lines_by_name_[key] + 1;
}

// Queues the notifications as one entry, so they share one delay and keep their order. It expects
// m_ to be held by the caller.
void Controller::answer_later(std::vector<Notification> notifications) {
    if (!notifications.empty()) later_.push_back(Later{kLegacyAnswerDelayMs, std::move(notifications), {}});
}

// Hands the queue over and leaves it empty, so each entry is given out once.
std::vector<ble::sim::Firmware::Later> Controller::take_later() {
    std::lock_guard lock(m_);
    return std::exchange(later_, {});
}

// Handles one text line of the form NAME or NAME:rest. The line is logged and counted first, then
// the checks run from most to least scripted: silence, forced error, configured steps, and last
// the built-in commands. A name that nothing handles is answered with OK.
std::vector<Notification> Controller::legacy_line(std::span<const std::uint8_t> value) {
    const std::string line(value.begin(), value.end());
    lines_.push_back(line);
    if (line_observer_) line_observer_(line);
    const std::string name = upper_case(line.substr(0, line.find(':')));
    // rest is a view into the local line, so it is valid only during this call; whatever is stored
    // from it has to be copied.
    const std::string_view rest =
        line.find(':') == std::string::npos ? std::string_view() : std::string_view(line).substr(line.find(':') + 1);
    const std::size_t nth = ++lines_by_name_[name];
    if (config_.unanswered.contains(name)) return {};
    if (auto it = config_.error_from.find(name); it != config_.error_from.end() && nth >= it->second) {
        answer_later({status_line("ERROR")});
        return {};
    }
    if (auto it = config_.legacy.find(name); it != config_.legacy.end()) {
        std::vector<Notification> now, later;
        // Early steps are returned at once and the others go into one delayed entry. Each group
        // keeps the order of the configuration.
        for (const auto& step : it->second)
            (step.early ? now : later).push_back({step.status ? gatt::kLegacyStatus : gatt::kLegacyData, step.value});
        answer_later(std::move(later));
        return now;
    }
    if (name == "SET_SHOW" &&
        (rest.starts_with("BEGIN:") || rest.starts_with("CHUNK:") || rest == "END" || rest == "CANCEL")) {
        text_upload_line(rest);
        return {};
    }
    if (name == "SAVE_FILE") {
        // SAVE_FILE:path:content names no storage: the device keeps its show files on its flash.
        const auto colon = rest.find(':');
        // The split is at the first colon, so the content may hold colons itself.
        // "SAVE_FILE:a.json:{"x":1}" stores {"x":1} under "/a.json", the slash being added when
        // the path lacks one.
        if (colon != std::string_view::npos) {
            std::string path(rest.substr(0, colon));
            if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
            files_->put(FileKey{"spiffs", path}, text_bytes(rest.substr(colon + 1)));
        }
    }
    if (legacy_file_command(name, rest)) return {};
    answer_later({status_line("OK")});
    return {};
}

// Returns false when the name is no file command, and the caller then sends its own OK. When it
// returns true, the answer has already been queued.
bool Controller::legacy_file_command(const std::string& name, std::string_view rest) {
    // NAME, NAME:argument, NAME:msgpack, NAME:msgpack:argument (also "json").
    std::string_view argument = rest;
    bool msgpack = false;
    const std::string_view word = argument.substr(0, argument.find(':'));
    const auto is = [word](std::string_view format) {
        return std::equal(word.begin(), word.end(), format.begin(), format.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    // A format word is cut off the front, so "msgpack:/a.json" leaves "/a.json" and a bare "json"
    // leaves an empty argument. Any other first word belongs to the argument, which then stays
    // whole.
    if (is("msgpack") || is("json")) {
        msgpack = is("msgpack");
        argument = word.size() < argument.size() ? argument.substr(word.size() + 1) : std::string_view();
    }
    const auto answer = answer_file_command(*files_, config_.records, name, argument);
    if (!answer) return false;
    if (answer->result != kOk) {
        answer_later({status_line("ERROR")});
        return true;
    }
    Bytes payload = text_bytes(answer->payload);
    if (msgpack) {
        // A payload that does not parse as JSON is sent as its text, even when msgpack was asked
        // for.
        if (auto value = core::parse_json(answer->payload)) payload = encode_msgpack(*value);
    }
    // A reply that may span notifications comes before its OK; the others
    // follow their OK in one notification.
    constexpr std::size_t kPiece = 180;
    const bool spans = msgpack || name == "GET_SHOW" || name == "GET_TRIGGER" || name == "GET_CONTROLLER" ||
                       name == "GET_SYSTEM" || name == "LIST_FILES";
    // A spanning reply of 400 bytes goes out as 180, 180 and 40. For the others the piece is the
    // whole payload; if that is empty the piece is 0, but the loop below does not run then, so it
    // cannot get stuck.
    const std::size_t piece = spans ? kPiece : payload.size();
    std::vector<Notification> out;
    if (!spans) out.push_back(status_line("OK"));
    for (std::size_t at = 0; at < payload.size(); at += piece) {
        const auto from = payload.begin() + static_cast<std::ptrdiff_t>(at);
        out.push_back(Notification{
            gatt::kLegacyData, Bytes(from, from + static_cast<std::ptrdiff_t>(std::min(piece, payload.size() - at)))});
    }
    if (spans) out.push_back(status_line("OK"));
    answer_later(std::move(out));
    return true;
}

// Handles BEGIN, CHUNK, END and CANCEL of the text upload, which has its own slot apart from
// upload_. A line is answered with a status and a data notification in one delayed entry, ordered
// by data_first.
void Controller::text_upload_line(std::string_view rest) {
    std::string kind(rest.substr(0, rest.find(':')));
    line_counts_[kind] += 1;
    text_line_ = kind == "BEGIN" ? 1 : text_line_ + 1;
    const std::uint32_t n = text_line_;
    // A silenced line is counted but has no other effect: a CHUNK is not stored and an END does
    // not save.
    if (config_.text_upload.silent_at_line == n) return;
    auto ordered = [&](Notification status, Notification data) {
        return config_.text_upload.data_first ? std::vector{std::move(data), std::move(status)}
                                              : std::vector{std::move(status), std::move(data)};
    };
    std::string data;
    if (config_.text_upload.error_at_line == n) {
        // A rejected line ends the upload, so chunks that follow find nothing to append to.
        text_upload_.reset();
        data = fmt::format("line {} rejected", n);
        answer_later(ordered(status_line("ERROR"), data_text(data)));
        return;
    }
    if (kind == "BEGIN") {
        // BEGIN:path:length
        const std::string_view spec = rest.substr(6);
        // Searches from the right because the path may contain colons: "BEGIN:/a:b.json:12" gives
        // the path "/a:b.json" and the length 12. legacy_line lets BEGIN through only with its
        // colon, so skipping six characters stays inside the text.
        const auto colon = spec.rfind(':');
        Upload upload;
        upload.key = FileKey{"spiffs", std::string(spec.substr(0, colon))};
        upload.total = static_cast<std::uint32_t>(std::stoul(std::string(spec.substr(colon + 1))));
        text_upload_ = std::move(upload);
        data = R"({"status":"ready"})";
    } else if (kind == "CHUNK" && text_upload_) {
        // CHUNK:index:piece
        const std::string_view spec = rest.substr(6);
        // Searches from the left here, because colons after the index belong to the piece.
        const auto colon = spec.find(':');
        const std::string_view piece = spec.substr(colon + 1);
        text_upload_->data.insert(text_upload_->data.end(), piece.begin(), piece.end());
        data = fmt::format(R"({{"status":"progress","received":{}}})", text_upload_->data.size());
    } else if (kind == "END" && text_upload_) {
        // The size is read before the data is moved into the store, since a moved-from buffer no
        // longer tells it.
        data = fmt::format(R"({{"status":"saved","bytes":{}}})", text_upload_->data.size());
        files_->put(text_upload_->key, std::move(text_upload_->data));
        text_upload_.reset();
    } else if (kind == "CANCEL") {
        text_upload_.reset();
        cancels_ += 1;
        data = R"({"status":"cancelled"})";
    } else {
        data = R"({"status":"no upload"})";
    }
    answer_later(ordered(status_line("OK"), data_text(data)));
}

// This and the getters below return copies made under the lock, so a test can go through them
// while the controller keeps working.
std::vector<std::string> Controller::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

std::map<std::string, std::size_t> Controller::upload_line_counts() const {
    std::lock_guard lock(m_);
    return line_counts_;
}

std::vector<Request> Controller::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

// Replaces the observer set before; an empty function turns observing off. The observer is called
// from command() with m_ held, so it should be brief.
void Controller::observe(std::function<void(const Request&)> observer) {
    std::lock_guard lock(m_);
    observer_ = std::move(observer);
}

void Controller::observe_lines(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(m_);
    line_observer_ = std::move(observer);
}

std::size_t Controller::cancels() const {
    std::lock_guard lock(m_);
    return cancels_;
}

std::vector<crypto::Key32> Controller::enrolled_keys() const {
    std::lock_guard lock(m_);
    return config_.enrolled_keys;
}

std::size_t Controller::resets() const {
    std::lock_guard lock(m_);
    return resets_;
}

// Tells whether a channel is open now; the overload with an argument is the handler that opens
// one. An open channel need not be proven.
bool Controller::channel_open() const {
    std::lock_guard lock(m_);
    return channel_.has_value();
}

// Takes effect at the next Enroll request and in the pairing flag of the next channel opening; a
// channel already open is not changed.
void Controller::set_pairing_mode(bool on) {
    std::lock_guard lock(m_);
    config_.pairing_mode = on;
}

}  // namespace qorvi::sim
