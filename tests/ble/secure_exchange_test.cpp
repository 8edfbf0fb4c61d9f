// The simulated controller's pairing side, driven through the simulated radio
// with the back end's own pure message and channel functions writing and
// reading the raw frames.

#include "ble/ble_support.hpp"
#include "secure_channel/channel.hpp"
#include "secure_channel/v3_session.hpp"
#include "v1_transport/tlv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace qorvi::testing {
namespace {

using namespace std::chrono_literals;
using ble::Uuid;
using ble::WriteType;
using core::Bytes;
using core::Outcome;
using ::testing::Contains;
using ::testing::Not;

// The three UUIDs differ only in their last byte, 0a, 09 and 06, so a slip in one digit silently
// addresses another characteristic.
const Uuid kSecureChannel = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a");
const Uuid kAuth = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
const Uuid kDeviceMgmt = ble::uuid("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06");
// A frame is sealed under a kind number, and for these two characteristics it equals the last byte
// of the UUID: 9 for ...0b09 and 6 for ...0b06. A frame sealed under another kind fails to open on
// the device, which send_resets relies on.
constexpr std::uint8_t kAuthKind = 9;
constexpr std::uint8_t kDeviceMgmtKind = 6;

/// A connected, discovered peripheral with SecureChannel and Auth subscribed
/// and a notification stream open, as the pairing code holds it.
struct Link {
    // The handle travels with the stream because each exchange needs both: requests are written
    // through the handle and replies are read from the stream.
    ble::PeripheralHandle p;
    ble::NotificationStream stream;
};

// The stream is opened here, before any request is written, because a stream sees only what
// arrives after it opened; a reply notified earlier would be missed. The checks are EXPECT and not
// ASSERT because ASSERT expands to a plain return, which a coroutine may not contain. A failed
// step is therefore recorded and the coroutine goes on, ending with an empty stream if none could
// be opened.
asio::awaitable<Link> link_up(ble::PeripheralHandle p) {
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    EXPECT_TRUE(co_await p->subscribe(characteristic(*p, kSecureChannel)));
    EXPECT_TRUE(co_await p->subscribe(characteristic(*p, kAuth)));
    auto stream = co_await p->notifications();
    co_return Link{p, stream ? std::move(*stream) : ble::NotificationStream{}};
}

/// The next value notified on `uuid`; other characteristics are passed over.
asio::awaitable<Outcome<Bytes>> reply_on(ble::NotificationStream& stream, Uuid uuid) {
    // The deadline is taken once, outside the loop, so notifications on other characteristics use
    // up the same five seconds and do not extend the wait.
    const auto deadline = core::deadline_after(5s);
    for (;;) {
        auto got = co_await stream.next_until(deadline);
        // A timeout and an ended stream both come out as "no reply"; the caller can't tell them
        // apart.
        if (got.kind != ble::Received::Kind::Notification) co_return core::fail("no reply");
        // A value on another characteristic is taken off the stream and discarded, so replies on
        // two characteristics can't be collected with two calls if they arrive in the other order.
        if (got.notification.uuid == uuid) co_return std::move(got.notification.value);
    }
}

// The early returns of open_channel fill in only the error, which leaves device_flag false. The
// flag therefore says something about the device only once a reply has been decoded.
struct Opened {
    Outcome<secure_channel::V3Channel> channel;
    bool device_flag = false;
};

// Makes a new X25519 key pair for each call, writes the public half unsealed on SecureChannel, and
// derives the channel from the private half and the decoded reply. Nothing of an earlier channel
// is reused, so each new link needs its own call.
asio::awaitable<Opened> open_channel(Link& link) {
    auto host = crypto::x25519_generate();
    EXPECT_TRUE(host);
    const Bytes request = secure_channel::encode_channel_open_request(host->public_key);
    auto written = co_await link.p->write(characteristic(*link.p, kSecureChannel), request, WriteType::WithResponse);
    if (!written) co_return Opened{core::fail(written.error())};
    auto reply = co_await reply_on(link.stream, kSecureChannel);
    if (!reply) co_return Opened{core::fail(reply.error())};
    auto decoded = secure_channel::decode_channel_open_reply(*reply);
    if (!decoded) co_return Opened{core::fail(decoded.error())};
    // Deriving the channel can fail too. That error is passed on in the channel member, so callers
    // must test it even when the exchange itself went well.
    co_return Opened{secure_channel::derive_channel(*host, *decoded), decoded->device_flag};
}

/// One sealed request on Auth and its opened reply.
asio::awaitable<Outcome<Bytes>> auth_exchange(Link& link, secure_channel::V3Channel& channel, Bytes request) {
    // Request and reply are sealed and opened under the same kind on the same channel object,
    // which the caller keeps for further exchanges. Failures to seal, write, receive or open all
    // become the error text of the one Outcome, so a caller sees either the opened plaintext or a
    // reason.
    auto sealed = channel.seal(kAuthKind, request);
    if (!sealed) co_return core::fail(sealed.error().message());
    auto written = co_await link.p->write(characteristic(*link.p, kAuth), *sealed, WriteType::WithResponse);
    if (!written) co_return core::fail(written.error());
    auto reply = co_await reply_on(link.stream, kAuth);
    if (!reply) co_return core::fail(reply.error());
    auto opened = channel.open(kAuthKind, *reply);
    if (!opened) co_return core::fail(opened.error().message());
    co_return std::move(*opened);
}

// Refusals come back in two ways. NotPairable and StoreFull are alternatives of the decoded reply,
// while a result such as Busy arrives as an error, "Enroll rejected: Busy". A caller has to look
// at both.
asio::awaitable<Outcome<secure_channel::EnrollReply>> enroll(Link& link, secure_channel::V3Channel& channel) {
    auto reply = co_await auth_exchange(link, channel, secure_channel::encode_enroll_request());
    if (!reply) co_return core::fail(reply.error());
    co_return secure_channel::decode_enroll_reply(*reply);
}

// The key is taken by reference, and a coroutine does not copy what a reference parameter points
// to. It must outlive the await, which holds for the callers here because they await the call at
// once with a key from their own frame.
asio::awaitable<Outcome<secure_channel::ProveReply>> prove(Link& link, secure_channel::V3Channel& channel,
                                                           const crypto::Key32& key) {
    // The proof is computed from the channel as well as the key, so it is made anew for each call,
    // with the channel that will carry it.
    auto proof = secure_channel::compute_proof(channel, key.span());
    if (!proof) co_return core::fail(proof.error());
    auto reply = co_await auth_exchange(link, channel, secure_channel::encode_prove_request(proof->span()));
    if (!reply) co_return core::fail(reply.error());
    // A proof that does not match is a value, NotAuthorized, whereas a rejection such as
    // StaleProof is an error.
    co_return secure_channel::decode_prove_reply(*reply);
}

// Each outcome starts as the error "not run". If an earlier step fails, the test's ASSERT prints
// that text for the first step not reached, and a skipped step can't pass for a success.
struct Adoption {
    bool device_flag = false;
    Outcome<secure_channel::EnrollReply> enrolled = core::fail("not run");
    Outcome<secure_channel::ProveReply> proved_on_a_new_link = core::fail("not run");
    Outcome<secure_channel::ProveReply> proved_with_another_key = core::fail("not run");
};

/// Adopts: ChannelOpen, Enroll; then, as an unlock would, a new link, a new
/// channel and Prove with the key (and once more with a key the device never
/// gave out).
asio::awaitable<Adoption> adopt_then_unlock(ble::PeripheralHandle p) {
    Adoption out;
    {
        // The first link, its stream and its channel live only in this block. They are gone before
        // the second link is made, so the later proof can rest on nothing but the enrollment key.
        auto link = co_await link_up(p);
        auto opened = co_await open_channel(link);
        EXPECT_TRUE(opened.channel) << opened.channel.error();
        if (!opened.channel) co_return out;
        out.device_flag = opened.device_flag;
        out.enrolled = co_await enroll(link, *opened.channel);
        EXPECT_TRUE(co_await p->disconnect());
    }
    // The pointer is null both when the exchange failed and when the device answered with
    // NotPairable or StoreFull. Either way there is no key to prove with, and both proofs stay
    // "not run".
    const auto* enrolled = out.enrolled ? std::get_if<secure_channel::Enrolled>(&*out.enrolled) : nullptr;
    if (!enrolled) co_return out;
    const crypto::Key32 key(enrolled->enrollment_key.span());

    auto link = co_await link_up(p);
    auto opened = co_await open_channel(link);
    // No expectation is needed here: without a channel the proofs keep their "not run" error, and
    // the test fails on that.
    if (!opened.channel) co_return out;
    out.proved_on_a_new_link = co_await prove(link, *opened.channel, key);
    // A random 32-byte key matches the enrolled one with a chance of 1 in 2^256, so the refusal
    // expected for it is not a matter of luck.
    crypto::Key32 other;
    EXPECT_TRUE(crypto::random_bytes(other.mutable_span()));
    // The second proof goes over the channel on which the right key has just been accepted, which
    // shows that the device judges each proof by itself and does not remember the channel as
    // authorized.
    out.proved_with_another_key = co_await prove(link, *opened.channel, other);
    co_return out;
}

TEST(SimulatedController, EnrollsAComputerAndAcceptsItsProofOnALaterLinkButNotAnotherKey) {
    runtime::Runtime rt(2, 1);
    // Slot 3 is given by the scenario and differs from the default of 0, so finding it in the
    // reply shows that the configured value was carried through.
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1","pairingMode":true,
        "enroll":{"result":0,"slot":3}}]})");
    auto device = fleet.device(0);
    auto r = run(rt, adopt_then_unlock(device.peripheral));

    EXPECT_TRUE(r.device_flag) << "the device is in pairing mode";
    ASSERT_TRUE(r.enrolled) << r.enrolled.error();
    const auto* enrolled = std::get_if<secure_channel::Enrolled>(&*r.enrolled);
    ASSERT_TRUE(enrolled);
    EXPECT_EQ(enrolled->slot, 3);
    // Reads the simulated device's own key store, so that both ends of the enrollment are compared
    // and not just the reply the host decoded.
    const auto held = device.controller->enrolled_keys();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0] == enrolled->enrollment_key) << "the key the host got is the one the device keeps";

    ASSERT_TRUE(r.proved_on_a_new_link) << r.proved_on_a_new_link.error();
    EXPECT_EQ(*r.proved_on_a_new_link, secure_channel::ProveReply::Authorized);
    ASSERT_TRUE(r.proved_with_another_key) << r.proved_with_another_key.error();
    EXPECT_EQ(*r.proved_with_another_key, secure_channel::ProveReply::NotAuthorized);

    const auto log = device.log();
    EXPECT_THAT(log, Contains(sim::note(sim::notes::enrolled(3))));
    EXPECT_THAT(log, Contains(sim::note(std::string(sim::notes::kProveAccepted))));
    EXPECT_THAT(log, Contains(sim::note(std::string(sim::notes::kProveRefused))));
    // Sealing adds 20 bytes to a frame: the 10-byte Reset further down becomes 30. A write shorter
    // than 20 bytes could therefore not have been sealed.
    for (const auto& frame : sim::writes_to(log, kAuth)) EXPECT_GE(frame.size(), 20u) << "every Auth frame is sealed";
}

