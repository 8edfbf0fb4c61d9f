#pragma once
// The main loop of the process: the thread on which the host delivers the
// page's calls, runs the commands handled in place and (in the desktop host)
// touches the window. Work from other threads reaches it through post().

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qorvi::runtime {

class MainLoop {
public:
    virtual ~MainLoop() = default;
    /// Queues `fn` to run on the main thread; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
};

/// A plain main loop for hosts without a window (the harness, headless runs, tests).
class QueueMainLoop final : public MainLoop {
public:
    void post(std::function<void()> fn) override;
    bool on_main_thread() const override;
    /// Runs posted work on the calling thread until quit(); answers its code.
    int run();
    void quit(int code = 0);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_code_;
    std::atomic<std::thread::id> main_thread_{};
};

}  // namespace qorvi::runtime
