// The v1 exchanges over the Command characteristic: a request built from a
// command text (send_v1_request, its reply gathered by v1_reply_task) and a
// prepared staged frame (send_v1_frame_with_ack, with v1_ack_task). Both
// enter the device's reply route before they write, so an answer that comes
// before the write returns is queued, and both wait 15 s from the end of the
// write for the collector's outcome.

#include "core/compiler.hpp"
#include "core/log.hpp"
#include "device_service/request_body.hpp"
#include "device_service/text_command.hpp"
#include "platform/ble/deadline.hpp"
#include "platform/ble/mailbox.hpp"
#include "v1_transport/reply_reassembly.hpp"
#include "v1_transport/requests.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace qorvi::device_service {

using core::Bytes;
using core::fail;
using v1_transport::ReplyAssembly;
using v1_transport::ReplyProgress;
using v1_transport::V1ReplyError;

namespace {

// ---- the reply slot: one value from the collector to the waiting exchange ----

/// The payload text, or the failure text.
using SlotValue = core::Outcome<std::string>;
using SlotBox = ble::Mailbox<SlotValue>;

/// The collector's end; dropping it without a value tells the waiting side
/// that no answer will come.
class SlotSender {
public:
    explicit SlotSender(std::shared_ptr<SlotBox> box) : box_(std::move(box)) {}
    // Moving leaves the source's box_ null, so only the last holder closes the mailbox. Copying is
    // disabled because the first copy to be destroyed would close it under the others.
    SlotSender(SlotSender&&) noexcept = default;
    SlotSender& operator=(SlotSender&&) = delete;
    SlotSender(const SlotSender&) = delete;
    ~SlotSender() {
        if (box_) box_->close();
    }
    /// A side that gave up already has closed nothing: the value just stays unread.
    void deliver(SlotValue value) {
        // The value goes in before the box is closed. The destructor calls close() once more after
        // a delivery, so close() has to tolerate being repeated.
        box_->push(std::move(value));
        box_->close();
    }

private:
    std::shared_ptr<SlotBox> box_;
};

/// What the collector made of the frames of one exchange.
struct Collected {
    // Closed is the default, so a queue that ends early needs no further handling. Failed means
    // that the device answered with a result code, Broken that the frames could not be put
    // together.
    enum class Kind { Closed, Complete, Failed, Broken };
    Kind kind = Kind::Closed;
    std::string payload;  // Complete
    v1_transport::ResultCode code{};  // Failed
    V1ReplyError error;  // Broken
    // Both counters are raised before a frame is processed, so they include the frame on which
    // reassembly broke.
    std::uint64_t frames = 0, bytes = 0;
};

/// Takes frames until the reply is complete, fails, or the queue closes;
/// `on_frame(count, length, total)` runs before each frame is processed.
template <class OnFrame>
asio::awaitable<Collected> collect_reply(FrameReceiver& queue, std::uint8_t opcode, OnFrame on_frame) {
    // The assembly belongs to this one call and is bound to the request's opcode, so nothing
    // carries over from one exchange to the next. There is no time limit in here: the waiting
    // exchange has one, and the loop ends by a result or by the queue closing.
    ReplyAssembly assembly(opcode);
    Collected out;
    for (;;) {
        auto frame = co_await queue.next();
        if (!frame) co_return out;  // Closed
        out.frames += 1;
        out.bytes += frame->size();
        on_frame(out.frames, frame->size(), out.bytes);
        auto progress = v1_transport::reassemble_reply(assembly, *frame);
        if (!progress) {
            out.kind = Collected::Kind::Broken;
            out.error = progress.error();
            co_return out;
        }
        if (progress->kind == ReplyProgress::Kind::Pending) continue;
        if (progress->kind == ReplyProgress::Kind::Failed) {
            out.kind = Collected::Kind::Failed;
            out.code = progress->code;
            co_return out;
        }
        out.kind = Collected::Kind::Complete;
        // Bytes that are not valid UTF-8 are replaced here, so everything downstream can rely on
        // valid text, first_characters included. The payload's length may therefore differ from
        // what the device sent.
        out.payload = core::utf8_lossy(progress->payload);
        co_return out;
    }
}

/// The first `count` characters of a valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    // Counts bytes that start a character and stops at the one after the last wanted, so the
    // continuation bytes of the last character stay in. For "aéb" with a count of 2 it stops at
    // byte 3 and returns "aé". A shorter text is returned whole.
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
    }
    return text.substr(0, i);
}

