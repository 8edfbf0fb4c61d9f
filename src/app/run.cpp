#include "app/run.hpp"

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/runtime/main_loop.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <thread>

namespace qorvi::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "qorvi-context";

/// A fatal error of the main thread: the message with where it was raised,
/// then exit code 101.
[[noreturn]] void stop(std::string_view message, std::source_location where = std::source_location::current()) {
    core::write_console(core::LogStream::err,
                        fmt::format("fatal error at {}:{}: {}\n", where.file_name(), where.line(), message));
    std::_Exit(101);
}

struct ContextJob {
    std::optional<ApplicationContext> context;
    bool aborted = false;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    ::pthread_setname_np(::pthread_self(), kContextThreadName);
    try {
        job->context = build_context();
    } catch (...) {
        job->aborted = true;
    }
    return nullptr;
}

/// Builds the context on its own thread with an 8 MiB stack and joins it.
ApplicationContext build_context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, &build_context_thread, &job);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) stop(fmt::format("unable to create thread with 8MiB stack: {}", core::os_error(rc)));
    ::pthread_join(thread, nullptr);
    if (job.aborted || !job.context) {
        core::write_console(core::LogStream::err, "the generated application context failed during its creation\n");
        std::_Exit(101);
    }
    return std::move(*job.context);
}

/// A host without a window: the main loop runs until the process is asked to
/// stop (SIGINT or SIGTERM), then ends with code 0.
class HeadlessEvents final : public core::EventSink {
public:
    void emit(std::string_view, const core::Value&) override {}  // no page to receive them
};

}  // namespace

void run() {
    // 1. The start-up environment file.
    std::error_code ec;
    core::load_env_file(std::filesystem::current_path(ec));

    // Signals are taken by one thread of our own, so block them before any
    // other thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // 2. The application context, on its own thread.
    const ApplicationContext context = build_context_on_big_stack();

    // 3. The runtime, the host and the setup hook, then the main loop.
    runtime::QueueMainLoop loop;
    runtime::Runtime rt;
    ManagedState state;
    Services services{rt, state, core::AppHandle(std::make_shared<HeadlessEvents>(), &core::app_data_dir)};

    std::thread([&loop, stop_signals] {
        int sig = 0;
        ::sigwait(&stop_signals, &sig);
        loop.quit(0);
    }).detach();

    loop.post([&] {
        if (auto ok = setup_hook(services); !ok) {
            stop(fmt::format("Failed to setup app: error encountered during setup hook: {}", ok.error()));
        }
        core::log_out("app", "{} {} running without a window; stop it with Ctrl+C", context.product_name,
                      context.version);
    });
    const int code = loop.run();
    // Nothing is awaited or saved at exit: every file is rewritten on each change.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qorvi::app
