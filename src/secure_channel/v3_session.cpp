/*
 * Translates the pairing messages to and from TLV envelopes and does the two key computations
 * around them, without any input or output of its own. A reply passes through decode_reply, which
 * checks the envelope and reads the result code; the message's decoder then judges that code
 * before it takes another record. A decoded ChannelOpen reply feeds derive_channel, and the
 * resulting channel supplies the nonce and public keys for compute_proof. Both computations depend
 * on an exact byte order that the device has to share.
 */
#include "secure_channel/v3_session.hpp"

#include "v1_transport/tlv.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::secure_channel {

namespace {

namespace tag = v1_transport::tag;
using v1_transport::ResultCode;
using v1_transport::TlvFrame;
using v1_transport::TlvRecord;

constexpr std::uint8_t kTypeOne = 0x01;  // ChannelOpen and Enroll; the characteristic tells them apart
constexpr std::uint8_t kTypeProve = 0x02;

/// A frame whose record values never exceed 32 bytes, which always encodes.
Bytes encode_small(std::uint8_t type, std::vector<TlvRecord> records) {
    // Unwrapped without a check, which holds while callers pass at most a 32-byte key or proof. A
    // longer or variable value needs encode_frame and its error path.
    return v1_transport::encode_frame(type, records).value();
}

/// The envelope and its result record, with the message's name before
/// either error: "Enroll decode: frame too short".
struct DecodedReply {
    TlvFrame frame;
    ResultCode code;
};
core::Outcome<DecodedReply> decode_reply(std::string_view message, std::span<const std::uint8_t> bytes) {
    auto frame = v1_transport::decode_frame(bytes);
    if (!frame) return core::fail(fmt::format("{} decode: {}", message, frame.error().message()));
    auto code = v1_transport::read_result(*frame);
    if (!code) return core::fail(fmt::format("{} result: {}", message, code.error().message()));
    return DecodedReply{std::move(*frame), *code};
}

/// The first record of `wanted`, exactly N bytes long.
template <std::size_t N>
core::Outcome<std::span<const std::uint8_t, N>> required(const TlvFrame& frame, std::uint8_t wanted,
                                                         std::string_view name) {
    const TlvRecord* record = frame.first(wanted);
    if (!record) return core::fail(fmt::format("reply missing {} (TLV {})", name, core::hex_byte(wanted)));
    // The size has to match before the fixed-size span is formed, as a wrong count there is
    // undefined behaviour. A 33-byte server_pub ends here with "server_pub is 33 bytes, expected
    // 32".
    if (record->value.size() != N)
        return core::fail(fmt::format("{} is {} bytes, expected {}", name, record->value.size(), N));
    // A view into the frame, so callers copy the bytes out while the frame still exists.
    return std::span<const std::uint8_t, N>(record->value.data(), N);
}

/// The first byte of the first record of `wanted`, if it has one.
std::optional<std::uint8_t> first_byte(const TlvFrame& frame, std::uint8_t wanted) {
    const TlvRecord* record = frame.first(wanted);
    // Missing and empty records look the same to the callers, which fall back to 0 for both.
    if (!record || record->value.empty()) return std::nullopt;
    return record->value[0];
}

/// Wipes every record value of a decoded frame when it goes.
struct WipeRecords {
    TlvFrame& frame;
    ~WipeRecords() {
        for (auto& record : frame.records) crypto::cleanse(record.value);
    }
};

std::string rejected(std::string_view message, ResultCode code) {
    return fmt::format("{} rejected: {}", message, v1_transport::result_code_name(code));
}

}  // namespace

Bytes encode_channel_open_request(std::span<const std::uint8_t, crypto::kX25519KeySize> host_pub) {
    return encode_small(kTypeOne, {TlvRecord{tag::kHostPub, Bytes(host_pub.begin(), host_pub.end())}});
}

Bytes encode_enroll_request() { return encode_small(kTypeOne, {}); }

Bytes encode_prove_request(std::span<const std::uint8_t, kProofLen> proof) {
    TlvRecord record{tag::kProof, Bytes(proof.begin(), proof.end())};
    Bytes out = encode_small(kTypeProve, {record});
    crypto::cleanse(record.value);
    // These bytes still contain the proof; v3_prove wipes them after the exchange.
    return out;
}