std::uint32_t leading_counter(std::span<const std::uint8_t> sealed) {
    // Reads the first four bytes as a big-endian number: 00 00 01 02 gives 258. There is no length
    // check, so the caller must pass at least four bytes.
    return std::uint32_t{sealed[0]} << 24 | std::uint32_t{sealed[1]} << 16 | std::uint32_t{sealed[2]} << 8 | sealed[3];
}

// Runs detached beside send_v1_request and owns its arguments, so it can outlive an exchange that
// timed out. It updates the state, takes the reply route out and only then delivers the result.
asio::awaitable<void> v1_reply_task(DeviceService service, std::string name, std::string device_id, std::uint8_t opcode,
                                    FrameReceiver queue, SlotSender slot) {
    auto got = co_await collect_reply(queue, opcode, [&](std::uint64_t n, std::size_t len, std::uint64_t total) {
        core::log_out("v1-rx", "{} frame #{} ({} B, {} B total) from {}", name, n, len, total, device_id);
    });
    std::string text;
    switch (got.kind) {
        case Collected::Kind::Closed:
            // Returning without a value destroys the slot, which closes the mailbox; the exchange
            // sees that as Closed.
            co_return;
        case Collected::Kind::Complete: {
            core::log_out("v1-rx", "{} COMPLETE after {} frames, {} B payload; head={}", name, got.frames,
                          got.payload.size(), core::debug_str(first_characters(got.payload, 200)));
            core::log_out("v1", "{} ← OK ({} byte payload) from {}", name, got.payload.size(), device_id);
            // The reply is recorded and the route removed under one lock. This happens before the
            // delivery, because the woken exchange releases the device to the next request, whose
            // new route could otherwise be removed here. The sender is returned from the lambda so
            // that it is destroyed outside the lock.
            FrameSender removed = service.with_state([&](DeviceServiceState& s) {
                record_last_response(s, device_id, name, got.payload);
                return take_v1_reply_route(s, device_id);
            });
            // Called after with_state has returned, and before the delivery, so the snapshot with
            // the reply is emitted before the exchange is told.
            service.emit_snapshot();
            slot.deliver(std::move(got.payload));
            co_return;
        }
        case Collected::Kind::Failed:
            text = fmt::format("v1 {} failed with result code {}", name, v1_transport::result_code_name(got.code));
            core::log_out("v1", "{}", text);
            break;
        case Collected::Kind::Broken:
            text = fmt::format("v1 {} reassembly error: {}", name, got.error.debug());
            core::log_out("v1-rx", "{} REASSEMBLY FAILED on frame #{} after {} B received", name, got.frames,
                          got.bytes);
            core::log_out("v1", "{} (device {})", text, device_id);
            break;
    }
    // Shared end of the Failed and Broken cases. The event text is copied into the state because
    // the same text is moved into the slot afterwards.
    FrameSender removed = service.with_state([&](DeviceServiceState& s) {
        s.last_event = text;
        return take_v1_reply_route(s, device_id);
    });
    service.emit_snapshot();
    slot.deliver(fail(std::move(text)));
}

// The counterpart of v1_reply_task for staged frames. A completed ack only removes the route: it
// is not recorded as the device's last response and emits no snapshot, so the steps of an upload
// do not overwrite a reply that a reader may still want.
asio::awaitable<void> v1_ack_task(DeviceService service, std::string device_id, std::string label, std::uint8_t opcode,
                                  FrameReceiver queue, SlotSender slot) {
    auto got = co_await collect_reply(queue, opcode, [](std::uint64_t, std::size_t, std::uint64_t) {});
    std::string text;
    switch (got.kind) {
        case Collected::Kind::Closed:
            co_return;
        case Collected::Kind::Complete: {
            FrameSender removed =
                service.with_state([&](DeviceServiceState& s) { return take_v1_reply_route(s, device_id); });
            slot.deliver(std::move(got.payload));
            co_return;
        }
        case Collected::Kind::Failed:
            text = fmt::format("v1 {} failed with result code {}", label, v1_transport::result_code_name(got.code));
            break;
        case Collected::Kind::Broken:
            text = fmt::format("v1 {} reassembly error: {}", label, got.error.debug());
            break;
    }
    // A failure does leave its text as the last event, but emits no snapshot; the sender of the
    // frame gets the same text through the slot.
    FrameSender removed = service.with_state([&](DeviceServiceState& s) {
        s.last_event = text;
        return take_v1_reply_route(s, device_id);
    });
    slot.deliver(fail(std::move(text)));
}

}  // namespace

bool has_redacted_body(std::uint8_t opcode) {
    // Affects only the log line in send_v1_request; the frame itself carries the full body. A new
    // opcode whose body holds a secret has to be added here, or the body is logged as it is.
    return opcode == 0x12 || opcode == 0x2C || opcode == 0x73 || opcode == 0x75;
}

