/*
 * Passes a lock between holders through a queue of waiters, with the flag and the queue both
 * guarded by `m`; a release gives the lock to the front waiter or, with none queued, marks it
 * free.
 */
#include "platform/runtime/async_mutex.hpp"

namespace qorvi::runtime {

void AsyncMutex::Guard::release() {
    if (auto s = std::move(state_)) s->unlock();
}

void AsyncMutex::State::unlock() {
    std::unique_lock lock(m);
    if (queue.empty()) {
        locked = false;
        return;
    }
    // Hand over: the lock stays taken and now belongs to the first waiter.
    auto next = std::move(queue.front());
    queue.pop_front();
    // `m` is let go first, so that complete() does not run under it.
    lock.unlock();
    next.complete(std::error_code{});
}

bool AsyncMutex::State::cancel(std::uint64_t id) {
    std::unique_lock lock(m);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->id == id) {
            auto waiter = std::move(*it);
            // Removal happens under `m`, so either this or unlock() completes a waiter, not both.
            queue.erase(it);
            lock.unlock();
            waiter.complete(asio::error::operation_aborted);
            return true;
        }
    }
    return false;  // already handed the lock; the waiter will own it
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->m);
    if (state_->locked || !state_->queue.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

// A snapshot: the count may have changed once `m` is released.
std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->m);
    return state_->queue.size();
}

bool AsyncMutex::locked() const {
    std::lock_guard lock(state_->m);
    return state_->locked;
}

}  // namespace qorvi::runtime
