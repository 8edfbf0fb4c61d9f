/*
 * Both waits translate what the shared mailbox answers into the stream's own results, and the
 * factory hands one mailbox to both ends, which is how a close at one end shows at the other.
 */
#include "platform/ble/notification_stream.hpp"

namespace qorvi::ble {

asio::awaitable<std::optional<Notification>> NotificationStream::next() {
    // A default-constructed or moved-from stream has no mailbox and counts as ended.
    if (!box_) co_return std::nullopt;
    auto mail = co_await box_->receive();
    if (mail.status != Mailbox<Notification>::Status::Item) co_return std::nullopt;
    co_return std::move(*mail.item);
}

asio::awaitable<Received> NotificationStream::next_until(core::Clock::time_point deadline) {
    if (!box_) co_return Received{};
    auto mail = co_await box_->receive(deadline);
    switch (mail.status) {
        case Mailbox<Notification>::Status::Item:
            co_return Received{Received::Kind::Notification, std::move(*mail.item)};
        case Mailbox<Notification>::Status::TimedOut:
            co_return Received{Received::Kind::TimedOut, {}};
        case Mailbox<Notification>::Status::Closed:
            // Leaves the switch for the default result, whose kind is Ended.
            break;
    }
    co_return Received{};
}

std::pair<NotificationStream, NotificationFeed> make_notification_stream() {
    auto box = std::make_shared<Mailbox<Notification>>();
    return {NotificationStream(box), NotificationFeed(box)};
}

}  // namespace qorvi::ble
