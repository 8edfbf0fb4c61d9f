#pragma once
// The v3 pairing messages, each one TLV envelope, and the pure steps around
// them:
//
//   ChannelOpen  request 01 01 [A0: host X25519 public key]         SecureChannel, in the clear
//                reply   [00 result][A1 server_pub][A2 channel_nonce][77 pairing-mode flag]?
//   Enroll       request 01 01                                       Auth, sealed (kind 9)
//                reply   [00 result][75 enrollment key][76 slot]?
//   Prove        request 01 02 [74: proof]                           Auth, sealed (kind 9)
//                reply   [00 result]
//
// Replies are known by the characteristic they arrive on: their message type
// is not looked at, unknown tags are ignored, and of each tag the first record
// counts. The decoders never hold state; every malformed reply is one text,
// and no text ever carries a key or a proof.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"
#include "secure_channel/channel.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace qorvi::secure_channel {

inline constexpr std::size_t kEnrollmentKeyLen = 32;
inline constexpr std::size_t kProofLen = 32;
using EnrollmentKey = crypto::Secret<kEnrollmentKeyLen>;
using Proof = crypto::Secret<kProofLen>;

/// The HKDF info of the channel key.
inline constexpr std::string_view kChannelKeyInfo = "qorvi-ble-chan-v1";

struct ChannelOpenReply {
    crypto::X25519Public server_pub{};
    ChannelNonce channel_nonce{};
    /// True when a pairing-mode record is present and its first byte is not 0.
    bool device_flag = false;
};

/// The device enrolled this computer.
struct Enrolled {
    EnrollmentKey enrollment_key;
    /// The first byte of the slot record; 0 when there is none or it is empty.
    std::uint8_t slot = 0;
};
/// NotInPairingMode: the device does not take a new computer now.
struct NotPairable {
    bool operator==(const NotPairable&) const = default;
};
/// EnrollStoreFull: the device's store of enrolled computers is full.
struct StoreFull {
    bool operator==(const StoreFull&) const = default;
};
using EnrollReply = std::variant<Enrolled, NotPairable, StoreFull>;

enum class ProveReply { Authorized, NotAuthorized };

// ---- requests ----

/// 01 01 A0 00 20 and the key (37 bytes).
Bytes encode_channel_open_request(std::span<const std::uint8_t, crypto::kX25519KeySize> host_pub);
/// 01 01: the envelope of type 1 without records.
Bytes encode_enroll_request();
/// 01 02 74 00 20 and the proof (37 bytes).
Bytes encode_prove_request(std::span<const std::uint8_t, kProofLen> proof);

// ---- replies (Enroll and Prove already opened from their sealed frames) ----

core::Outcome<ChannelOpenReply> decode_channel_open_reply(std::span<const std::uint8_t> bytes);
/// The key is wiped from every buffer of the decoder; `bytes` belongs to the
/// caller, who wipes it (crypto::cleanse) once decoded.
core::Outcome<EnrollReply> decode_enroll_reply(std::span<const std::uint8_t> bytes);
core::Outcome<ProveReply> decode_prove_reply(std::span<const std::uint8_t> bytes);

// ---- pure steps ----

/// HMAC-SHA256 keyed with the enrollment key over channel_nonce ‖ host_pub ‖
/// server_pub (80 bytes). Does not touch the counters.
core::Outcome<Proof> compute_proof(const V3Channel& channel,
                                   std::span<const std::uint8_t, kEnrollmentKeyLen> enrollment_key);

/// The key agreement once the device has answered ChannelOpen: the X25519
/// shared secret of our ephemeral secret and the device's key (refused when
/// it is all zero), then the channel key by HKDF-SHA256 with the channel
/// nonce as salt and kChannelKeyInfo as info. The shared secret is wiped
/// before this returns; the caller drops `host` right after.
core::Outcome<V3Channel> derive_channel(const crypto::X25519KeyPair& host, const ChannelOpenReply& reply);

}  // namespace qorvi::secure_channel