// ---- shared pieces ----

asio::awaitable<BoundedWrite> write_within(ble::Peripheral& peripheral, const ble::Characteristic& characteristic,
                                           std::span<const std::uint8_t> bytes, ble::WriteType type,
                                           core::Clock::duration limit) {
    // Two results are nested: the outer one is empty when the deadline passed, the inner one holds
    // the error of the write itself. Peripheral, characteristic and bytes are borrowed, so the
    // caller has to keep them alive until this has been awaited.
    auto done = co_await ble::with_deadline(peripheral.write(characteristic, bytes, type), core::Clock::now() + limit);
    if (!done) co_return BoundedWrite{BoundedWrite::Kind::TimedOut, {}};
    if (!*done) co_return BoundedWrite{BoundedWrite::Kind::Failed, std::move(done->error())};
    co_return BoundedWrite{};
}

ble::WriteType legacy_write_mode(const ble::Characteristic& command) {
    // Without response is chosen only when that is the sole write property. A characteristic that
    // offers both, or neither, is written with response. For a staged upload the choice also sets
    // the chunk budget.
    const std::uint8_t both = ble::property::kWriteWithoutResponse | ble::property::kWrite;
    return (command.properties & both) == ble::property::kWriteWithoutResponse ? ble::WriteType::WithoutResponse
                                                                               : ble::WriteType::WithResponse;
}

core::Outcome<Bytes> seal_command_frame(const ChannelHandle& channel, std::span<const std::uint8_t> frame) {
    // A device without a channel gets the frame unchanged, as a copy, so callers handle both cases
    // alike.
    if (!channel) return Bytes(frame.begin(), frame.end());
    auto sealed = channel->use(
        [&](secure_channel::V3Channel& ch) { return ch.seal(secure_channel::frame_kind::kCommand, frame); });
    if (!sealed) return fail(sealed.error().message());
    return std::move(*sealed);
}

// ---- a request ----

QORVI_FRAME_DELETE_WARNING_OFF
Task<BleServiceStatus> send_v1_request(DeviceService service, std::string device_id, std::string name, std::string text,
                                       ble::PeripheralHandle peripheral, ble::Characteristic command,
                                       std::uint8_t opcode) {
    // `held` keeps the lock until the coroutine ends, the wait for the reply included. Requests to
    // one device therefore run one after another, and they also exclude a staged text upload,
    // which takes the same lock.
    auto lock = service.v1_send_lock(device_id);
    auto held = co_await lock->lock();

    const std::string argument = v1_request_argument(text);
    const std::optional<std::string> body = v1_request_body(opcode, argument);
    // An absent body and an empty one are different inputs to build_request, hence the optional
    // around the span. The span points into `body`, which lives in this frame.
    std::optional<std::span<const std::uint8_t>> body_bytes;
    if (body) body_bytes = std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    auto built = v1_transport::build_request(opcode, body_bytes);
    // Nothing is registered yet at this point, so this exit has nothing to undo.
    if (!built) co_return fail(std::move(built.error()));
    const Bytes frame = std::move(*built);

    std::string shown_body(core::kNone);
    if (body) shown_body = core::debug_some(core::debug_str(has_redacted_body(opcode) ? core::kRedacted : *body));
    core::log_out("v1", "→ {} (op=0x{:02x}, {} byte frame, body={}) to {}", name, opcode, frame.size(), shown_body,
                  device_id);

    // The two ends of one queue: `route` goes into the service state for incoming frames, `queue`
    // goes to the collector. The mailbox is shared by the collector and this coroutine, so it
    // survives whichever of them ends first.
    auto [route, queue] = make_frame_queue();
    auto box = std::make_shared<SlotBox>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, v1_reply_task(service, name, device_id, opcode, std::move(queue), SlotSender(box)),
                   asio::detached);
    // The route is handed over before sealing and writing. Every failure exit from here on has to
    // remove it again, or later frames would still be directed to an exchange that has ended.
    note_v1_request_sending(service, device_id, std::move(route), opcode, name, frame.size());

    ChannelHandle channel = service.channel_for_device(device_id);
    auto bytes = seal_command_frame(channel, frame);
    if (!bytes) {
        remove_v1_reply_route(service, device_id);
        co_return fail(fmt::format("could not seal {}: {}", name, bytes.error()));
    }
    // The counter is read only when a channel exists: a plain frame does not begin with one and
    // may be shorter than the four bytes that are read.
    if (channel) {
        core::log_out("v3-tx", "{} {}: sealed ctr={} {} B -> {} B on the wire", device_id, name,
                      leading_counter(*bytes), frame.size(), bytes->size());
    } else {
        core::log_out("v3-tx", "{} {}: NO CHANNEL — sending {} B in the clear", device_id, name, frame.size());
    }

    auto written = co_await write_within(*peripheral, command, *bytes, ble::WriteType::WithResponse);
    if (written.kind != BoundedWrite::Kind::Written) {
        remove_v1_reply_route(service, device_id);
        std::string failure =
            fmt::format("Unable to send v1 {} command ({} byte frame): {}", name, frame.size(), written.text());
        note_send_failed(service, failure);
        co_return fail(std::move(failure));
    }

    SlotBox::Mail mail = co_await box->receive(core::Clock::now() + kV1ReplyLimit);
    std::string failure;
    // Item only says that the collector delivered something; the second test tells a payload from
    // a failure text.
    if (mail.status == SlotBox::Status::Item && *mail.item) {
        std::optional<std::string> new_name;
        // The argument is passed on as the new name only for this opcode and only when it is not
        // empty, and only after the device has answered successfully.
        if (opcode == 0x0E && !argument.empty()) new_name = argument;
        // The route is not removed here because the collector took it out before it delivered the
        // payload.
        co_return note_v1_request_completed(service, device_id, name, **mail.item, new_name);
    }
    if (mail.status == SlotBox::Status::Item) {
        failure = std::move(mail.item->error());
    } else if (mail.status == SlotBox::Status::Closed) {
        failure = fmt::format("v1 {} responder dropped before reply", name);
    } else {
        failure = fmt::format("v1 {} timed out waiting for device response", name);
    }
    // Needed above all after a timeout, when the collector is still waiting and the route is still
    // in place. It runs while the device lock is held, so it cannot hit the route of a request
    // waiting for that lock.
    remove_v1_reply_route(service, device_id);
    note_v1_request_failed(service, device_id, failure);
    co_return fail(std::move(failure));
}
QORVI_FRAME_DELETE_WARNING_ON

