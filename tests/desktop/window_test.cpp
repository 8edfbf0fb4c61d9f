// The application's real window on a virtual X display: the page comes from
// the embedded files, calls go through the real bridge, events reach the
// page, local storage survives a restart, the window's minimum size is set,
// and closing the window ends the process with 0.
//
// A script of the test's own is put into the page (a hook of test builds
// only); it reports through the back end's debug_log, so its lines arrive on
// the program's standard output.

#include "core/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qorvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 60s;  // an upper bound for a slow machine, not a wait

std::string g_display;
pid_t g_xvfb = -1;

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Another X server may take the display number that Xvfb chose at the
        // same moment; a server that cannot be opened is replaced.
        for (int attempt = 0; attempt < 5 && g_display.empty(); ++attempt) start_xvfb();
        ASSERT_FALSE(g_display.empty()) << "no virtual X server could be started";
    }
    static void start_xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[32] = {};
        const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        std::string display;
        if (n > 0) display = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
        Display* probe = display.size() > 1 ? XOpenDisplay(display.c_str()) : nullptr;
        if (probe) {
            XCloseDisplay(probe);
            g_display = display;
            g_xvfb = pid;
            return;
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    static void TearDownTestSuite() {
        if (g_xvfb > 0) {
            ::kill(g_xvfb, SIGTERM);
            ::waitpid(g_xvfb, nullptr, 0);
        }
    }
    void SetUp() override {
        if (!QORVI_TEST_HOOKS_BUILT) GTEST_SKIP() << "this build has no test hooks";
    }
};

