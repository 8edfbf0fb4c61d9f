// The notification dispatcher over a plain state value: the routes, the
// drops and their lines, with and without a secure channel. Sealed frames
// are made here the way the device makes them (direction byte 0x01).

#include "device_service/connection.hpp"
#include "device_service/state.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/recording_events.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::device_service {
namespace {

using core::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// Channels, reply routes and waiters in the state are keyed by this exact spelling; another letter
// case counts as another device.
constexpr std::string_view kId = "AA:BB:CC:00:00:01";

// Meant for literals in the tests: malformed hex has no value to return, so text with spaces must
// be cleaned first.
Bytes hex(std::string_view text) { return core::from_hex(text).value(); }

/// A device-side seal: counter, then AES-256-GCM under nonce 01 ‖ 0⁷ ‖ counter.
Bytes device_seal(const crypto::Key32& key, std::uint8_t kind, std::uint32_t counter, const Bytes& plain) {
    // The nonce is 12 bytes: the direction byte, seven zeros, and the counter in the last four. A
    // frame sealed with another direction byte would not open as one from the device.
    crypto::GcmNonce nonce{};
    nonce[0] = 0x01;
    // Writes the counter with its highest byte first: i = 0 shifts by 24 and i = 3 by 0, so
    // counter 7 fills nonce bytes 8 to 11 with 00 00 00 07.
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(counter >> (8 * (3 - i)));
    // The kind is authenticated but not sent. The receiver supplies it from the characteristic the
    // frame came in on, so a frame moved to another characteristic fails to open.
    const std::uint8_t aad[] = {kind};
    // The counter travels in clear before the ciphertext because the receiver needs it to rebuild
    // the nonce. With the 16-byte tag a frame grows by 20 bytes: 6 plain bytes become 26, and 2
    // become 22.
    Bytes out{static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
              static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    auto sealed = crypto::aes256gcm_seal(key.span(), nonce, aad, plain).value();
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Yields the bytes 1 to 32. The fixture's channel and the frames sealed in the tests both take
// their key from here, so they always match.
crypto::Key32 test_key() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return crypto::Key32(std::span<const std::uint8_t, 32>(bytes));
}

// Holds a bare state with no service or radio behind it, so a test can plant a channel, route or
// waiter and look at what a single notification changed.
struct Fixture {
    DeviceServiceState state;
    // Shared with the handle built for every dispatch, so the events can be read from here after
    // the call has returned.
    std::shared_ptr<qorvi::testing::RecordingEventSink> sink = std::make_shared<qorvi::testing::RecordingEventSink>();

    // An unlisted device has no entry in the device list but can still have a channel; the two
    // flags are independent.
    Fixture(bool with_channel, std::string_view format = "json", bool listed = true) {
        if (listed) {
            BleDeviceSnapshot entry;
            entry.device_id = std::string(kId);
            entry.protocol_format = std::string(format);
            state.devices.push_back(entry);
        }
        if (with_channel) {
            // Only the key is set, so the channel has not accepted a counter yet and takes a first
            // frame at 0 as well as at 7.
            secure_channel::V3Channel channel;
            channel.key = test_key();
            state.channels[std::string(kId)] = std::make_shared<SharedChannel>(std::move(channel));
        }
    }

    /// Dispatches and answers the route flag and the lines printed.
    std::pair<bool, std::string> dispatch(const ble::Uuid& uuid, Bytes value, std::string_view device = kId) {
        // The capture has to begin before the dispatch, since the lines are printed during the
        // call.
        qorvi::testing::LogCapture captured;
        // The result says whether the notification came in on the Command characteristic, not
        // whether something took the frame.
        const bool command =
            dispatch_notification(state, device, ble::Notification{uuid, std::move(value)}, gatt::kLegacyStatus,
                                  gatt::kLegacyData, gatt::kCommand, gatt::kEvent, core::AppHandle(sink, {}));
        return {command, captured.take_out()};
    }
};

TEST(Dispatch, EventsBecomeInterfaceEvents) {
    // After two leading bytes a frame is a run of records: tag, two-byte length, value. In the
    // first row 30 0002 0006 gives event id 6 and 31 0002 7570 the payload "up". The undecodable
    // row announces five bytes and has none. An OTA payload that is not valid UTF-8 becomes an
    // empty text, but the event still goes out.
    const struct {
        const char* name;
        const char* frame;
        const char* event;  // nothing emitted when empty
        const char* payload;  // compact JSON
        // Matched as a part of the output, so a row names only the piece that matters to it.
        const char* line;
    } cases[] = {
        {"iot connected, payload only logged", "0101300002000631000275 70", "iot-event",
         R"({"deviceId":"AA:BB:CC:00:00:01","event":"connected"})", "event_id=0x0006 payload=\"up\""},
        {"iot disconnected", "01013000020007", "iot-event",
         R"({"deviceId":"AA:BB:CC:00:00:01","event":"disconnected"})", "event_id=0x0007 payload=\"\""},
        {"ota progress passed on as text", "0101300002000a3100077b2270223a317d", "ota-progress",
         R"({"deviceId":"AA:BB:CC:00:00:01","payload":"{\"p\":1}"})", "payload=\"{\\\"p\\\":1}\""},
        {"ota progress without payload", "0101300002000a", "ota-progress",
         R"({"deviceId":"AA:BB:CC:00:00:01","payload":""})", "event_id=0x000A"},
        {"ota progress with invalid UTF-8", "0101300002000a310002c328", "ota-progress",
         R"({"deviceId":"AA:BB:CC:00:00:01","payload":""})", "payload=\"\""},
        {"the first event id counts", "01013000020006300002000a", "iot-event",
         R"({"deviceId":"AA:BB:CC:00:00:01","event":"connected"})", "event_id=0x0006"},
        {"0x0106 is not 0x0006", "01013000020106", "", "", "event_id=0x0106"},
        {"short event id", "010130000106", "", "", "[v1-event] AA:BB:CC:00:00:01: missing or short event_id TLV"},
        {"no event id", "0101310000", "", "", "missing or short event_id TLV"},
        {"undecodable", "0101300005", "", "", "[v1-event] AA:BB:CC:00:00:01: decode error: truncated TLV record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps the sink free of earlier events, which the count of
        // exactly one relies on.
        Fixture f(false);
        std::string frame_hex(c.frame);
        // Spaces in the table are only there for reading and must go before the hex is parsed.
        std::erase(frame_hex, ' ');
        auto [command, out] = f.dispatch(gatt::kEvent, hex(frame_hex));
        EXPECT_FALSE(command);
        EXPECT_THAT(out, HasSubstr(c.line));
        auto events = f.sink->events();
        // An unknown or unreadable event is still logged, as checked above, but must not reach the
        // interface.
        if (*c.event == '\0') {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, c.event);
            EXPECT_EQ(core::compact(events[0].payload), c.payload);
        }
    }
}

TEST(Dispatch, CommandAndSessionRoutes) {
    {
        SCOPED_TRACE("command without a request; empty frame");
        Fixture f(false);
        // Even an empty frame with nobody waiting is reported as a command frame. It has no first
        // byte, so the hint about a sealed frame must not appear.
        auto [command, out] = f.dispatch(gatt::kCommand, {});
        EXPECT_TRUE(command);
        EXPECT_THAT(
            out, HasSubstr("[v1] Command frame from AA:BB:CC:00:00:01 with no pending request (0 bytes); discarding."));
        EXPECT_THAT(out, Not(HasSubstr("SEALED")));
    }
    {
        SCOPED_TRACE("command to its request; the route stays, a dead one goes");
        Fixture f(false);
        auto [sender, receiver] = make_frame_queue();
        // The state owns the sending end and the test keeps the receiving end, in place of a
        // request that is waiting for its reply.
        f.state.v1_reply_routes.emplace(std::string(kId), std::move(sender));
        EXPECT_TRUE(f.dispatch(gatt::kCommand, hex("01010000")).first);
        // Delivery leaves the route in place, so later frames for the same request still find it.
        EXPECT_TRUE(f.state.v1_reply_routes.contains(kId));
        { FrameReceiver gone = std::move(receiver); }
        // The receiver was destroyed in the block above. A closed queue is only noticed on the
        // next frame, which removes the route without printing and still answers true.
        auto [command, out] = f.dispatch(gatt::kCommand, hex("01010000"));
        EXPECT_TRUE(command);
        EXPECT_FALSE(f.state.v1_reply_routes.contains(kId));
        EXPECT_EQ(out, "");
    }
    {
        SCOPED_TRACE("session Ok without a waiter still counts");
        Fixture f(false);
        // The Ok is recorded on the device even though no waiter is registered, so a session
        // result that arrives unasked is not lost.
        auto [command, out] = f.dispatch(gatt::kSession, hex("018100000100"));
        EXPECT_FALSE(command);
        EXPECT_TRUE(f.state.session_ok_devices.contains(kId));
        EXPECT_EQ(out, "");
    }
    {
        SCOPED_TRACE("session NotAuthorized goes to the waiter only");
        Fixture f(false);
        auto [sender, receiver] = make_frame_queue();
        f.state.session_start_waiters.emplace(std::string(kId), std::move(sender));
        // The last byte is the result: 00 above was Ok, 05 is a refusal. The refusal must not mark
        // the session as open, and is checked below as the very frame the waiter receives.
        f.dispatch(gatt::kSession, hex("018100000105"));
        EXPECT_FALSE(f.state.session_ok_devices.contains(kId));
        // The frame waits in the queue; dropping the waiter's end closes it behind the frame.
        f.state.session_start_waiters.clear();
        std::optional<Bytes> got;
        // The queue is read by a coroutine, so it needs a context to run on. With the sending end
        // gone the read cannot stay pending, and run returns once the coroutine is done.
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await receiver.next(); }, asio::detached);
        io.run();
        // An empty optional is unequal to any bytes, so this also fails if the queue closed
        // without handing over the frame.
        EXPECT_EQ(got, hex("018100000105"));
    }
    {
        SCOPED_TRACE("session with a two-byte result is no Ok");
        Fixture f(false);
        // The result here is two zero bytes. Testing only the first, or the value as a number,
        // would take it for an Ok.
        f.dispatch(gatt::kSession, hex("01810000020000"));
        EXPECT_FALSE(f.state.session_ok_devices.contains(kId));
    }
}

