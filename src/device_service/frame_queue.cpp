/*
 * Implements both ends as owners of one shared mailbox. Closing it from either side is how the
 * other learns of the end: a send returns false, and a take ends once the box is drained.
 * Destruction and move assignment both go through close().
 */
#include "device_service/frame_queue.hpp"

namespace qorvi::device_service {

using Box = ble::Mailbox<core::Bytes>;

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
    if (this != &other) {
        // Closes the old queue before taking over the new one, so a task waiting at its other end
        // is released.
        close();
        box_ = std::move(other.box_);
    }
    return *this;
}

void FrameSender::close() {
    if (box_) box_->close();
    box_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        close();
        box_ = std::move(other.box_);
    }
    return *this;
}

void FrameReceiver::close() {
    if (box_) box_->close();
    box_.reset();
}

asio::awaitable<std::optional<core::Bytes>> FrameReceiver::next() {
    if (!box_) co_return std::nullopt;
    Box::Mail mail = co_await box_->receive();
    if (mail.status == Box::Status::Item) co_return std::move(mail.item);
    co_return std::nullopt;
}

asio::awaitable<FrameReceived> FrameReceiver::next_until(core::Clock::time_point deadline) {
    if (!box_) co_return FrameReceived{};
    Box::Mail mail = co_await box_->receive(deadline);
    switch (mail.status) {
        case Box::Status::Item:
            co_return FrameReceived{FrameReceived::Kind::Frame, std::move(*mail.item)};
        case Box::Status::TimedOut:
            co_return FrameReceived{FrameReceived::Kind::TimedOut, {}};
        // Every status other than the two above is reported as Ended, the default kind.
        default:
            co_return FrameReceived{};
    }
}

std::pair<FrameSender, FrameReceiver> make_frame_queue() {
    auto box = std::make_shared<Box>();
    return {FrameSender(box), FrameReceiver(box)};
}

}  // namespace qorvi::device_service
