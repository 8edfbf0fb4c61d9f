/*
 * Serves one io_context from a fixed set of worker threads and shuts them down together with the
 * blocking pool.
 */
#include "platform/runtime/runtime.hpp"

#include "core/log.hpp"

#include <asio/detached.hpp>

#include <algorithm>

namespace qorvi::runtime {

namespace {
// Set by each worker as it starts; on_worker_thread() compares it, so workers of another Runtime
// do not match.
thread_local const Runtime* current_worker_of = nullptr;
}

// An unknown core count is reported as 0 and becomes 2; 16 cores give 8.
unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

Runtime::Runtime(unsigned workers, unsigned blocking)
    : io_(static_cast<int>(std::max(workers, 1u))), work_(io_.get_executor()), blocking_(std::max(blocking, 1u)) {
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
        threads_.emplace_back([this] {
            current_worker_of = this;
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    work_.reset();
    // Makes run() return without draining queued handlers, so the joins wait only for handlers
    // already running.
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            core::log_err("runtime", "task ended with an exception: {}", ex.what());
        } catch (...) {
            core::log_err("runtime", "task ended with an unknown exception");
        }
    });
}

bool Runtime::on_worker_thread() const { return current_worker_of == this; }

}  // namespace qorvi::runtime