TEST(Dispatch, DropsAndUnsealing) {
    const auto key = test_key();
    // Rows with a channel must open the frame before it is routed; rows without one take the bytes
    // as they come. The kind has to fit the characteristic: 3 opens on Session and 7 on
    // Diagnostics, while 4 on Session is dropped.
    const struct {
        const char* name;
        bool channel;
        ble::Uuid uuid;
        Bytes value;
        const char* line;  // empty: nothing printed
        // Defaults to false, so just the row whose frame opens to a session Ok has to set it.
        bool session_ok = false;
    } cases[] = {
        {"management replies are dropped silently", false, gatt::kDeviceMgmt, hex("0101"), ""},
        {"auth replies are dropped silently, sealed or not", true, gatt::kAuth, hex("00000000aa"), ""},
        {"channel-open replies are dropped silently", false, gatt::kSecureChannel, hex("0101"), ""},
        {"diagnostics without a channel", false, gatt::kDiagnostics, hex("0102"),
         "[notification] UNKNOWN characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07 from AA:BB:CC:00:00:01"},
        {"device info is no route", false, gatt::kDeviceInfo, hex("0102"),
         "UNKNOWN characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01"},
        {"a sealed-looking frame without a channel", false, gatt::kSession, hex("00000001aa"),
         "[v1] AA:BB:CC:00:00:01: frame on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03 starts 0x00, not PROTO_VER — looks "
         "SEALED but no channel is held. Auth v3 state was lost mid-session."},
        {"sealed session Ok opens with kind 3", true, gatt::kSession, device_seal(key, 3, 7, hex("018100000100")),
         "[v3-frame] AA:BB:CC:00:00:01 idx=0x03 ctr=7 sealed=26B -> plain=6B", true},
        {"a frame sealed for another kind is dropped", true, gatt::kSession,
         device_seal(key, 4, 0, hex("018100000100")),
         "[v1] AA:BB:CC:00:00:01: dropping unsealable frame on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03 (26 bytes)"},
        {"a short sealed frame is dropped", true, gatt::kEvent, hex("0101"), "dropping unsealable frame"},
        {"diagnostics open with kind 7, then have no route", true, gatt::kDiagnostics,
         device_seal(key, 7, 0, hex("0102")), "idx=0x07 ctr=0 sealed=22B -> plain=2B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is new for each row, so a counter used in one row cannot make the frame of a
        // later row look replayed.
        Fixture f(c.channel);
        auto [command, out] = f.dispatch(c.uuid, c.value);
        EXPECT_FALSE(command);
        if (*c.line == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, HasSubstr(c.line));
        }
        // Checked for the dropped frames too: a frame that did not open must leave no trace in the
        // session state.
        EXPECT_EQ(f.state.session_ok_devices.contains(kId), c.session_ok);
    }
    {
        SCOPED_TRACE("diagnostics sealed by the device end at the unknown line");
        Fixture f(true);
        // The last row of the table checked that this frame opens. This checks the second line it
        // prints: once opened, it ends up as an unknown characteristic.
        auto [command, out] = f.dispatch(gatt::kDiagnostics, device_seal(key, 7, 0, hex("0102")));
        EXPECT_THAT(out, HasSubstr("UNKNOWN characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07"));
    }
    {
        SCOPED_TRACE("a device id in another letter case is not the device");
        Fixture f(true);
        // The frame is sealed correctly and a channel exists, but under the upper-case id. The
        // lookup misses it, so the frame is handled as plain, and its first byte, 0x00 from the
        // counter, brings the sealed hint.
        auto [command, out] =
            f.dispatch(gatt::kSession, device_seal(key, 3, 0, hex("018100000100")), "aa:bb:cc:00:00:01");
        EXPECT_THAT(out, HasSubstr("looks SEALED"));
        // Asks for an empty set, so neither spelling of the id may have been marked.
        EXPECT_TRUE(f.state.session_ok_devices.empty());
    }
    {
        SCOPED_TRACE("a replayed counter is dropped");
        Fixture f(true);
        // The first frame uses up counter 5 and carries a refusal, which leaves the session
        // closed. The second has the same counter but carries an Ok, so accepting the replay would
        // show up as an open session.
        f.dispatch(gatt::kSession, device_seal(key, 3, 5, hex("018100000105")));
        auto [command, out] = f.dispatch(gatt::kSession, device_seal(key, 3, 5, hex("018100000100")));
        EXPECT_THAT(out, HasSubstr("dropping unsealable frame"));
        EXPECT_FALSE(f.state.session_ok_devices.contains(kId));
    }
}

