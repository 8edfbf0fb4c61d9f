#pragma once
// A first-in first-out box of items between producers that never wait and one
// task that waits for the next item, at most until a deadline of the back
// end's clock. It is the body of a notification stream, and the simulated
// radio holds its waiting operations in one.
//
// The waiting task sleeps on a timer of its own, which a push or a close
// cancels: so the wait belongs to Asio like any other, a stopped runtime
// destroys it cleanly, and an item pushed at the moment the deadline passes is
// never lost (it stays in the box for the next receive).

#include "core/clock.hpp"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace qorvi::ble {

template <class T>
class Mailbox {
public:
    enum class Status { Item, Closed, TimedOut };
    struct Mail {
        Status status = Status::Closed;
        std::optional<T> item;
    };

    /// Queues `item`; false when the box is closed (the item is dropped).
    bool push(T item) {
        std::lock_guard lock(m_);
        if (closed_) return false;
        queue_.push_back(std::move(item));
        wake_locked();
        return true;
    }

    /// Nothing more will come; what is queued is still received first.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        wake_locked();
    }

    bool closed() const {
        std::lock_guard lock(m_);
        return closed_;
    }

    /// The next item; Closed once the box is closed and empty; TimedOut when
    /// `deadline` passes first. One receive at a time. A cancelled receive
    /// ends with asio::error::operation_aborted (thrown, as Asio's own waits
    /// do) and takes nothing.
    asio::awaitable<Mail> receive(std::optional<core::Clock::time_point> deadline = std::nullopt) {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            if (auto ready = take()) co_return std::move(*ready);
            if (deadline && core::Clock::now() >= *deadline) co_return Mail{Status::TimedOut, std::nullopt};

            core::Timer timer(executor, deadline.value_or(core::Clock::time_point::max()));
            // A receive destroyed in its sleep (its runtime stopped) leaves no
            // pointer to its timer behind for a later push or close.
            const Forget forget{*this, &timer};
            // The wait is started under the lock, so a push cannot slip in
            // between the look at the queue and the start of the sleep.
            auto initiate = [this, &timer, executor](auto handler) {
                std::unique_lock lock(m_);
                if (!queue_.empty() || closed_) {
                    lock.unlock();
                    asio::post(executor, [h = std::move(handler)]() mutable { h(std::error_code{}); });
                    return;
                }
                sleeper_ = &timer;
                woken_ = false;
                timer.async_wait(std::move(handler));
            };
            std::error_code ec;
            auto token = asio::redirect_error(asio::use_awaitable, ec);
            co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
            bool woken = false;
            {
                std::lock_guard lock(m_);
                woken = woken_;
                woken_ = false;
            }
            // Cancelled from outside: nothing was taken.
            if (ec == asio::error::operation_aborted && !woken) throw std::system_error(ec);
            // Otherwise an item, the close or the deadline: the loop tells which.
        }
    }

private:
    struct Forget {
        Mailbox& box;
        const core::Timer* timer;
        ~Forget() {
            std::lock_guard lock(box.m_);
            if (box.sleeper_ == timer) box.sleeper_ = nullptr;
        }
    };

    std::optional<Mail> take() {
        std::lock_guard lock(m_);
        if (!queue_.empty()) {
            Mail mail{Status::Item, std::move(queue_.front())};
            queue_.pop_front();
            return mail;
        }
        if (closed_) return Mail{Status::Closed, std::nullopt};
        return std::nullopt;
    }

    void wake_locked() {
        if (!sleeper_) return;
        woken_ = true;
        sleeper_->cancel();
        sleeper_ = nullptr;
    }

    mutable std::mutex m_;
    std::deque<T> queue_;
    bool closed_ = false;
    /// The receiver's timer while it sleeps; touched only under the lock.
    core::Timer* sleeper_ = nullptr;
    bool woken_ = false;
};

}  // namespace qorvi::ble
