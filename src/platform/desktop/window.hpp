#pragma once
// The desktop host: one GTK window with a WebKit view that shows the embedded
// interface, the bridge between the page and the back end, the delivery of
// events, the menu, and the page's local storage. Everything here runs on the
// GTK main thread; other threads reach it through post().

#include "core/app_handle.hpp"
#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/builtins.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/desktop/permissions.hpp"
#include "platform/runtime/main_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qorvi::desktop {

struct WindowConfig {
    std::string label = std::string(kMainWindow);
    std::string title;
    /// The size the window opens with, as far as the screen's work area
    /// allows; it never opens below the minimum size.
    int width = 1440, height = 920;
    int min_width = 1100, min_height = 720;
    std::string content = "index.html";
    /// 16 x 16 RGBA pixels.
    std::vector<std::uint8_t> icon_rgba;
};

struct HostConfig {
    WindowConfig window;
    AppIdentity identity;
    std::span<const EmbeddedAsset> assets;
    /// Where the page's local storage lives; without it nothing is kept.
    std::optional<std::filesystem::path> storage_dir;
    /// A script added after the page's own; only test builds set it.
    std::optional<std::string> extra_script;
    /// Runs on the main thread right after each file dialog is shown; only
    /// test builds set it.
    std::function<void()> after_dialog_shown;
    /// Answers the page's yes-or-no questions as the user would: called on
    /// the main thread once the window's confirmation is shown, with the
    /// question and a function that presses its OK (true) or Cancel (false)
    /// button, on the main thread, while the confirmation is open; only test
    /// builds set it.
    std::function<void(std::string question, std::function<void(bool)> answer)> answer_confirm;
    /// How long a close waits for the page to answer whether it may close, or
    /// to put its question to the user, before the window closes regardless.
    std::chrono::milliseconds close_answer_bound{5000};
    /// The self-updater and where its transfers run.
    std::shared_ptr<updater::Updater> updater;
    asio::any_io_executor background;
    /// The program a restart starts: the file an update was installed to.
    std::filesystem::path executable;
};

/// Hands one page call to the back end; `answer` is called exactly once,
/// from any thread.
using CommandHandler = std::function<void(std::string_view name, core::Value args,
                                          std::move_only_function<void(core::Outcome<core::Value>)> answer)>;

class DesktopHost final : public runtime::MainLoop {
public:
    /// Opens the display; call once, on the thread that will run the main loop,
    /// before a host is made.
    static core::Outcome<void> init_toolkit();

    DesktopHost(HostConfig config, CommandHandler commands);
    ~DesktopHost() override;
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    void post(std::function<void()> fn) override;
    bool on_main_thread() const override;

    /// The sink through which the back end's events reach the page.
    std::shared_ptr<core::EventSink> events();

    /// The open and save dialogs, modal to the window; callable from any
    /// thread (each dialog is shown on the main thread). A dialog asked for
    /// once the window is gone counts as cancelled.
    std::shared_ptr<core::FileDialogs> file_dialogs();

    /// Builds the application menu into the window and routes its activations.
    core::Outcome<void> install_menu(const MenuBar& menu);

    /// Opens the window and runs the main loop; `on_start` runs first, inside
    /// the loop. Answers the exit code (0 when the window is closed).
    ///
    /// Quit, Close Window and the window's close button first ask the page
    /// whether it may close (the page asks the user when it would lose
    /// changes); the window closes when the page agrees, has no page script
    /// loaded, fails to answer, has lost its process, or neither answers nor
    /// asks the user within `close_answer_bound` (counted again from the
    /// user's answer to a question of the page). A close while one is being
    /// asked changes nothing. A page closed without its consent has its
    /// process ended with the window.
    ///
    /// The page's questions (confirm, alert, prompt) are the window's own
    /// dialogs, modal to it; a confirmation's default is Cancel.
    ///
    /// A press on the page waits, with the window's input after it, until
    /// the page has received the keys typed before it, so that a click never
    /// overtakes typing (InputOrder).
    int run(std::function<void()> on_start);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorvi::desktop
