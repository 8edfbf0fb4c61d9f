/*
 * Runs the pairing conversation with a connected controller as coroutines that turn a failing step
 * into an error text. Requests go out as characteristic writes, and replies come back as
 * notifications that await_notification picks from the caller's stream. open_secure_channel comes
 * first, since its V3Channel seals and opens what v3_prove and v3_enroll pass through
 * v3_auth_exchange; subscribe_auth must also have run before those two. The steps share the
 * stream, so they run one after another: a wait drops notifications meant for another step.
 */
#include "secure_channel/exchange.hpp"

#include "v1_transport/gatt.hpp"

#include <fmt/format.h>

#include <optional>

namespace qorvi::secure_channel {

namespace {

using core::fail;
namespace gatt = v1_transport::gatt;

/// Wipes a plaintext that may carry a key when it goes.
struct WipeOnExit {
    // The guard refers to the buffer and does not own it. Declare it after the buffer, so that it
    // is destroyed first and the bytes still exist when they are wiped.
    Bytes& bytes;
    ~WipeOnExit() { crypto::cleanse(bytes); }
};

}  // namespace

core::Outcome<ble::Characteristic> find_characteristic(const ble::Peripheral& peripheral, const ble::Uuid& uuid) {
    for (auto& characteristic : peripheral.characteristics())
        if (characteristic.uuid == uuid) return characteristic;
    return fail(fmt::format("characteristic {} not found", uuid.text()));
}

Task<core::Bytes> await_notification(ble::NotificationStream& stream, const ble::Uuid& characteristic,
                                     core::Clock::duration limit) {
    // Fixed once, before the loop: with a 5 s limit, a foreign notification at 4 s leaves 1 s for
    // the next wait, not another 5 s.
    const auto deadline = core::deadline_after(limit);
    const auto timed_out = [&] { return fail(fmt::format("timeout waiting for notify on {}", characteristic.text())); };
    for (;;) {
        // Checked on every pass, so a run of notifications from other characteristics cannot keep
        // the loop going past the deadline.
        if (core::Clock::now() >= deadline) co_return timed_out();
        auto received = co_await stream.next_until(deadline);
        switch (received.kind) {
            case ble::Received::Kind::TimedOut:
                co_return timed_out();
            case ble::Received::Kind::Ended:
                co_return fail("notification stream closed unexpectedly");
            case ble::Received::Kind::Notification:
                if (received.notification.uuid == characteristic) co_return std::move(received.notification.value);
                break;
        }
    }
}

Task<void> subscribe_auth(ble::Peripheral& peripheral) {
    auto auth = find_characteristic(peripheral, gatt::kAuth);
    if (!auth) co_return fail(std::move(auth.error()));
    if (auto subscribed = co_await peripheral.subscribe(*auth); !subscribed)
        co_return fail(fmt::format("subscribe Auth: {}", subscribed.error()));
    co_return core::Outcome<void>{};
}

Task<V3Channel> open_secure_channel(ble::Peripheral& peripheral, ble::NotificationStream& stream) {
    auto secure_channel = find_characteristic(peripheral, gatt::kSecureChannel);
    if (!secure_channel) co_return fail(std::move(secure_channel.error()));
    // Subscribed before the request is written, because the reply comes as a notification and a
    // quick one could otherwise be missed.
    if (auto subscribed = co_await peripheral.subscribe(*secure_channel); !subscribed)
        co_return fail(fmt::format("subscribe SecureChannel: {}", subscribed.error()));

    // The ephemeral secret lives in `host` only, which wipes it when it goes.
    auto host = crypto::x25519_generate();
    if (!host) co_return fail(fmt::format("generate host key: {}", host.error()));
    const Bytes request = encode_channel_open_request(host->public_key);
    if (auto written = co_await peripheral.write(*secure_channel, request, ble::WriteType::WithResponse); !written)
        co_return fail(fmt::format("write ChannelOpen: {}", written.error()));

    auto reply = co_await await_notification(stream, gatt::kSecureChannel, kReplyLimit);
    if (!reply) co_return fail(fmt::format("ChannelOpen reply: {}", reply.error()));
    auto decoded = decode_channel_open_reply(*reply);
    if (!decoded) co_return fail(std::move(decoded.error()));
    co_return derive_channel(*host, *decoded);
}

Task<Bytes> v3_auth_exchange(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel,
                             std::span<const std::uint8_t> request) {
    auto auth = find_characteristic(peripheral, gatt::kAuth);
    if (!auth) co_return fail(std::move(auth.error()));
    // Sealed after the lookup, so a missing characteristic does not cost a send counter.
    auto sealed = channel.seal(frame_kind::kAuth, request);
    if (!sealed) co_return fail(fmt::format("seal Auth frame: {}", sealed.error().message()));
    if (auto written = co_await peripheral.write(*auth, *sealed, ble::WriteType::WithResponse); !written)
        co_return fail(fmt::format("write Auth frame: {}", written.error()));

    auto reply = co_await await_notification(stream, gatt::kAuth, kReplyLimit);
    if (!reply) co_return fail(fmt::format("Auth reply: {}", reply.error()));
    // What opens here is still a TLV reply. The result code inside is judged by the caller's
    // decoder, so success does not mean the device agreed.
    auto opened = channel.open(frame_kind::kAuth, *reply);
    if (!opened) co_return fail(fmt::format("open Auth reply: {}", opened.error().message()));
    co_return std::move(*opened);
}

Task<ProveReply> v3_prove(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel,
                          std::span<const std::uint8_t, kEnrollmentKeyLen> enrollment_key) {
    // The proof covers this channel's nonce and both public keys, so it has to be computed anew
    // for a new channel.
    auto proof = compute_proof(channel, enrollment_key);
    if (!proof) co_return fail(std::move(proof.error()));
    Bytes request = encode_prove_request(proof->span());
    WipeOnExit wipe_request{request};
    auto reply = co_await v3_auth_exchange(peripheral, stream, channel, request);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return decode_prove_reply(*reply);
}

Task<EnrollReply> v3_enroll(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel) {
    // The temporary request lives until the whole co_await expression is done, so the span taken
    // from it stays valid across the suspensions.
    auto reply = co_await v3_auth_exchange(peripheral, stream, channel, encode_enroll_request());
    if (!reply) co_return fail(std::move(reply.error()));
    WipeOnExit wipe_reply{*reply};  // it carries the enrollment key
    // The decoded answer is built before the guard wipes the reply, and it holds its own copy of
    // the key.
    co_return decode_enroll_reply(*reply);
}

Task<DeviceInfo> read_device_info(ble::Peripheral& peripheral) {
    auto characteristic = find_characteristic(peripheral, gatt::kDeviceInfo);
    if (!characteristic) co_return fail(std::move(characteristic.error()));
    auto value = co_await peripheral.read(*characteristic);
    if (!value) co_return fail(fmt::format("read DeviceInfo: {}", value.error()));
    co_return parse_device_info(*value);
}

}  // namespace qorvi::secure_channel