core::Outcome<ChannelOpenReply> decode_channel_open_reply(std::span<const std::uint8_t> bytes) {
    auto reply = decode_reply("ChannelOpen", bytes);
    if (!reply) return core::fail(reply.error());
    if (reply->code != ResultCode::Ok) return core::fail(rejected("ChannelOpen", reply->code));

    ChannelOpenReply out;
    auto server_pub = required<crypto::kX25519KeySize>(reply->frame, tag::kServerPub, "server_pub");
    if (!server_pub) return core::fail(server_pub.error());
    std::ranges::copy(*server_pub, out.server_pub.begin());
    auto nonce = required<kChannelNonceLen>(reply->frame, tag::kChannelNonce, "channel_nonce");
    if (!nonce) return core::fail(nonce.error());
    std::ranges::copy(*nonce, out.channel_nonce.begin());
    out.device_flag = first_byte(reply->frame, tag::kPairingMode).value_or(0) != 0;
    return out;
}

core::Outcome<EnrollReply> decode_enroll_reply(std::span<const std::uint8_t> bytes) {
    auto reply = decode_reply("Enroll", bytes);
    if (!reply) return core::fail(reply.error());
    // Set up before the code is judged, so that refused replies and those with an unusable key
    // record are wiped too.
    WipeRecords wipe{reply->frame};
    switch (reply->code) {
        case ResultCode::Ok:
            break;
        case ResultCode::NotInPairingMode:
            // The two refusals are answers, not errors, so a caller can tell them from a failed
            // exchange by type.
            return NotPairable{};
        case ResultCode::EnrollStoreFull:
            return StoreFull{};
        default:
            return core::fail(rejected("Enroll", reply->code));
    }
    auto key = required<kEnrollmentKeyLen>(reply->frame, tag::kEnrollmentKey, "enrollment_key");
    if (!key) return core::fail(key.error());
    // The Enrolled value takes its copy of the key before `wipe` clears the frame that `key`
    // points into.
    return Enrolled{EnrollmentKey(*key), first_byte(reply->frame, tag::kSlot).value_or(0)};
}

core::Outcome<ProveReply> decode_prove_reply(std::span<const std::uint8_t> bytes) {
    auto reply = decode_reply("Prove", bytes);
    if (!reply) return core::fail(reply.error());
    switch (reply->code) {
        case ResultCode::Ok:
            return ProveReply::Authorized;
        case ResultCode::NotAuthorized:
            return ProveReply::NotAuthorized;
        default:
            return core::fail(rejected("Prove", reply->code));
    }
}

core::Outcome<Proof> compute_proof(const V3Channel& channel,
                                   std::span<const std::uint8_t, kEnrollmentKeyLen> enrollment_key) {
    std::array<std::uint8_t, kChannelNonceLen + 2 * crypto::kX25519KeySize> message{};
    // Each copy returns the place where the next one starts: the nonce at 0, host_pub at 16,
    // server_pub at 48, 80 bytes in all. Another order would give another MAC.
    auto at = std::ranges::copy(channel.channel_nonce, message.begin()).out;
    at = std::ranges::copy(channel.host_pub, at).out;
    std::ranges::copy(channel.server_pub, at);
    auto mac = crypto::hmac_sha256(enrollment_key, message);
    if (!mac) return core::fail("compute proof: " + mac.error());
    Proof proof{std::span<const std::uint8_t, kProofLen>(*mac)};
    // The proof has its own copy by now, and the raw MAC is the same secret, so it is wiped as
    // well.
    crypto::cleanse(*mac);
    return proof;
}

core::Outcome<V3Channel> derive_channel(const crypto::X25519KeyPair& host, const ChannelOpenReply& reply) {
    auto shared = crypto::x25519_derive(host.secret, reply.server_pub);
    if (!shared) {
        // An all-zero shared secret would not depend on our secret at all, so no key may be
        // derived from it. It gets its own message, apart from other failures.
        if (shared.error().kind == crypto::X25519Error::Kind::DegenerateSharedSecret)
            return core::fail("device returned a degenerate handshake key — refusing to continue");
        return core::fail(shared.error().detail);
    }
    // The view's size leaves out the terminating zero, so HKDF gets exactly the 17 characters of
    // the label.
    const std::span info(reinterpret_cast<const std::uint8_t*>(kChannelKeyInfo.data()), kChannelKeyInfo.size());
    auto key = crypto::hkdf_sha256<crypto::kAes256KeySize>(reply.channel_nonce, shared->span(), info);
    if (!key) return core::fail("derive channel key: " + key.error());

    V3Channel channel;
    channel.key = *key;
    channel.host_pub = host.public_key;
    channel.server_pub = reply.server_pub;
    channel.channel_nonce = reply.channel_nonce;
    channel.device_flag = reply.device_flag;
    return channel;
}

}  // namespace qorvi::secure_channel