// ---- a staged frame ----

Task<std::string> send_v1_frame_with_ack(DeviceService service, std::string device_id, ble::PeripheralHandle peripheral,
                                         ble::Characteristic command, Bytes frame, std::string name, std::string step,
                                         std::uint8_t opcode) {
    // Sends one prepared frame and returns the ack's payload. Unlike send_v1_request it does not
    // take the device's send lock, while the route is registered by device id, so the caller has
    // to see to it that exchanges with one device do not overlap.
    const std::string label = fmt::format("{} {}", name, step);
    auto [route, queue] = make_frame_queue();
    auto box = std::make_shared<SlotBox>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, v1_ack_task(service, device_id, label, opcode, std::move(queue), SlotSender(box)),
                   asio::detached);
    // Registered before the write, since the ack may come while the write is still being awaited.
    register_v1_reply_route(service, device_id, std::move(route));
    core::log_out("v1", "→ {} (op=0x{:02x}, {} byte frame) to {}", label, opcode, frame.size(), device_id);

    ChannelHandle channel = service.channel_for_device(device_id);
    auto bytes = seal_command_frame(channel, frame);
    if (!bytes) {
        remove_v1_reply_route(service, device_id);
        co_return fail(fmt::format("could not seal {}: {}", label, bytes.error()));
    }
    if (!channel)
        core::log_out("v3-tx", "{} {}: NO CHANNEL — sending {} B in the clear", device_id, label, frame.size());

    auto written = co_await write_within(*peripheral, command, *bytes, ble::WriteType::WithResponse);
    if (written.kind != BoundedWrite::Kind::Written) {
        // A write failure is only returned, not noted in the service state here, so reporting it
        // is left to the caller.
        remove_v1_reply_route(service, device_id);
        co_return fail(
            fmt::format("v1 {} (op=0x{:02x}, {} bytes) write failed: {}", label, opcode, frame.size(), written.text()));
    }

    SlotBox::Mail mail = co_await box->receive(core::Clock::now() + kV1ReplyLimit);
    // The collector's value already is an outcome, so a payload and a failure text are both passed
    // on unchanged. In either case v1_ack_task has removed the route.
    if (mail.status == SlotBox::Status::Item) co_return std::move(*mail.item);
    if (mail.status == SlotBox::Status::Closed)
        co_return fail(fmt::format("v1 {} responder dropped before ack", label));
    // After a timeout the collector has not finished, so the route is still registered and has to
    // be taken out here. A value that is delivered later just stays unread in the mailbox.
    remove_v1_reply_route(service, device_id);
    co_return fail(fmt::format("v1 {} timed out waiting for device ack", label));
}

}  // namespace qorvi::device_service
