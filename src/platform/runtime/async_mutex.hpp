#pragma once
// An asynchronous mutual-exclusion lock that a task may hold across waits.
// Waiters are served strictly in the order they asked (FIFO); an unlock hands
// the lock directly to the next waiter, so no late arrival can overtake it.
// A waiter whose wait is cancelled (for instance by a time limit) leaves the
// queue without ever holding the lock.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace qorvi::runtime {

class AsyncMutex {
    struct State;

public:
    /// Ownership of the lock; releasing it (or destroying it) unlocks.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release();
        bool owns_lock() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Waits for the lock. A cancelled wait ends with asio::error::operation_aborted
    /// (thrown by use_awaitable) and does not take the lock.
    asio::awaitable<Guard> lock();
    /// Takes the lock when it is free and nobody waits.
    std::optional<Guard> try_lock();

    /// Number of tasks waiting (for tests and diagnostics).
    std::size_t waiting() const;
    bool locked() const;

private:
    struct Waiter {
        std::uint64_t id;
        std::move_only_function<void(std::error_code)> complete;
    };
    struct State : std::enable_shared_from_this<State> {
        mutable std::mutex m;
        bool locked = false;
        std::uint64_t next_id = 0;
        std::deque<Waiter> queue;
        void unlock();
        bool cancel(std::uint64_t id);
    };

    template <class Handler>
    void enqueue(Handler&& handler);

    std::shared_ptr<State> state_;
};

template <class Handler>
void AsyncMutex::enqueue(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // Completion always goes through the handler's own executor, never inline
    // inside unlock() or cancel(), so no lock of ours is held while it runs.
    auto complete = [h = std::forward<Handler>(handler), executor](std::error_code ec) mutable {
        asio::get_associated_cancellation_slot(h).clear();
        asio::post(executor, [h = std::move(h), ec]() mutable { h(ec); });
    };

    std::unique_lock lock(state_->m);
    if (!state_->locked && state_->queue.empty()) {
        state_->locked = true;
        lock.unlock();
        complete(std::error_code{});
        return;
    }
    const std::uint64_t id = state_->next_id++;
    if (slot.is_connected()) {
        // Assigned before the waiter is queued, so a hand-over cannot race it.
        slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel(id);
        });
    }
    state_->queue.push_back(Waiter{id, std::move(complete)});
}

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto initiate = [this](auto handler) { enqueue(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(initiate, asio::use_awaitable);
    co_return Guard(state_);
}

}  // namespace qorvi::runtime