/// One run of the application with a page script of the test's own.
class AppRun {
public:
    /// `env`: further variables of the program's environment.
    AppRun(const fs::path& home, const std::string& page_script,
           const std::vector<std::pair<std::string, std::string>>& env = {})
        : home_(home) {
        EXPECT_TRUE(core::write_file_atomic(dir_ / "page.js", page_script));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("DISPLAY", g_display.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("QORVI_TEST_PAGE_SCRIPT", (dir_ / "page.js").c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::chdir(home.c_str());
            std::FILE* out = std::freopen((dir_ / "stdout").c_str(), "w", stdout);
            std::FILE* err = std::freopen((dir_ / "stderr").c_str(), "w", stderr);
            if (!out || !err) ::_exit(127);
            ::execl(QORVI_APP_PATH, QORVI_APP_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AppRun() {
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string out() const { return core::read_file(dir_ / "stdout").value_or(""); }
    std::string err() const { return core::read_file(dir_ / "stderr").value_or(""); }

    /// Polls the program's output until the `nth` line (from 0) that starts
    /// with `prefix` has come; answers the line.
    std::optional<std::string> line(const std::string& prefix, int nth = 0) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = out();
            int seen = 0;
            for (std::size_t at = 0; at < text.size();) {
                auto end = text.find('\n', at);
                if (end == std::string::npos) break;
                if (text.compare(at, prefix.size(), prefix) == 0 && seen++ == nth) return text.substr(at, end - at);
                at = end + 1;
            }
            if (exited()) return std::nullopt;
            // The window is another process that writes its lines at its own
            // pace into a file: look again shortly.
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    /// Waits for the process to end; answers its exit code.
    std::optional<int> exit_code() {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        // Another process: its end is looked for, not signalled to this thread.
        while (!exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        return exit_code_;
    }

private:
    bool exited() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_code_.has_value();
    }

    TempDir dir_;
    fs::path home_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

constexpr const char* kReporter = R"JS(
const bridge = window.__QORVI__;
const report = (m) => bridge.invoke('debug_log', { message: 'TEST ' + m });
)JS";

TEST_F(WindowTest, ThePageTalksToTheBackEndThroughTheRealBridge) {
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => {
  try {
    await report('page ' + location.href + ' root=' + (document.getElementById('root') !== null));
    await report('version ' + await bridge.invoke('plugin:app|version'));
    await report('answer ' + JSON.stringify(await bridge.invoke('debug_log', { message: 'plain line' })));
    try { await bridge.invoke('connect_ble_device', {}); await report('reject none'); }
    catch (e) { await report('reject ' + typeof e + ' ' + e); }
    try { await bridge.invoke('Connect_ble_device', {}); } catch (e) { await report('missing ' + e); }
    try { await bridge.invoke('plugin:window|set_title', { title: 'x' }); } catch (e) { await report('refused ' + e); }
    const heard = new Promise((resolve) => bridge.listen('qorvi-test', (event) => resolve(event.payload)));
    await heard.then; // the listener is registered once listen() has answered
    await bridge.invoke('plugin:event|emit', { event: 'qorvi-test', payload: { n: 7 } });
    await report('event ' + JSON.stringify(await heard));
    const missing = await fetch('/no-such-file.png');
    await report('asset ' + missing.status);
  } catch (e) {
    await report('error ' + e);
  }
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS");
    const auto page = app.line("TEST page");
    ASSERT_TRUE(page) << app.out() << app.err();
    EXPECT_EQ(*page, "TEST page qorvi://localhost/index.html root=true");
    EXPECT_EQ(app.line("TEST version"), "TEST version 0.1.25");
    EXPECT_EQ(app.line("TEST answer"), "TEST answer null");
    EXPECT_EQ(app.line("plain"), "plain line");
    EXPECT_EQ(app.line("TEST reject"),
              "TEST reject string invalid args `deviceId` for command `connect_ble_device`: command "
              "connect_ble_device missing required key deviceId");
    EXPECT_EQ(app.line("TEST missing"), "TEST missing Command Connect_ble_device not found");
    EXPECT_EQ(app.line("TEST refused"), "TEST refused window:set-title not allowed on window main");
    EXPECT_EQ(app.line("TEST event"), "TEST event {\"n\":7}");
    EXPECT_EQ(app.line("TEST asset"), "TEST asset 404");
    EXPECT_EQ(app.line("TEST error"), std::nullopt);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
    TempDir home;
    {
        AppRun first(home.path(), std::string(kReporter) + R"JS(
(async () => {
  localStorage.setItem('qorvi-test-key', 'kept across restarts');
  await report('stored ' + localStorage.getItem('qorvi-test-key'));
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS");
        ASSERT_EQ(first.line("TEST stored"), "TEST stored kept across restarts") << first.err();
        EXPECT_EQ(first.exit_code(), 0);
    }
    AppRun second(home.path(), std::string(kReporter) + R"JS(
(async () => {
  await report('read ' + localStorage.getItem('qorvi-test-key'));
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS");
    EXPECT_EQ(second.line("TEST read"), "TEST read kept across restarts") << second.err();
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(fs::exists(home.path() / "data" / "com.qorvi.controlcenter" / "webview"));
}

TEST_F(WindowTest, SaveFileToDiskShowsTheNativeSaveDialog) {
    TempDir home;
    const fs::path saved = home.path() / "export.json";
    ASSERT_TRUE(
        core::write_file(home.path() / "answers.json", R"([{"path":")" + saved.string() + R"("},{"cancel":true}])"));
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => {
  try {
    const first = await bridge.invoke('save_file_to_disk', { defaultName: 'export.json', contents: '{"a":1}' });
    await report('saved ' + JSON.stringify(first));
    const second = await bridge.invoke('save_file_to_disk', { defaultName: 'other.json', contents: '{}' });
    await report('cancelled ' + JSON.stringify(second));
  } catch (e) {
    await report('error ' + e);
  }
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS",
               {{"QORVI_TEST_DIALOG_ANSWERS", (home.path() / "answers.json").string()}});
    const std::string shown =
        R"({"type":"GtkFileChooserDialog","title":"","modal":true,"parent":"Qorvi Duzuzoz Urarud","action":"save",)";
    EXPECT_EQ(app.line("TEST dialog"),
              "TEST dialog " + shown + R"("name":"export.json","filters":["JSON"],"filter":"JSON"})")
        << app.out() << app.err();
    EXPECT_EQ(app.line("TEST saved"), "TEST saved \"" + saved.string() + "\"") << app.out() << app.err();
    EXPECT_EQ(app.line("TEST dialog", 1),
              "TEST dialog " + shown + R"("name":"other.json","filters":["JSON"],"filter":"JSON"})");
    EXPECT_EQ(app.line("TEST cancelled"), "TEST cancelled null");
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(core::read_file(saved), R"({"a":1})");
    EXPECT_FALSE(fs::exists(home.path() / "other.json"));
}

/// The top-level window with this title, on the test's display.
Window find_window(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

TEST_F(WindowTest, TheWindowKeepsItsMinimumSizeAndClosingItExitsZero) {
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => { await report('ready ' + window.innerWidth); })();
)JS");
    ASSERT_TRUE(app.line("TEST ready")) << app.err();

    Display* display = XOpenDisplay(g_display.c_str());
    ASSERT_NE(display, nullptr);
    const Window window = find_window(display, "Qorvi Duzuzoz Urarud");
    ASSERT_NE(window, 0u);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 1100);
    EXPECT_EQ(hints.min_height, 720);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attrs));
    EXPECT_EQ(attrs.width, 1440);
    EXPECT_EQ(attrs.height, 920);

    // Close it as a window manager does.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
    XCloseDisplay(display);

    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

}  // namespace
}  // namespace qorvi::testing
