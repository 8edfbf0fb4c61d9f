#pragma once
// An unbounded first-in first-out queue of frames between two tasks: the
// notification dispatcher of a device pushes the frames it receives (never
// waiting, with the service state locked), and the task that waits for a
// reply takes them one by one.
//
// Each end is one object. Dropping the sending end closes the queue: the
// receiver takes what is left, then learns that nothing more will come.
// Dropping the receiving end makes every later send fail, so the sender can
// tell that nobody waits any more and drop its route.

#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/ble/mailbox.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace qorvi::device_service {

class FrameReceiver;

class FrameSender {
public:
    /// An end without a queue: every send fails.
    FrameSender() = default;
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&& other) noexcept;
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender() { close(); }

    /// Queues a frame; never waits. False when the receiving end is gone
    /// (the frame is dropped).
    bool send(core::Bytes frame) const { return box_ && box_->push(std::move(frame)); }

private:
    friend std::pair<FrameSender, FrameReceiver> make_frame_queue();
    explicit FrameSender(std::shared_ptr<ble::Mailbox<core::Bytes>> box) : box_(std::move(box)) {}
    void close();
    std::shared_ptr<ble::Mailbox<core::Bytes>> box_;
};

/// What a bounded take ends with.
struct FrameReceived {
    enum class Kind { Frame, Ended, TimedOut };
    Kind kind = Kind::Ended;
    /// Set for Kind::Frame.
    core::Bytes frame;
};

class FrameReceiver {
public:
    /// An end without a queue: it has ended.
    FrameReceiver() = default;
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&& other) noexcept;
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;
    ~FrameReceiver() { close(); }

    /// The next frame; nothing once the sending end is gone and every queued
    /// frame has been taken. One take at a time; a cancelled take ends with
    /// asio::error::operation_aborted and takes nothing.
    asio::awaitable<std::optional<core::Bytes>> next();
    /// The same, waiting at most until `deadline` of the back end's clock. A
    /// frame that arrives as the deadline passes stays for the next take.
    asio::awaitable<FrameReceived> next_until(core::Clock::time_point deadline);

private:
    friend std::pair<FrameSender, FrameReceiver> make_frame_queue();
    explicit FrameReceiver(std::shared_ptr<ble::Mailbox<core::Bytes>> box) : box_(std::move(box)) {}
    void close();
    std::shared_ptr<ble::Mailbox<core::Bytes>> box_;
};

std::pair<FrameSender, FrameReceiver> make_frame_queue();

}  // namespace qorvi::device_service
