/*
 * Runs posted functions one at a time, in posting order, on whichever thread calls run(), until
 * quit() supplies an exit code.
 */
#include "platform/runtime/main_loop.hpp"

namespace qorvi::runtime {

void QueueMainLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

bool QueueMainLoop::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

int QueueMainLoop::run() {
    std::unique_lock lock(m_);
    main_thread_ = std::this_thread::get_id();
    for (;;) {
        cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
        // Tested before the queue, so work still queued at quit() is dropped.
        if (exit_code_) return *exit_code_;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the call, so fn may itself call post() or quit().
        lock.unlock();
        fn();
        lock.lock();
    }
}

void QueueMainLoop::quit(int code) {
    {
        std::lock_guard lock(m_);
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

}  // namespace qorvi::runtime
