#include "app/run.hpp"

#include "app/build_settings.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/test_hooks.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/ble/bluez/central.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/desktop/updater/updater.hpp"
#include "platform/desktop/window.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <source_location>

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
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    ::pthread_setname_np(::pthread_self(), kContextThreadName);
    try {
        job->context = build_context();
    } catch (...) {
        job->context.reset();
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
    if (!job.context) {
        core::write_console(core::LogStream::err, "the generated application context failed during its creation\n");
        std::_Exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

void run() {
    // The start-up environment file.
    std::error_code ec;
    core::load_env_file(std::filesystem::current_path(ec));

    // The application context, on its own thread.
    const ApplicationContext context = build_context_on_big_stack();

    if (auto display = desktop::DesktopHost::init_toolkit(); !display) {
        stop(fmt::format("the application failed while running: {}", display.error()));
    }

    runtime::Runtime rt;
    ManagedState state;
    const Dispatcher& dispatcher = Dispatcher::standard();
    std::optional<Services> services;

    // An update replaces this program's file; a restart starts the new one.
    std::error_code exe_error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    auto updater = std::make_shared<desktop::updater::Updater>(desktop::updater::Settings{
        .endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front(),
        .pubkey = context.updater.pubkey,
        .current_version = context.version,
        .trust = http::Trust{.ca_bundle = build::kCaBundle},
        .target = exe_error ? std::nullopt : std::optional<std::filesystem::path>(executable),
    });
    // What a download of an earlier run left when it was killed or crashed.
    desktop::updater::remove_leftovers(updater->settings());

    desktop::HostConfig config{
        .window = {.label = context.window.label,
                   .title = context.window.title,
                   .width = context.window.width,
                   .height = context.window.height,
                   .min_width = context.window.min_width,
                   .min_height = context.window.min_height,
                   .content = context.window.content,
                   .icon_rgba = context.icon_rgba},
        .identity = {.name = context.product_name,
                     .version = context.version,
                     .identifier = context.identifier,
                     .framework_version = fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                                      webkit_get_minor_version(), webkit_get_micro_version())},
        .assets = desktop::embedded_assets(),
        .storage_dir = core::app_data_dir(),
        .extra_script = test_page_script(),
        .after_dialog_shown = test_dialog_hook(),
        .answer_confirm = test_confirm_hook(),
        .updater = updater,
        .background = rt.executor(),
        .executable = exe_error ? std::filesystem::path() : executable,
    };
    if (auto bound = test_close_answer_bound()) config.close_answer_bound = *bound;
    desktop::DesktopHost host(std::move(config), [&](std::string_view name, core::Value args, auto answer) {
        call_command(dispatcher, *services, name, std::move(args), Reply(std::move(answer)));
    });
    // The application's radio is the system's Bluetooth stack.
    services.emplace(Services{rt, state,
                              core::AppHandle(host.events(), &core::app_data_dir,
                                              [] { return std::optional<std::filesystem::path>(build::kResourceDir); }),
                              ble::bluez::system_central()});
    services->dialogs = host.file_dialogs();

    const int code = host.run([&] {
        auto menu = [&] { return host.install_menu(desktop::build_app_menu()); };
        if (auto ok = setup_hook(*services, menu); !ok) {
            stop(fmt::format("Failed to setup app: error encountered during setup hook: {}", ok.error()));
        }
    });
    // Nothing is awaited or saved at exit: every file is rewritten on each
    // change. No destructor runs either: a download under way, or one not
    // installed, takes its file along first.
    updater->abandon();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qorvi::app