// Reduces each way an enrollment can end to one string, so that the table test can compare them
// all alike. The "ChannelOpen: " prefix keeps a failure of the key exchange apart from a rejection
// of Enroll itself.
asio::awaitable<std::string> enroll_once(ble::PeripheralHandle p) {
    auto link = co_await link_up(p);
    auto opened = co_await open_channel(link);
    if (!opened.channel) co_return "ChannelOpen: " + opened.channel.error();
    auto reply = co_await enroll(link, *opened.channel);
    if (!reply) co_return reply.error();
    if (std::holds_alternative<secure_channel::NotPairable>(*reply)) co_return "NotPairable";
    if (std::holds_alternative<secure_channel::StoreFull>(*reply)) co_return "StoreFull";
    // The other alternatives have been returned above, so std::get finds Enrolled here; for any
    // other alternative it would throw.
    co_return "Enrolled slot " + std::to_string(std::get<secure_channel::Enrolled>(*reply).slot);
}

TEST(SimulatedController, AnswersEnrollAsItsScenarioSays) {
    // The cases show which setting wins: without a given slot the device uses 0, and with pairing
    // mode off it answers NotPairable even though a slot is configured. Results 20 and 17 both
    // refuse, the first as the value StoreFull and the second as an error.
    const struct {
        const char* peripheral;
        const char* want;
    } cases[] = {
        {R"("pairingMode":true)", "Enrolled slot 0"},
        {R"("pairingMode":true,"enroll":{"slot":7})", "Enrolled slot 7"},
        {R"("pairingMode":false,"enroll":{"slot":7})", "NotPairable"},
        {R"("pairingMode":true,"enroll":{"result":20})", "StoreFull"},
        {R"("pairingMode":true,"enroll":{"result":17})", "Enroll rejected: Busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peripheral);
        runtime::Runtime rt(2, 1);
        // The case's text is spliced into the peripheral's JSON object, so it must be a list of
        // members without braces. A new fleet for each case keeps one case's enrollment out of the
        // next.
        auto fleet =
            fleet_of(std::string(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1",)") + c.peripheral + "}]}");
        EXPECT_EQ(run(rt, enroll_once(fleet.device(0).peripheral)), c.want);
    }
}

// The key is taken by value, so it lives in this coroutine's frame for as long as prove refers to
// it.
asio::awaitable<std::string> prove_with_stored_key(ble::PeripheralHandle p, crypto::Key32 key) {
    auto link = co_await link_up(p);
    auto opened = co_await open_channel(link);
    if (!opened.channel) co_return opened.channel.error();
    auto reply = co_await prove(link, *opened.channel, key);
    if (!reply) co_return reply.error();
    co_return *reply == secure_channel::ProveReply::Authorized ? "Authorized" : "NotAuthorized";
}

TEST(SimulatedController, ChecksProofsAgainstTheKeysOfItsScenario) {
    // 64 hex digits make 32 bytes, each 0xaa. This is the key written out in the first and last
    // cases below, and one that the "bbbb..." case does not hold.
    const std::string key_hex(64, 'a');
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(core::from_hex(key_hex)->data(), 32));
    // The first two cases compare the proof with the stored keys. In the last two, "prove" fixes
    // the answer whatever the keys are: result 0 authorizes with no key enrolled, and result 6
    // rejects a proof made with the right key.
    const struct {
        const char* peripheral;
        const char* want;
    } cases[] = {
        {R"("enrolledKeys":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])", "Authorized"},
        {R"("enrolledKeys":["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"])", "NotAuthorized"},
        {R"("enrolledKeys":[],"prove":{"result":0})", "Authorized"},
        {R"("enrolledKeys":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"prove":{"result":6})",
         "Prove rejected: StaleProof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peripheral);
        runtime::Runtime rt(2, 1);
        auto fleet =
            fleet_of(std::string(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1",)") + c.peripheral + "}]}");
        EXPECT_EQ(run(rt, prove_with_stored_key(fleet.device(0).peripheral, key)), c.want);
    }
}

// The strings start empty, while a write that succeeds gives "ok". A step that was never reached
// therefore fails its comparison.
struct Resets {
    std::string plain_reset;
    std::string wrong_kind;
    std::string genuine;
    std::size_t frame_len = 0;
};

/// DeviceMgmt::Reset: 01 06 10 00 05 "RESET", sealed with kind 6.
asio::awaitable<Resets> send_resets(ble::PeripheralHandle p) {
    Resets out;
    auto link = co_await link_up(p);
    auto opened = co_await open_channel(link);
    if (!opened.channel) co_return out;
    auto& channel = *opened.channel;
    // One record gives the bytes 10 00 05 and the five letters of "RESET"; with the leading 01 06
    // the frame is 10 bytes long.
    const std::vector<v1_transport::TlvRecord> records{
        v1_transport::TlvRecord{0x10, v1_transport::text_bytes("RESET")}};
    const auto plaintext = v1_transport::encode_frame(0x06, records).value();
    const auto mgmt = characteristic(*p, kDeviceMgmt);

    // The genuine frame goes last. Had one of the two before it been obeyed as well, the device
    // would count more than one reset.
    out.plain_reset = error_of(co_await p->write(mgmt, plaintext, WriteType::WithResponse));
    // This frame is sealed correctly on the live channel and differs from the genuine one in its
    // kind, 4 in place of 6, so its refusal shows that the kind is part of what is authenticated.
    auto under_command_kind = channel.seal(4, plaintext).value();
    out.wrong_kind = error_of(co_await p->write(mgmt, under_command_kind, WriteType::WithResponse));
    auto sealed = channel.seal(kDeviceMgmtKind, plaintext).value();
    out.frame_len = sealed.size();
    out.genuine = error_of(co_await p->write(mgmt, sealed, WriteType::WithResponse));
    co_return out;
}

TEST(SimulatedController, OpensAResetFrameAndNothingElseResetsIt) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1",
        "enrolledKeys":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]}]})");
    auto device = fleet.device(0);
    auto r = run(rt, send_resets(device.peripheral));

    EXPECT_EQ(r.plain_reset, "ok");
    EXPECT_EQ(r.wrong_kind, "ok") << "the write itself succeeds; the device drops the frame";
    EXPECT_EQ(r.genuine, "ok");
    // The 10 bytes of plaintext plus 20 added by sealing.
    EXPECT_EQ(r.frame_len, 30u);
    // Three frames were written and all three writes reported "ok", so the write results can't
    // tell which was obeyed. The device's own count does.
    EXPECT_EQ(device.controller->resets(), 1u);
    // The scenario starts with one enrolled key, so an empty list means that it was removed.
    EXPECT_TRUE(device.controller->enrolled_keys().empty()) << "a reset forgets every enrolled computer";
    const auto log = device.log();
    EXPECT_THAT(log, Contains(sim::note(sim::notes::dropped("DeviceMgmt", "frame failed authentication"))));
    EXPECT_THAT(log, Contains(sim::note(std::string(sim::notes::kReset))));
}

TEST(SimulatedController, AChannelGoesWithTheLink) {
    runtime::Runtime rt(2, 1);
    auto fleet = fleet_of(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1","pairingMode":true}]})");
    auto device = fleet.device(0);
    // The lambda captures nothing and gets the handle as a parameter, which is kept in the
    // coroutine's frame. Captures would stay in the lambda object, which the coroutine must not
    // outlive.
    auto opened_then_dropped = [](ble::PeripheralHandle p) -> asio::awaitable<bool> {
        auto link = co_await link_up(p);
        auto opened = co_await open_channel(link);
        co_return opened.channel.has_value();
    };
    ASSERT_TRUE(run(rt, opened_then_dropped(device.peripheral)));
    // The coroutine has ended and its Link and host channel are destroyed, yet the device still
    // has its channel open: letting go of the host's objects does not end the link.
    EXPECT_TRUE(device.controller->channel_open());
    device.peripheral->drop_link();
    EXPECT_FALSE(device.controller->channel_open());
    // Losing the link closes the channel but must not be taken for a reset, which would also
    // forget the enrolled computers.
    EXPECT_THAT(device.log(), Not(Contains(sim::note(std::string(sim::notes::kReset)))));
}

}  // namespace
}  // namespace qorvi::testing