TEST(Dispatch, DataAndStatus) {
    {
        SCOPED_TRACE("binary data switches a json device to msgpack and is buffered");
        Fixture f(false, "json");
        // The byte ff cannot occur in UTF-8, so the value is not text and counts as binary.
        auto [command, out] = f.dispatch(gatt::kLegacyData, hex("81a1ff"));
        EXPECT_THAT(out, HasSubstr("[notification] DATA from AA:BB:CC:00:00:01: binary payload detected — switching "
                                   "protocol_format to msgpack"));
        EXPECT_THAT(out, HasSubstr("[notification] DATA(msgpack) from AA:BB:CC:00:00:01: 3 bytes buffered (3 total)"));
        EXPECT_EQ(f.state.devices[0].protocol_format, "msgpack");
        // The second piece is appended to the first: 3 bytes and then 2 make the 5 that are
        // expected, in order of arrival.
        f.dispatch(gatt::kLegacyData, hex("c0ff"));
        EXPECT_EQ(f.state.msgpack_buffers.at(std::string(kId)), hex("81a1ffc0ff"));
    }
    {
        SCOPED_TRACE("binary data on a msgpack device: no switching line");
        Fixture f(false, "msgpack");
        // The format is already msgpack, so the piece goes straight to the buffer and there is no
        // change to report.
        auto [command, out] = f.dispatch(gatt::kLegacyData, hex("ff"));
        EXPECT_THAT(out, Not(HasSubstr("switching")));
        EXPECT_THAT(out, HasSubstr("1 bytes buffered (1 total)"));
    }
    {
        SCOPED_TRACE("text data on a msgpack device leaves the buffer alone");
        Fixture f(false, "msgpack");
        // The msgpack format alone does not send text to the buffer. The trailing space stays in
        // the printed line, as data is not trimmed the way status lines are.
        auto [command, out] = f.dispatch(gatt::kLegacyData, core::Bytes{'o', 'k', ' '});
        EXPECT_THAT(out, HasSubstr("[notification] DATA from AA:BB:CC:00:00:01: \"ok \""));
        EXPECT_FALSE(f.state.msgpack_buffers.contains(kId));
    }
    {
        SCOPED_TRACE("a piece that reads as text in the middle of a binary reply joins its bytes");
        Fixture f(false, "json");
        f.dispatch(gatt::kLegacyData, hex("81a46e6f746573da012c"));
        // Twenty letters are valid text, but 10 bytes of a binary reply are already waiting, so
        // they join it and make 30. Deciding by the piece alone would tear a hole in the reply
        // wherever a long string fills a whole notification.
        auto [command, out] = f.dispatch(gatt::kLegacyData, core::Bytes(20, 'n'));
        EXPECT_THAT(out, HasSubstr("20 bytes buffered (30 total)"));
        EXPECT_EQ(f.state.msgpack_buffers.at(std::string(kId)).size(), 30u);
    }
    {
        SCOPED_TRACE("binary data of an unlisted device is buffered");
        // There is no entry whose format could change. The switching line is printed and the byte
        // kept all the same, and no entry may be created on the way.
        Fixture f(false, "json", false);
        auto [command, out] = f.dispatch(gatt::kLegacyData, hex("ff"));
        EXPECT_THAT(out, HasSubstr("switching protocol_format to msgpack"));
        EXPECT_EQ(f.state.msgpack_buffers.at(std::string(kId)), hex("ff"));
        EXPECT_TRUE(f.state.devices.empty());
    }
    {
        SCOPED_TRACE("status lines are made valid and trimmed");
        Fixture f(false);
        // The two leading spaces and the final line break are trimmed, and the invalid byte ff
        // becomes the replacement character U+FFFD, whose three UTF-8 bytes are spelled out in the
        // expected line.
        auto [command, out] = f.dispatch(gatt::kLegacyStatus, hex("20204f4bff0a"));
        EXPECT_THAT(out, HasSubstr("[notification] STATUS from AA:BB:CC:00:00:01: \"OK\xEF\xBF\xBD\""));
    }
}

}  // namespace
}  // namespace qorvi::device_service
