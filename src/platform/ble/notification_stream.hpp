#pragma once
// A peripheral's notification stream, as the BLE central hands it out: the
// consumer's end is a NotificationStream, the library's end a NotificationFeed.
// The library pushes every notification into each open feed (never waiting);
// the consumer takes them one by one, in arrival order, until the library ends
// the stream (the peripheral disconnected) and everything queued is taken.
// Dropping the stream tells the library that nobody listens any more.

#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/ble/mailbox.hpp"
#include "platform/ble/uuid.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qorvi::ble {

struct Notification {
    /// The characteristic that notified.
    Uuid uuid;
    core::Bytes value;
    /// The library numbers each peripheral's notifications from 1 in arrival
    /// order, the same number in every stream that holds one, so that two
    /// consumers can tell a notification they both received; 0: not numbered.
    std::uint64_t sequence = 0;

    /// The same characteristic and value; the number is not compared.
    bool operator==(const Notification& other) const { return uuid == other.uuid && value == other.value; }
};

/// What a bounded wait on a stream ends with.
struct Received {
    enum class Kind { Notification, Ended, TimedOut };
    Kind kind = Kind::Ended;
    /// Set for Kind::Notification.
    Notification notification;
};

class NotificationFeed;

class NotificationStream {
public:
    /// A stream that has ended already.
    NotificationStream() = default;
    NotificationStream(NotificationStream&&) noexcept = default;
    NotificationStream& operator=(NotificationStream&& other) noexcept {
        if (this != &other) {
            release();
            box_ = std::move(other.box_);
        }
        return *this;
    }
    NotificationStream(const NotificationStream&) = delete;
    NotificationStream& operator=(const NotificationStream&) = delete;
    ~NotificationStream() { release(); }

    /// The next notification; nothing once the stream has ended. One wait at
    /// a time; a cancelled wait takes nothing.
    asio::awaitable<std::optional<Notification>> next();
    /// The same, waiting at most until `deadline`. A notification that
    /// arrives as the deadline passes stays for the next wait.
    asio::awaitable<Received> next_until(core::Clock::time_point deadline);

private:
    friend std::pair<NotificationStream, NotificationFeed> make_notification_stream();
    explicit NotificationStream(std::shared_ptr<Mailbox<Notification>> box) : box_(std::move(box)) {}
    void release() {
        if (box_) box_->close();
        box_.reset();
    }

    std::shared_ptr<Mailbox<Notification>> box_;
};

/// The library's end of one stream.
class NotificationFeed {
public:
    /// Queues a notification; false when the stream has ended or its
    /// consumer has dropped it (the feed can then be forgotten).
    bool push(Notification notification) const { return box_->push(std::move(notification)); }
    /// Ends the stream.
    void end() const { box_->close(); }
    /// False once the stream has ended or been dropped.
    bool open() const { return !box_->closed(); }

private:
    friend std::pair<NotificationStream, NotificationFeed> make_notification_stream();
    explicit NotificationFeed(std::shared_ptr<Mailbox<Notification>> box) : box_(std::move(box)) {}
    std::shared_ptr<Mailbox<Notification>> box_;
};

std::pair<NotificationStream, NotificationFeed> make_notification_stream();

}  // namespace qorvi::ble
