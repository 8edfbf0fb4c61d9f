// The application's real window on a virtual X display: the page comes from
// the embedded files, calls go through the real bridge, events reach the
// page, local storage survives a restart, the window opens within the
// screen's work area and keeps its minimum size, and closing the window ends
// the process with 0 once the page agrees: with unsaved changes the page
// asks first, and a page that cannot answer does not hold the window open.
//
// The page's questions are the window's own dialogs, which a key pressed out
// of habit does not answer yes, and a page that hangs has its process ended
// with the window. A small change of the page redraws that part of the
// window, not all of it, a press on a clip of a long show redraws its lane
// alone, and a key in a text field no more than the field's row. A click
// never overtakes keys typed before it: a name typed right before Send on a
// busy machine is sent whole.
//
// A script of the test's own is put into the page (a hook of test builds
// only); it reports through the back end's debug_log, so its lines arrive on
// the program's standard output. Another hook describes the page's yes-or-no
// questions to the test, which answers them through a pipe or as a user does.
//
// Every wait of a case shares one bound, sized for a machine at load 40 and
// shorter than CTest's time-out, so that a case that runs out names the wait.

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace qorvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// What one case may take on a machine at load 40, all its waits together (a
// bound, not a wait); CTest's time-out for a case is longer.
constexpr auto kCaseTime = 360s;

/// A virtual X server of the test's own, with one screen of `size` ("WxHxD").
struct VirtualScreen {
    std::string display;
    pid_t pid = -1;

    static VirtualScreen start(const std::string& size) {
        // Another X server may take the display number that Xvfb chose at the
        // same moment; a server that cannot be opened is replaced. Servers
        // that start together keep choosing the same number, so each try
        // after the first waits a while of its own first.
        VirtualScreen screen;
        std::minstd_rand spread(static_cast<unsigned>(::getpid()) * 7919u +
                                static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 20 && screen.display.empty(); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 + spread() % 400));
            screen = try_start(size);
        }
        return screen;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
        display.clear();
    }

private:
    static VirtualScreen try_start(const std::string& size) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            // -noreset: the server stays as it is when its last client goes,
            // between the runs of a case, rather than starting over.
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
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
            return {display, pid};
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return {};
    }
};

VirtualScreen g_screen;

/// A virtual X server for one case, stopped when the case leaves it.
struct OwnScreen {
    VirtualScreen screen;
    explicit OwnScreen(const std::string& size) : screen(VirtualScreen::start(size)) {}
    OwnScreen(const OwnScreen&) = delete;
    OwnScreen& operator=(const OwnScreen&) = delete;
    ~OwnScreen() { screen.stop(); }
};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Xlib's own handlers end the process without a word.
        XSetErrorHandler(+[](Display*, XErrorEvent* e) {
            ADD_FAILURE() << fmt::format("X error {} on request {}", e->error_code, e->request_code);
            return 0;
        });
        XSetIOErrorHandler(+[](Display*) -> int {
            std::fputs("the test's connection to the X server broke\n", stderr);
            std::_Exit(1);
        });
        g_screen = VirtualScreen::start("1920x1080x24");
        ASSERT_FALSE(g_screen.display.empty()) << "no virtual X server could be started";
    }
    static void TearDownTestSuite() { g_screen.stop(); }
    void SetUp() override {
        if (!QORVI_TEST_HOOKS_BUILT) GTEST_SKIP() << "this build has no test hooks";
    }
    /// When the case's time runs out.
    Clock::time_point deadline() const { return deadline_; }

private:
    const Clock::time_point deadline_ = Clock::now() + kCaseTime;
};

struct RunOptions {
    /// Further variables of the program's environment.
    std::vector<std::pair<std::string, std::string>> env;
    /// The X display; the suite's when empty.
    std::string display;
    /// The test answers the page's yes-or-no questions (answer()).
    bool answers_questions = false;

    RunOptions& with_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    RunOptions& on_display(std::string name) {
        display = std::move(name);
        return *this;
    }
    RunOptions& answering_questions() {
        answers_questions = true;
        return *this;
    }
};

/// One run of the application with a page script of the test's own.
class AppRun {
public:
    AppRun(const fs::path& home, const std::string& page_script, Clock::time_point deadline, RunOptions options = {})
        : home_(home), deadline_(deadline) {
        EXPECT_TRUE(core::write_file_atomic(dir_ / "page.js", page_script));
        int answers[2] = {-1, -1};
        if (options.answers_questions) {
            EXPECT_EQ(::pipe(answers), 0);
        }
        const std::string display = options.display.empty() ? g_screen.display : options.display;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("QORVI_TEST_PAGE_SCRIPT", (dir_ / "page.js").c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            if (answers[0] >= 0) {
                ::close(answers[1]);
                ::setenv("QORVI_TEST_CONFIRM_FD", std::to_string(answers[0]).c_str(), 1);
            }
            for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
            ::chdir(home.c_str());
            std::FILE* out = std::freopen((dir_ / "stdout").c_str(), "w", stdout);
            std::FILE* err = std::freopen((dir_ / "stderr").c_str(), "w", stderr);
            if (!out || !err) ::_exit(127);
            ::execl(QORVI_APP_PATH, QORVI_APP_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (answers[0] >= 0) {
            ::close(answers[0]);
            answers_ = answers[1];
        }
    }
    ~AppRun() {
        if (answers_ >= 0) ::close(answers_);
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string out() const { return core::read_file(dir_ / "stdout").value_or(""); }
    std::string err() const { return core::read_file(dir_ / "stderr").value_or(""); }

    /// Polls the program's output until the `nth` line (from 0) that starts
    /// with `prefix` has come; answers the line. A line that does not come
    /// fails the case with the wait that ended: the program's end or the
    /// case's time.
    std::optional<std::string> line(const std::string& prefix, int nth = 0) {
        for (;;) {
            // Whether it has ended is asked before the output is read, so
            // that its last lines are seen.
            const bool ended = exited();
            if (auto found = nth_line(out(), prefix, nth)) return found;
            if (ended || Clock::now() >= deadline_) {
                ADD_FAILURE() << fmt::format("waited for output line {} starting with \"{}\": {}", nth + 1, prefix,
                                             ended ? fmt::format("the program ended first (exit code {})", *exit_code_)
                                                   : "the case's time ran out first")
                              << "\n--- stdout\n"
                              << out() << "--- stderr\n"
                              << err();
                return std::nullopt;
            }
            // The window is another process that writes its lines at its own
            // pace into a file: look again shortly.
            std::this_thread::sleep_for(20ms);
        }
    }

    /// How many lines start with `prefix` so far.
    int count(const std::string& prefix) const {
        int n = 0;
        while (nth_line(out(), prefix, n)) ++n;
        return n;
    }

    /// Waits for the process to end; answers its exit code. A process that
    /// outlives the case's time fails the case, saying so.
    std::optional<int> exit_code() {
        // Another process: its end is looked for, not signalled to this thread.
        while (!exited() && Clock::now() < deadline_) std::this_thread::sleep_for(20ms);
        if (!exit_code_) ADD_FAILURE() << "waited for the program to end: the case's time ran out first";
        return exit_code_;
    }

    /// Whether the program is still running (it is not waited for).
    bool running() { return !exited(); }

    pid_t pid() const { return pid_; }

    /// Ends the program as a kill from outside does, giving it no say.
    void kill() {
        if (exited()) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_code_ = 128 + SIGKILL;
    }

    /// Answers the page's open yes-or-no question.
    void answer(bool yes) {
        const std::string text = yes ? "yes\n" : "no\n";
        ASSERT_EQ(::write(answers_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    static std::optional<std::string> nth_line(const std::string& text, const std::string& prefix, int nth) {
        int seen = 0;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) break;
            if (text.compare(at, prefix.size(), prefix) == 0 && seen++ == nth) return text.substr(at, end - at);
            at = end + 1;
        }
        return std::nullopt;
    }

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
    Clock::time_point deadline_;
    pid_t pid_ = -1;
    int answers_ = -1;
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
    let heardPayload;
    const heard = new Promise((resolve) => (heardPayload = resolve));
    // The listener is registered with the host once listen() has answered.
    await bridge.listen('qorvi-test', (event) => heardPayload(event.payload));
    await bridge.invoke('plugin:event|emit', { event: 'qorvi-test', payload: { n: 7 } });
    await report('event ' + JSON.stringify(await heard));
    const missing = await fetch('/no-such-file.png');
    await report('asset ' + missing.status);
  } catch (e) {
    await report('error ' + e);
  }
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS",
               deadline());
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
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(app.count("TEST error"), 0) << app.out();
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
)JS",
                     deadline());
        ASSERT_EQ(first.line("TEST stored"), "TEST stored kept across restarts") << first.err();
        EXPECT_EQ(first.exit_code(), 0);
    }
    AppRun second(home.path(), std::string(kReporter) + R"JS(
(async () => {
  await report('read ' + localStorage.getItem('qorvi-test-key'));
  await bridge.invoke('plugin:process|exit', { code: 0 });
})();
)JS",
                  deadline());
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
               deadline(), RunOptions().with_env("QORVI_TEST_DIALOG_ANSWERS", (home.path() / "answers.json").string()));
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

constexpr const char* kTitle = "Qorvi Duzuzoz Urarud";

/// The test's own connection to a display, acting on it as a window manager
/// or the user's keyboard would.
class XClient {
public:
    explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (d_) XCloseDisplay(d_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    Display* get() const { return d_; }

    /// The top-level window with this title.
    Window find_window(const std::string& title) const {
        Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(d_, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    /// The close button, as a window manager reports it.
    void request_close(Window window) {
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, window, False, NoEventMask, &close);
        XFlush(d_);
    }

    /// Ctrl and `key` typed on the keyboard, into the window.
    void press_with_control(Window window, KeySym key) { press(window, key, XK_Control_L); }

    /// `key` typed on the keyboard, with `modifier` held when given, into the window.
    void press(Window window, KeySym key, std::optional<KeySym> modifier = std::nullopt) {
        ASSERT_TRUE(has_xtest()) << "the X server has no XTEST";
        XSetInputFocus(d_, window, RevertToPointerRoot, CurrentTime);
        const KeyCode code = XKeysymToKeycode(d_, key);
        const KeyCode held = modifier ? XKeysymToKeycode(d_, *modifier) : 0;
        if (held) XTestFakeKeyEvent(d_, held, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        if (held) XTestFakeKeyEvent(d_, held, False, CurrentTime);
        XFlush(d_);
    }

    /// A click of the mouse's first button at (x, y) within the window.
    void click(Window window, int x, int y) {
        ASSERT_TRUE(has_xtest()) << "the X server has no XTEST";
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, window, DefaultRootWindow(d_), x, y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(d_, DefaultScreen(d_), root_x, root_y, CurrentTime);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XFlush(d_);
    }

    /// The pointer to the screen's last pixel, off a window that does not
    /// fill the screen: nothing of the page is under it.
    void park_pointer() {
        ASSERT_TRUE(has_xtest()) << "the X server has no XTEST";
        const int screen = DefaultScreen(d_);
        XTestFakeMotionEvent(d_, screen, DisplayWidth(d_, screen) - 1, DisplayHeight(d_, screen) - 1, CurrentTime);
        XSync(d_, False);
    }

    /// The window shown for `owner`, as a dialog of it is: transient for it,
    /// and viewable. Looked for until `deadline`; 0 when none has come.
    Window wait_for_transient(Window owner, Clock::time_point deadline) const {
        for (;;) {
            if (const Window found = viewable_transient(owner)) return found;
            if (Clock::now() >= deadline) return 0;
            // The program maps its windows at its own pace: look again shortly.
            std::this_thread::sleep_for(20ms);
        }
    }

    /// Makes the screen look as a window manager with panels makes it: only
    /// `area` (x, y, width, height) is left to windows. Holds while this
    /// connection is open.
    void claim_work_area(const std::array<long, 4>& area) {
        const Window root = DefaultRootWindow(d_);
        const Window check = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom wm_check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
        const Atom workarea = XInternAtom(d_, "_NET_WORKAREA", False);
        auto bytes = [](const auto* p) { return reinterpret_cast<const unsigned char*>(p); };
        XChangeProperty(d_, root, wm_check, XA_WINDOW, 32, PropModeReplace, bytes(&check), 1);
        XChangeProperty(d_, check, wm_check, XA_WINDOW, 32, PropModeReplace, bytes(&check), 1);
        XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                        bytes(&workarea), 1);
        XChangeProperty(d_, root, workarea, XA_CARDINAL, 32, PropModeReplace, bytes(area.data()), 4);
        XSync(d_, False);
    }

private:
    bool has_xtest() const {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(d_, &event, &error, &major, &minor);
    }

    Window viewable_transient(Window owner) const {
        Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            Window for_window = 0;
            XWindowAttributes attrs{};
            if (XGetTransientForHint(d_, children[i], &for_window) && for_window == owner &&
                XGetWindowAttributes(d_, children[i], &attrs) && attrs.map_state == IsViewable) {
                found = children[i];
            }
        }
        if (children) XFree(children);
        return found;
    }

    Display* d_;
};

/// The rectangles of a window that the X server reports redrawn, from the
/// watch's start.
class DamageWatch {
public:
    DamageWatch(Display* d, Window window) : d_(d) {
        int error = 0;
        if (!XDamageQueryExtension(d_, &event_, &error)) return;
        damage_ = XDamageCreate(d_, window, XDamageReportRawRectangles);
        XFlush(d_);
    }
    // The damage object ends with the window or with the connection.
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool ok() const { return damage_ != 0; }

    /// The redraws reported since the last call, in their order.
    std::vector<XRectangle> take() {
        std::vector<XRectangle> areas;
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (ok() && e.type == event_ + XDamageNotify)
                areas.push_back(reinterpret_cast<const XDamageNotifyEvent&>(e).area);
        }
        return areas;
    }

private:
    Display* d_;
    int event_ = 0;
    Damage damage_ = 0;
};

/// A redraw the window reported, with what the case knows of when it came.
struct Redraw {
    std::string when;
    XRectangle area;
};

/// Whether a redraw of `redraws` is larger than `width`x`height` (a few
/// pixels of slack: the edges of what changed may fall between pixels) and
/// not of the whole window. On a loaded machine the window now and then
/// redraws all of itself, whatever changed; such a redraw is not counted.
/// `listed` gets every redraw, each larger one marked "* ".
bool any_redraw_larger(const std::vector<Redraw>& redraws, int window_width, int width, int height,
                       std::string& listed) {
    bool larger = false;
    for (const auto& [when, area] : redraws) {
        const bool whole = area.width >= window_width;
        const bool over = !whole && (area.width > width + 4 || area.height > height + 4);
        larger = larger || over;
        listed +=
            fmt::format("\n  {}{}{}x{} at {},{}", over ? "* " : "", when, area.width, area.height, area.x, area.y);
    }
    return larger;
}

TEST_F(WindowTest, TheWindowKeepsItsMinimumSizeAndClosingItExitsZero) {
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => { await report('ready ' + window.innerWidth); })();
)JS",
               deadline());
    ASSERT_TRUE(app.line("TEST ready"));

    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.get(), window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 1100);
    EXPECT_EQ(hints.min_height, 720);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(x.get(), window, &attrs));
    EXPECT_EQ(attrs.width, 1440);
    EXPECT_EQ(attrs.height, 920);

    // Close it as a window manager does.
    x.request_close(window);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

TEST_F(WindowTest, ASmallChangeOfThePageRedrawsOnlyThatPartOfTheWindow) {
    // A small square of the page changes colour five times a second. The web
    // view hands the window the rectangle that changed; a window painted
    // through OpenGL (drawn in software on a display like this one) redraws
    // all of itself for each, at a cost that grows with the window.
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => {
  const spot = document.createElement('div');
  spot.style.cssText = 'position:fixed;left:40px;top:40px;width:24px;height:24px;z-index:99999;background:#000';
  document.body.append(spot);
  let dark = true;
  setInterval(() => (spot.style.background = (dark = !dark) ? '#000' : '#fff'), 200);
  await report('ready');
})();
)JS",
               deadline());
    ASSERT_TRUE(app.line("TEST ready"));

    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);
    DamageWatch redrawn(x.get(), window);
    ASSERT_TRUE(redrawn.ok()) << "the X server has no DAMAGE";

    // The window's redraws until one as small as the square comes: the page's
    // first drawing may come in whole, but not 40 redraws in a row (8 s of
    // the square's changes at the least).
    constexpr int kRedraws = 40;
    int redraws = 0;
    bool small = false;
    std::string seen;
    while (!small && redraws < kRedraws && Clock::now() < deadline()) {
        for (const XRectangle& area : redrawn.take()) {
            if (small || redraws >= kRedraws) break;
            ++redraws;
            if (redraws <= 5) seen += fmt::format(" {}x{}", area.width, area.height);
            small = area.width <= 64 && area.height <= 64;
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::string why = redraws >= kRedraws
                                ? fmt::format("none of {} redraws of the window was that small", redraws)
                                : fmt::format("the case's time ran out first, after {} redraws", redraws);
    EXPECT_TRUE(small) << "waited for a redraw of the square alone: " << why << "; the first ones" << seen;

    x.request_close(window);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

TEST_F(WindowTest, TheWindowOpensWithinTheWorkAreaAndNeverBelowItsMinimumSize) {
    const struct {
        const char* name;
        const char* screen;
        std::optional<std::array<long, 4>> work_area;  // none: the whole screen
        int want_width, want_height;
    } cases[] = {
        {"a screen as high as the window", "1440x900x24", std::nullopt, 1440, 900},
        {"a panel along the top", "1440x900x24", std::array<long, 4>{0, 32, 1440, 868}, 1440, 868},
        {"a screen below the minimum size", "1024x600x24", std::nullopt, 1100, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared in this order, the program ends first and the X server last.
        const OwnScreen own(c.screen);
        const std::string& display = own.screen.display;
        ASSERT_FALSE(display.empty()) << "no virtual X server could be started";
        XClient x(display);
        ASSERT_NE(x.get(), nullptr);
        if (c.work_area) x.claim_work_area(*c.work_area);
        TempDir home;
        AppRun app(home.path(), std::string(kReporter) + "report('ready');", deadline(),
                   RunOptions().on_display(display));
        ASSERT_TRUE(app.line("TEST ready"));
        const Window window = x.find_window(kTitle);
        ASSERT_NE(window, 0u);
        XWindowAttributes attrs{};
        ASSERT_TRUE(XGetWindowAttributes(x.get(), window, &attrs));
        EXPECT_EQ(attrs.width, c.want_width);
        EXPECT_EQ(attrs.height, c.want_height);
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(x.get(), window, &hints, &supplied));
        EXPECT_EQ(hints.min_width, 1100);
        EXPECT_EQ(hints.min_height, 720);
        x.request_close(window);
        EXPECT_EQ(app.exit_code(), 0) << app.err();
    }
}

// The page's part of the closing cases: the demo device's Show Editor, opened
// from the sidebar, and an edit on its timeline.
constexpr const char* kDemoEditor = R"JS(
const until = async (find) => {
  for (;;) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
const saveState = () => document.querySelector('[aria-label="Save state"]')?.textContent;
// Answers the first track, once the trigger file's clips are drawn on it.
const openDemo = async () => {
  const demo = '[aria-label="Sidebar"] button[aria-label="Demo Controller (Vask), Demo"]';
  (await until(() => document.querySelector(demo))).click();
  const clip = await until(() => document.querySelector('.timeline-track[aria-label="Output 1 track"] .timeline-clip'));
  return clip.closest('.timeline-track');
};
// A double-click at 9 s of the 16 s timeline, where the track is free, adds a clip.
const addClip = (track) => {
  const box = track.getBoundingClientRect();
  const at = { bubbles: true, clientX: box.left + (box.width * 9) / 16, clientY: box.top + box.height / 2 };
  track.dispatchEvent(new MouseEvent('dblclick', at));
};
)JS";

// The demo's editor with a clip added: its document unsaved.
constexpr const char* kEditsTheDemo = R"JS(
(async () => {
  const track = await openDemo();
  addClip(track);
  await until(() => saveState() === 'Unsaved changes');
  await report('edited ' + saveState());
})();
)JS";

/// The demo's show edited in the window; nothing closes it for lack of an
/// answer, since the page's answers to a close wait for the test.
AppRun edited_demo(const TempDir& home, Clock::time_point deadline) {
    return AppRun(home.path(), std::string(kReporter) + kDemoEditor + kEditsTheDemo, deadline,
                  RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "3600000").answering_questions());
}

TEST_F(WindowTest, ClosingWithUnsavedChangesAsksFirstAndStaysWhenDeclined) {
    TempDir home;
    AppRun app = edited_demo(home, deadline());
    ASSERT_EQ(app.line("TEST edited"), "TEST edited Unsaved changes");
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    // The close button: the page asks; a second close while it asks changes nothing.
    x.request_close(window);
    ASSERT_EQ(app.line("TEST confirm"), "TEST confirm Discard the changes to trigger1.json?");
    x.request_close(window);
    ASSERT_TRUE(app.line("[window] a close is already waiting for the page's answer"));
    EXPECT_EQ(app.count("TEST confirm"), 1);

    // Declined: the window stays, its document still unsaved, so that Quit asks again.
    app.answer(false);
    ASSERT_TRUE(app.line("[window] the page keeps the window open"));
    EXPECT_TRUE(app.running());
    x.press_with_control(window, XK_q);
    ASSERT_EQ(app.line("TEST confirm", 1), "TEST confirm Discard the changes to trigger1.json?");

    // Accepted: it closes.
    app.answer(true);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(app.count("TEST confirm"), 2);
}

TEST_F(WindowTest, ClosingWithNothingUnsavedAsksNothing) {
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + kDemoEditor + R"JS(
(async () => {
  await openDemo();
  await report('opened ' + saveState());
})();
)JS",
               deadline(), RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "3600000").answering_questions());
    ASSERT_EQ(app.line("TEST opened"), "TEST opened Saved");
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    // Close Window, from the keyboard.
    x.press_with_control(window, XK_w);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(app.count("TEST confirm"), 0) << app.out();
}

// The page's part of the next case: the demo's editor with a show whose
// clips are all drawn merged (8 lanes of 250 clips of 0.1 s, 0.12 s apart, on
// a track of some 800 px), opened from a file through the scripted dialogs;
// the first lane is pressed at points along it, each press making the clip
// under it an element of the lane, as a user's does.
constexpr const char* kPressesMergedClips = R"JS(
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
const output = (i) => ({
  outputId: `output${i + 1}`, name: '', enabled: true, programStart: null, programEnd: null,
  activationSequences: Array.from({ length: 250 }, (_, k) => ({ id: `e${i}-${k}`, start: Number((k * 0.12).toFixed(2)), duration: 0.1 })),
});
const show = {
  shows: [{
    id: 1, name: 'Merged', duration: null, isEnabled: true, triggerType: 'manual', scheduleTime: null,
    outputs: Array.from({ length: 8 }, (_, i) => output(i)),
    sounds: { trigger: { sequences: [], activationSequences: [], file: null, enabled: false, source: 'internal' } },
  }],
};
(async () => {
  try {
    // The page's own scroll bar, shown as the show makes it scroll, fades out
    // some seconds later, redrawn at the window's edge each frame: the case
    // leaves it out, so that what it sees redrawn is the presses'.
    const hidden = document.createElement('style');
    hidden.textContent = '.app-content { scrollbar-width: none; }';
    document.head.append(hidden);
    await openDemo();
    await bridge.invoke('save_show_container_to_disk', { defaultName: 'merged.qrv', contents: JSON.stringify(show) });
    (await until(() => byText('button', 'Open Trigger From ▾'))).click();
    (await until(() => byText('[role="menuitem"]', 'Local Filesystem'))).click();
    await until(() => document.querySelector('[aria-label="Status line"]')?.textContent.startsWith('Loaded show from local file'));
    // The first lane, in view as the show opens.
    const track = await until(() => document.querySelector('.timeline-track[aria-label="Output 1 track"]'));
    await frames();
    const box = track.getBoundingClientRect();
    if (box.top < 0 || box.bottom > innerHeight) throw new Error('the first lane is out of view');
    const press = async (at) => {
      const x = box.left + box.width * at, y = box.top + box.height / 2;
      const before = track.querySelector('.timeline-clip.selected')?.dataset.clip;
      const init = { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1, isPrimary: true };
      document.elementFromPoint(x, y).dispatchEvent(new PointerEvent('pointerdown', init));
      window.dispatchEvent(new PointerEvent('pointerup', init));
      await frames();
      const now = track.querySelector('.timeline-clip.selected')?.dataset.clip;
      if (!now || now === before) throw new Error(`the press at ${at} of the lane selected no other clip`);
    };
    if (track.querySelectorAll('.timeline-clip').length !== 0) throw new Error('the lane draws clips as elements');
    await press(0.05);
    await sleep(1500);
    await report(`lane ${Math.round(box.width)} ${Math.round(box.height)}`);
    await sleep(1500);
    await report('pressing');
    await sleep(1000);
    for (let k = 0; k < 8; k++) {
      await press(0.1 + 0.1 * k);
      await sleep(400);
    }
    await report('pressed');
  } catch (e) {
    await report('error ' + e);
  }
})();
)JS";

TEST_F(WindowTest, APressOnAClipDrawnMergedRedrawsOnlyItsLane) {
    // The press adds the clip's element to its lane. Nothing around the lane
    // is sized by its clips, so the window redraws the lane at most; drawn
    // without compositing, a change of the lane's children could have the
    // whole editor repainted for each press.
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    // The pointer is kept off the page: the presses are the page's own.
    x.park_pointer();
    TempDir home;
    const std::string show = (home.path() / "merged.qrv").string();
    ASSERT_TRUE(
        core::write_file(home.path() / "answers.json", fmt::format(R"([{{"path":"{0}"}},{{"path":"{0}"}}])", show)));
    AppRun app(home.path(), std::string(kReporter) + kDemoEditor + kPressesMergedClips, deadline(),
               RunOptions().with_env("QORVI_TEST_DIALOG_ANSWERS", (home.path() / "answers.json").string()));
    const auto lane = app.line("TEST lane");
    ASSERT_TRUE(lane) << app.out();
    int lane_width = 0, lane_height = 0;
    ASSERT_EQ(std::sscanf(lane->c_str(), "TEST lane %d %d", &lane_width, &lane_height), 2) << *lane;

    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);
    DamageWatch redrawn(x.get(), window);
    ASSERT_TRUE(redrawn.ok()) << "the X server has no DAMAGE";

    // Takes the window's redraws, handing each to `seen`, until the page
    // writes a line starting with `prefix` (or fails, or ends, or the case's
    // time runs out).
    const auto watch_until = [&](const std::string& prefix, const auto& seen) {
        while (app.count(prefix) == 0 && app.count("TEST error") == 0 && app.running() && Clock::now() < deadline()) {
            for (const XRectangle& area : redrawn.take()) seen(area);
            std::this_thread::sleep_for(20ms);
        }
        for (const XRectangle& area : redrawn.take()) seen(area);
    };
    // The page is at rest until it says it presses; what it redraws from then
    // on is the presses', each redraw kept with the time it was seen at.
    watch_until("TEST pressing", [](const XRectangle&) {});
    const auto pressing = Clock::now();
    std::vector<Redraw> areas;
    const auto keep = [&](const XRectangle& area) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressing).count();
        areas.push_back({fmt::format("{} ms: ", ms), area});
    };
    watch_until("TEST pressed", keep);
    ASSERT_TRUE(app.line("TEST pressed")) << app.out();
    std::this_thread::sleep_for(300ms);
    for (const XRectangle& area : redrawn.take()) keep(area);

    EXPECT_FALSE(areas.empty()) << "the presses redrew nothing";
    // A redraw of the whole window, as a loaded machine now and then makes
    // (seen beside a parallel run of the window and browser suites), is not
    // the press's; the editor's area is narrower.
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(x.get(), window, &attrs));
    std::string seen;
    const bool larger = any_redraw_larger(areas, attrs.width, lane_width, lane_height, seen);
    EXPECT_FALSE(larger) << fmt::format(
        "a redraw (*) larger than the lane ({}x{}) and not of the whole window; the redraws after the page said it "
        "presses:{}",
        lane_width, lane_height, seen);

    x.request_close(window);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

// The page's part of the next case: the demo's editor, its Name and Duration
// fields, WiFi Settings' SSID field, then About's firmware URL, one case
// after another, each field focused and typed into by the test. A case's
// keys before a press of Shift are left out of the watch: a field's first
// key makes the show unsaved (the save state shown anew), which the page
// waits for. Then the page says the size of what the case's keys may redraw
// (the field's row or, where they make a button available or unavailable,
// the box around the row and the button) and, for each key, when it has
// been drawn, until a press of Shift says the test has seen the case's
// redraws.
constexpr const char* kTypesIntoFields = R"JS(
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
// Answers 'key' for the field's next edit or 'shift' for a press of Shift, whichever comes first.
const next = (field) =>
  new Promise((resolve) => {
    const done = (what) => {
      field.removeEventListener('input', edited);
      window.removeEventListener('keydown', shift, true);
      resolve(what);
    };
    const edited = () => done('key');
    const shift = (e) => e.key === 'Shift' && done('shift');
    field.addEventListener('input', edited);
    window.addEventListener('keydown', shift, true);
  });
const ssid = 'input[placeholder="Network name"]';
const connect = () => byText('button', 'Connect');
const url = 'input[aria-label="Firmware URL"]';
const flash = () => byText('button', 'Flash URL');
// Each case: its name, its field, what to open first, when the keys before
// the watch have had their outcome, and the button its keys make available
// or unavailable.
const cases = [
  ['name', 'input[placeholder="Show name"]', null, () => saveState() === 'Unsaved changes', null],
  ['duration', 'input[placeholder="e.g. 30"]', null, () => true, null],
  ['ssid-first', ssid, () => byText('[role="tab"]', 'WiFi Settings').click(), () => true, connect],
  ['ssid-next', ssid, null, () => true, null],
  ['ssid-blanked', ssid, null, () => true, connect],
  ['url-first', url, () => byText('[role="tab"]', 'About').click(), () => true, flash],
  ['url-blanked', url, null, () => true, flash],
];
// The size of the box around the elements.
const around = (elements) => {
  const boxes = elements.map((e) => e.getBoundingClientRect());
  const width = Math.max(...boxes.map((b) => b.right)) - Math.min(...boxes.map((b) => b.left));
  const height = Math.max(...boxes.map((b) => b.bottom)) - Math.min(...boxes.map((b) => b.top));
  return `${Math.ceil(width)} ${Math.ceil(height)}`;
};
(async () => {
  try {
    // The page's own scroll bar fades out some seconds after the page
    // scrolls, redrawn at the window's edge each frame: left out.
    const hidden = document.createElement('style');
    hidden.textContent = '.app-content { scrollbar-width: none; }';
    document.head.append(hidden);
    await openDemo();
    for (const [name, selector, open, settled, button] of cases) {
      open?.();
      const field = await until(() => document.querySelector(selector));
      field.focus();
      await frames();
      let typed = next(field);
      await report(`field ${name}`);
      while ((await typed) !== 'shift') typed = next(field);
      await until(settled);
      await frames();
      await sleep(1500);
      const area = around([field.closest('.field, .firmware-url'), button?.()].filter(Boolean));
      typed = next(field);
      await report(`watch ${name} ${area}`);
      for (let k = 0; (await typed) === 'key'; k++) {
        typed = next(field);
        await frames();
        await report(`typed ${name} ${k}`);
      }
    }
    await report('done');
  } catch (e) {
    await report('error ' + e);
  }
})();
)JS";

TEST_F(WindowTest, AKeyInATextFieldRedrawsNoMoreThanTheFieldsRow) {
    // The text a key changes lies in the field's own positioned box, and a
    // button that a key makes available or unavailable on its own; drawn
    // without compositing, a field or such a button in the page's flow had
    // the whole page area repainted.
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    // The pointer is kept off the page: nothing is redrawn for its hover.
    x.park_pointer();
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + kDemoEditor + kTypesIntoFields, deadline());
    ASSERT_TRUE(app.line("TEST field name")) << app.out();
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);
    DamageWatch redrawn(x.get(), window);
    ASSERT_TRUE(redrawn.ok()) << "the X server has no DAMAGE";
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(x.get(), window, &attrs));

    // Each case's keys before the watch, then the keys watched.
    const struct {
        const char* name;
        std::vector<KeySym> before, keys;
    } cases[] = {
        {"name", {XK_x}, {XK_y, XK_BackSpace, XK_z, XK_BackSpace}},
        {"duration", {XK_1}, {XK_2, XK_BackSpace, XK_3, XK_BackSpace}},
        // The first key into the blank field makes Connect available.
        {"ssid-first", {}, {XK_x}},
        {"ssid-next", {}, {XK_y, XK_BackSpace, XK_z, XK_BackSpace}},
        // The key that leaves only a space in it makes Connect unavailable
        // again. The field is kept from going empty: a key that empties a
        // focused field has WebKit repaint the whole view, even on a page
        // that holds nothing but that field.
        {"ssid-blanked", {XK_Home, XK_space, XK_End}, {XK_BackSpace}},
        // The same for the firmware URL and Flash URL.
        {"url-first", {}, {XK_h}},
        {"url-blanked", {XK_Home, XK_space, XK_End}, {XK_BackSpace}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app.line(fmt::format("TEST field {}", c.name))) << app.out();
        for (const KeySym key : c.before) x.press(window, key);
        x.press(window, XK_Shift_L);
        const auto watch = app.line(fmt::format("TEST watch {} ", c.name));
        ASSERT_TRUE(watch) << app.out();
        int width = 0, height = 0;
        ASSERT_EQ(std::sscanf(watch->c_str(), "TEST watch %*s %d %d", &width, &height), 2) << *watch;
        // What the window redrew before is the keys' before and the page's.
        redrawn.take();
        std::vector<Redraw> areas;
        const auto keep = [&] {
            for (const XRectangle& area : redrawn.take()) areas.push_back({"", area});
        };
        for (std::size_t k = 0; k < c.keys.size(); ++k) {
            x.press(window, c.keys[k]);
            ASSERT_TRUE(app.line(fmt::format("TEST typed {} {}", c.name, k))) << app.out();
            keep();
        }
        std::this_thread::sleep_for(300ms);
        keep();
        x.press(window, XK_Shift_L);

        // A redraw of the whole window, as a loaded machine now and then
        // makes, is not the keys'; the page area is narrower. The keys' own
        // are not of the whole window.
        std::string seen;
        const bool larger = any_redraw_larger(areas, attrs.width, width, height, seen);
        EXPECT_TRUE(std::ranges::any_of(areas, [&](const Redraw& r) { return r.area.width < attrs.width; }))
            << "the keys redrew nothing but the whole window:" << seen;
        EXPECT_FALSE(larger) << fmt::format(
            "a redraw (*) larger than the field's row, with the button its keys change ({}x{}), and not of the "
            "whole window; the keys' redraws:{}",
            width, height, seen);
    }
    // The show is left edited: the window is not closed, which would ask.
    EXPECT_TRUE(app.line("TEST done")) << app.out();
}

TEST_F(WindowTest, APageThatDoesNotAnswerDoesNotHoldTheWindowOpen) {
    TempDir home;
    // The page's scripts stop for good as it reports: its report leaves
    // before the loop starts, in the same task, so that no close can come
    // between.
    AppRun app(home.path(), std::string(kReporter) + R"JS(
report('hanging');
for (;;) {}
)JS",
               deadline(), RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "1000"));
    ASSERT_TRUE(app.line("TEST hanging"));
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    x.request_close(window);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_NE(app.err().find("[window] the page did not answer the close request within 1000 ms; closing\n"),
              std::string::npos)
        << app.err();
}

/// The page's question "Go on?" is open when the close button is pressed:
/// the close waits past its bound for the user's answer, yes, which the test
/// gives.
void close_while_the_page_asks(AppRun& app) {
    ASSERT_EQ(app.line("TEST confirm"), "TEST confirm Go on?");
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    x.request_close(window);
    ASSERT_TRUE(app.line("[window] the page is asking the user; the close waits for the answer"));
    EXPECT_TRUE(app.running());
    app.answer(true);
}

TEST_F(WindowTest, AQuestionThePageHasOpenKeepsACloseWaiting) {
    TempDir home;
    // The page asks a question of its own before the close comes; the close
    // waits past its bound for the user's answer, then the page agrees.
    AppRun app(home.path(), std::string(kReporter) + R"JS(
report('asking').then(() => confirm('Go on?'));
)JS",
               deadline(), RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "1000").answering_questions());
    close_while_the_page_asks(app);
    if (HasFatalFailure()) return;
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(app.count("TEST confirm"), 1);
}

TEST_F(WindowTest, ThePagesNoticeAndPromptAreTheWindowsOwnDialogsToo) {
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + R"JS(
(async () => {
  await report('ready');
  alert('Noted.');
  await report('noticed');
  await report('prompt ' + JSON.stringify(prompt('Name?', 'Trigger1')));
  await report('prompt ' + JSON.stringify(prompt('Name?', 'Trigger1')));
})();
)JS",
               deadline());
    ASSERT_TRUE(app.line("TEST ready"));
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    // A notice has one answer; a prompt gives its text to Enter, nothing to Escape.
    const struct {
        const char* name;
        KeySym key;
        const char* then;
    } steps[] = {
        {"notice, Enter", XK_Return, "TEST noticed"},
        {"prompt, Enter", XK_Return, "TEST prompt \"Trigger1\""},
        {"prompt, Escape", XK_Escape, "TEST prompt null"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const Window dialog = x.wait_for_transient(window, deadline());
        ASSERT_NE(dialog, 0u) << "waited for the page's dialog to show: the case's time ran out first";
        x.press(dialog, step.key);
        EXPECT_EQ(app.line(step.then), step.then);
    }
}

/// The processes of the page that run for the program `pid`: WebKit's web
/// processes among its descendants.
std::vector<pid_t> page_processes(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // process, parent
    std::vector<pid_t> pages;
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state parent …"; the name may hold spaces and parentheses.
        const std::string stat = core::read_file(dir.path() / "stat").value_or("");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t parent = std::atoi(stat.c_str() + std::min(close + 4, stat.size()));
        parents.emplace_back(std::stoi(name), parent);
        if (stat.compare(open + 1, 15, "WebKitWebProces") == 0) pages.push_back(std::stoi(name));
    }
    std::vector<pid_t> family{pid};
    for (std::size_t i = 0; i < family.size(); ++i) {
        for (const auto& [p, parent] : parents) {
            if (parent == family[i]) family.push_back(p);
        }
    }
    std::erase_if(pages, [&](pid_t p) { return std::ranges::find(family, p) == family.end(); });
    return pages;
}

/// The processor time the process has had so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string stat = core::read_file(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<long> fields;  // from the state on: user time is the 12th, system time the 13th
    for (std::size_t at = close + 2; at < stat.size();) {
        const auto end = std::min(stat.find(' ', at), stat.size());
        fields.push_back(std::atol(stat.c_str() + at));
        at = end + 1;
    }
    return fields.size() > 12 ? fields[11] + fields[12] : -1;
}

/// Waits until the process has spent `ticks` more of the processor's time,
/// as a script that never ends makes it; fails the case when its time runs
/// out first.
void wait_until_busy(pid_t pid, long ticks, Clock::time_point deadline) {
    const long from = cpu_ticks(pid);
    for (;;) {
        const long now = cpu_ticks(pid);
        if (now < 0 || now - from >= ticks) return;
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << fmt::format(
                "waited for the page's process {} to run its endless script: the case's "
                "time ran out first ({} of {} ticks)",
                pid, now - from, ticks);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

/// While it lives, the processes that the test's programs leave behind come
/// to the test, which can then wait for their end and learn how they ended.
struct OrphansComeHere {
    OrphansComeHere() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphansComeHere(const OrphansComeHere&) = delete;
    OrphansComeHere& operator=(const OrphansComeHere&) = delete;
};

/// What wait_for_orphan answers for a process that its own program waited
/// for: it ended before the program did, how is not for the test to learn.
constexpr int kEndedBeforeItsProgram = -1;

/// Waits for a process left behind by an ended program to end (it comes to
/// the test once its program has ended); answers its wait status, or
/// kEndedBeforeItsProgram when it never came to the test because its program
/// had already waited for it. One that outlives the case's time fails the
/// case, saying so.
std::optional<int> wait_for_orphan(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) return status;
        if (waited < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH) return kEndedBeforeItsProgram;
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << fmt::format("waited for the page's process {} to end: the case's time ran out first", pid);
            return std::nullopt;
        }
        // Another process, ended by its own or by the system: look again shortly.
        std::this_thread::sleep_for(20ms);
    }
}

/// The window's confirmation as the test hook describes it.
struct Question {
    core::Value shown;
    /// The centre of the button with this label, within the dialog.
    std::optional<std::pair<int, int>> button(const std::string& label) const {
        for (const auto& b : shown.value("buttons", core::Value::array())) {
            if (b.value("label", "") == label) return std::pair{b.value("x", 0), b.value("y", 0)};
        }
        return std::nullopt;
    }
};

std::optional<Question> question_shown(AppRun& app, int nth) {
    const auto line = app.line("TEST question ", nth);
    if (!line) return std::nullopt;
    auto shown = core::parse_json(line->substr(std::string("TEST question ").size()));
    EXPECT_TRUE(shown && shown->is_object()) << *line;
    if (!shown || !shown->is_object()) return std::nullopt;
    return Question{*shown};
}

TEST_F(WindowTest, TheDiscardQuestionIsTheWindowsOwnAndOnlyAClickOnOkDiscards) {
    TempDir home;
    // The test hook only describes the question here: the keyboard and the
    // mouse answer it.
    AppRun app = edited_demo(home, deadline());
    ASSERT_EQ(app.line("TEST edited"), "TEST edited Unsaved changes");
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    // Quit, then a key pressed out of habit: the edits stay, so that Quit asks again.
    const struct {
        const char* name;
        KeySym key;
    } declining[] = {{"Enter", XK_Return}, {"Escape", XK_Escape}};
    int asked = 0;
    for (const auto& c : declining) {
        SCOPED_TRACE(c.name);
        x.press_with_control(window, XK_q);
        const auto question = question_shown(app, asked++);
        ASSERT_TRUE(question);
        const auto& shown = question->shown;
        EXPECT_EQ(shown.value("title", ""), kTitle);
        EXPECT_EQ(shown.value("modal", false), true);
        EXPECT_EQ(shown.value("parent", ""), kTitle);
        EXPECT_EQ(shown.value("text", ""), "Discard the changes to trigger1.json?");
        core::Value buttons = core::Value::array();
        for (const auto& b : shown.value("buttons", core::Value::array())) {
            buttons.push_back({b.value("label", ""), b.value("default", false), b.value("focus", false)});
        }
        // Label, whether it is the default, whether it has the focus.
        EXPECT_EQ(core::compact(buttons), R"([["Cancel",true,true],["OK",false,false]])");
        const Window dialog = x.wait_for_transient(window, deadline());
        ASSERT_NE(dialog, 0u) << "waited for the question's dialog to show: the case's time ran out first";
        x.press(dialog, c.key);
        ASSERT_TRUE(app.line("[window] the page keeps the window open", asked - 1)) << app.err();
        EXPECT_TRUE(app.running());
    }

    // OK, clicked: the edits are discarded and the window closes.
    x.press_with_control(window, XK_q);
    const auto question = question_shown(app, asked);
    ASSERT_TRUE(question);
    const auto ok = question->button("OK");
    ASSERT_TRUE(ok) << core::compact(question->shown);
    const Window dialog = x.wait_for_transient(window, deadline());
    ASSERT_NE(dialog, 0u) << "waited for the question's dialog to show: the case's time ran out first";
    x.click(dialog, ok->first, ok->second);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_EQ(app.count("TEST confirm"), 3);
}

TEST_F(WindowTest, RefreshAsksBeforeItReplacesAnEditedShowAndEnterKeepsTheEdits) {
    TempDir home;
    // The demo's editor with a clip added, then "↺ Refresh" twice; the page
    // reports what the editor holds after each answer.
    AppRun app(home.path(), std::string(kReporter) + kDemoEditor + R"JS(
const clips = () => document.querySelectorAll('.timeline-track[aria-label="Output 1 track"] .timeline-clip').length;
const refresh = () => [...document.querySelectorAll('.show-toolbar button')].find((b) => b.textContent === '↺ Refresh');
(async () => {
  const track = await openDemo();
  const loaded = clips();
  addClip(track);
  await until(() => saveState() === 'Unsaved changes' && clips() === loaded + 1);
  await report('edited ' + loaded + ' ' + clips());
  refresh().click();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await report('declined ' + saveState() + ' ' + clips());
  refresh().click();
  await until(() => saveState() === 'Saved' && clips() === loaded);
  await report('reloaded ' + saveState() + ' ' + clips());
})();
)JS",
               deadline(), RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "3600000").answering_questions());
    const auto edited = app.line("TEST edited ");
    ASSERT_TRUE(edited);
    int loaded = 0, now = 0;
    ASSERT_EQ(std::sscanf(edited->c_str(), "TEST edited %d %d", &loaded, &now), 2) << *edited;
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);

    // Enter, out of habit: Cancel, the default; the edits and the pill stay.
    auto question = question_shown(app, 0);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->shown.value("text", ""), "Discard the changes to trigger1.json?");
    Window dialog = x.wait_for_transient(window, deadline());
    ASSERT_NE(dialog, 0u) << "waited for the question's dialog to show: the case's time ran out first";
    x.press(dialog, XK_Return);
    EXPECT_EQ(app.line("TEST declined"), fmt::format("TEST declined Unsaved changes {}", loaded + 1));

    // OK, clicked: the demo's own copy comes back, saved.
    question = question_shown(app, 1);
    ASSERT_TRUE(question);
    const auto ok = question->button("OK");
    ASSERT_TRUE(ok) << core::compact(question->shown);
    dialog = x.wait_for_transient(window, deadline());
    ASSERT_NE(dialog, 0u) << "waited for the question's dialog to show: the case's time ran out first";
    x.click(dialog, ok->first, ok->second);
    EXPECT_EQ(app.line("TEST reloaded"), fmt::format("TEST reloaded Saved {}", loaded));
    EXPECT_EQ(app.count("TEST confirm"), 2);
}

TEST_F(WindowTest, APageThatHangsAfterItsQuestionClosesAfterTheBoundAndItsProcessEndsWithIt) {
    // The page asks, and once the user has answered it runs a script that
    // never ends: it can answer neither a close nor the end of the window.
    constexpr const char* kHangs = R"JS(
report('asking').then(() => {
  confirm('Go on?');
  for (;;) {}
});
)JS";
    const OrphansComeHere orphans;
    {
        SCOPED_TRACE("closed");
        TempDir home;
        AppRun app(home.path(), std::string(kReporter) + kHangs, deadline(),
                   RunOptions().with_env("QORVI_TEST_CLOSE_ANSWER_MS", "1000").answering_questions());
        ASSERT_EQ(app.line("TEST confirm"), "TEST confirm Go on?");
        const auto pages = page_processes(app.pid());
        ASSERT_FALSE(pages.empty()) << "the program runs no page process";
        // The close waits for the user, then gives the page its time, no more.
        close_while_the_page_asks(app);
        if (HasFatalFailure()) return;
        EXPECT_EQ(app.exit_code(), 0) << app.err();
        EXPECT_NE(app.err().find("[window] the page did not answer the close request within 1000 ms; closing\n"),
                  std::string::npos)
            << app.err();
        // Ended by the window as it closed, not left to find out on its own.
        for (const pid_t page : pages) {
            const auto status = wait_for_orphan(page, deadline());
            ASSERT_TRUE(status);
            // Gone before the program ended is gone with the window: on its
            // own the page's process ends only after its program has.
            EXPECT_TRUE(*status == kEndedBeforeItsProgram || (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL))
                << fmt::format("the page's process {} ended by itself (wait status {:#x})", page, *status);
        }
    }
    {
        SCOPED_TRACE("killed");
        TempDir home;
        AppRun app(home.path(), std::string(kReporter) + kHangs, deadline(), RunOptions().answering_questions());
        ASSERT_EQ(app.line("TEST confirm"), "TEST confirm Go on?");
        const auto pages = page_processes(app.pid());
        ASSERT_FALSE(pages.empty()) << "the program runs no page process";
        app.answer(true);
        // The page spins from here on; the program is ended from outside.
        for (const pid_t page : pages) wait_until_busy(page, 50, deadline());
        app.kill();
        for (const pid_t page : pages) EXPECT_TRUE(wait_for_orphan(page, deadline()));
    }
}

/// Processes that keep the processor busy while they live, as other programs
/// of a loaded machine do; each is ended by its pid.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // not left behind by a test that ends early
                ::execlp("sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

/// `text` (letters, digits and spaces) typed on the keyboard into `window`,
/// a key every `pace`, Shift held for a capital, as a fast typist types.
void type_text(Display* d, Window window, const std::string& text, std::chrono::milliseconds pace) {
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char c : text) {
        const bool capital = c >= 'A' && c <= 'Z';
        const KeySym key =
            c == ' ' ? XK_space : XStringToKeysym(std::string(1, capital ? char(c - 'A' + 'a') : c).c_str());
        const KeyCode code = XKeysymToKeycode(d, key);
        if (capital) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (capital) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XFlush(d);
        // The typist's pace between keys; nothing waits on the program here.
        std::this_thread::sleep_for(pace);
    }
}

/// The pointer put at (x, y) within `window`, as the mouse moves it.
void move_pointer(Display* d, Window window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
    XFlush(d);
}

/// A click of the mouse's first button given twice at (x, y) within `window`,
/// as quickly as a double click.
void double_click(Display* d, Window window, int x, int y) {
    move_pointer(d, window, x, y);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
    }
    XFlush(d);
}

/// The mouse's first button pressed at (x, y) within `window`, the pointer
/// moved at once out of the window to the screen's far corner, and the button
/// released there, as a quick flick of the mouse does.
void drag_out_of(Display* d, Window window, int x, int y) {
    move_pointer(d, window, x, y);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    // The hand's own pace between pressing, moving and letting go.
    std::this_thread::sleep_for(20ms);
    const int screen = DefaultScreen(d);
    XTestFakeMotionEvent(d, screen, DisplayWidth(d, screen) - 1, DisplayHeight(d, screen) - 1, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(20ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

// The page's part of learning where it lies within the window: once it says
// "calibrate", the test puts the pointer at a point of the window, and the
// page says where that is on the page.
constexpr const char* kPlacesThePage = R"JS(
const placePage = async () => {
  const pointer = new Promise((resolve) =>
    window.addEventListener('mousemove', (e) => e.isTrusted && resolve(e), { capture: true }));
  await report('calibrate');
  const at = await pointer;
  await report(`pointer ${Math.round(at.clientX)} ${Math.round(at.clientY)}`);
};
const centre = (el) => {
  const r = el.getBoundingClientRect();
  return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
};
)JS";

/// Where the page's point (0, 0) lies within the window, learnt through the
/// page's kPlacesThePage.
std::optional<std::pair<int, int>> page_origin(AppRun& app, XClient& x, Window window) {
    constexpr int kProbeX = 700, kProbeY = 500;
    if (!app.line("TEST calibrate")) return std::nullopt;
    move_pointer(x.get(), window, kProbeX, kProbeY);
    const auto pointer = app.line("TEST pointer");
    int page_x = 0, page_y = 0;
    if (!pointer || std::sscanf(pointer->c_str(), "TEST pointer %d %d", &page_x, &page_y) != 2) return std::nullopt;
    return std::pair{kProbeX - page_x, kProbeY - page_y};
}

/// The first two numbers after `prefix` in the line.
std::pair<int, int> point_in(const std::string& line, const std::string& prefix) {
    int x = 0, y = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + std::min(prefix.size(), line.size()), "%d %d", &x, &y), 2) << line;
    return {x, y};
}

// The page's part of the next case: the demo's Show Editor, whose Name field
// the test types into and whose Send to Device it clicks right after, round
// after round. The page notes where each key event lands and how many sends
// run, then reloads the file from the device (the editor's Refresh, which
// draws the editor anew from what it reads) and says what the device holds.
constexpr const char* kTypesAndSends = R"JS(
const field = () => document.querySelector('input[placeholder="Show name"]');
const pill = () => document.querySelector('[aria-label="Save state"]')?.textContent ?? '';
const refreshButton = () => document.querySelector('button[title="Reload all show files from device"]');
const send = () => document.querySelector('.timeline-footer button.primary');
// A press and a release of each key, and of Shift for each capital.
const keyEventsOf = (text) => 2 * (text.length + [...text].filter((c) => c >= 'A' && c <= 'Z').length);
(async () => {
  try {
    await openDemo();
    await until(() => field() && refreshButton() && send());
    // Every key event the page receives, and those that land elsewhere than the name.
    let keys = 0;
    const elsewhere = [];
    const note = (e) => {
      if (!e.isTrusted) return;
      keys++;
      if (e.target !== field()) elsewhere.push(`${e.type} "${e.key}" on ${e.target.tagName} "${e.target.textContent.trim()}"`);
    };
    window.addEventListener('keydown', note, true);
    window.addEventListener('keyup', note, true);
    // Each send shows "Saving…" while it runs.
    let sends = 0, lastPill = pill();
    new MutationObserver(() => {
      const p = pill();
      if (p !== lastPill && p === 'Saving…') sends++;
      lastPill = p;
    }).observe(document.body, { childList: true, characterData: true, subtree: true });

    await placePage();
    // A click into the name gives the page the keyboard.
    const clicked = new Promise((resolve) => field().addEventListener('click', resolve, { once: true }));
    await report(`name ${centre(field())}`);
    await clicked;
    await new Promise((resolve) => setTimeout(resolve, 0));

    for (let k = 1; k <= 10; k++) {
      const typed = `Quick Name ${k}`;
      field().focus();
      field().select();
      keys = 0;
      elsewhere.length = 0;
      sends = 0;
      await report(`type ${k} ${centre(send())}`);
      await until(() => sends >= 1 && pill() === 'Saved');
      await report(`sent ${k} with ${keys} of ${keyEventsOf(typed)} key events received`);
      // The rest of the keys, were they behind the click: a minute is more
      // than a loaded machine takes to hand the page a dozen keys.
      const since = Date.now();
      await until(() => keys >= keyEventsOf(typed) || Date.now() - since > 60000);
      await until(() => pill() === 'Saved');
      const sent = sends;
      // The editor is drawn anew from what it reads from the device.
      const shown = field();
      await report(`reloading ${k}`);
      refreshButton().click();
      await until(() => field() && field() !== shown && pill() === 'Saved');
      await report(`round ${k} ${JSON.stringify({ device: field().value, sends: sent, keys: `${keys} of ${keyEventsOf(typed)}`, elsewhere })}`);
    }
  } catch (e) {
    await report('error ' + e);
  }
})();
)JS";

TEST_F(WindowTest, ANameTypedRightBeforeAClickOnSendIsSentWholeOnABusyMachine) {
    // The web view hands the page one key at a time, each once the page has
    // handled the one before, and would hand it a click ahead of keys still
    // waiting: on a busy machine Send sent what had arrived of the name, and
    // the keys after it landed on the button. The window holds the click
    // until the page has every key typed before it.
    XClient x(g_screen.display);
    ASSERT_NE(x.get(), nullptr);
    x.park_pointer();
    TempDir home;
    AppRun app(home.path(), std::string(kReporter) + kDemoEditor + kPlacesThePage + kTypesAndSends, deadline());
    ASSERT_TRUE(app.line("TEST calibrate"));
    const Window window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);
    const auto origin = page_origin(app, x, window);
    ASSERT_TRUE(origin);
    const auto [dx, dy] = *origin;
    const auto name = app.line("TEST name ");
    ASSERT_TRUE(name);
    const auto [name_x, name_y] = point_in(*name, "TEST name ");
    x.click(window, name_x + dx, name_y + dy);

    const BusyProcesses busy(8);
    ASSERT_EQ(busy.size(), 8u);
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE(fmt::format("round {}", k));
        const std::string ready = fmt::format("TEST type {} ", k);
        const auto line = app.line(ready);
        ASSERT_TRUE(line);
        const auto [send_x, send_y] = point_in(*line, ready);
        const std::string typed = fmt::format("Quick Name {}", k);
        type_text(x.get(), window, typed, 40ms);
        x.click(window, send_x + dx, send_y + dy);

        const std::string prefix = fmt::format("TEST round {} ", k);
        const auto round = app.line(prefix);
        ASSERT_TRUE(round);
        const auto seen = core::parse_json(round->substr(prefix.size()));
        ASSERT_TRUE(seen && seen->is_object()) << *round;
        EXPECT_EQ(seen->value("device", ""), typed) << "what the device holds after Send\n" << app.err();
        EXPECT_EQ(seen->value("sends", 0), 1) << *round;
        const std::string all = fmt::format("{0} of {0}", 2 * (typed.size() + 2));
        EXPECT_EQ(seen->value("keys", ""), all) << "the key events the page received in a minute from the send";
        const auto elsewhere = seen->value("elsewhere", core::Value::array());
        EXPECT_TRUE(elsewhere.empty()) << "key events that landed elsewhere than the name: "
                                       << core::compact(elsewhere);
    }
    EXPECT_EQ(app.count("TEST error"), 0) << app.out();
    // Each click waited for keys the page did receive, none for keys
    // miscounted, and no key for a click miscounted.
    EXPECT_EQ(app.err().find("[window] a press on the page waited for "), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find("[window] a key waited for "), std::string::npos) << app.err();
    x.request_close(window);
    EXPECT_EQ(app.exit_code(), 0) << app.err();
}

// The page's part of the next case: two fields of the test's own over the
// page, whose keys cost what `keyCost(n)` says (in ms, the n-th key press from
// 1), as a page that redraws much for a key does, and a press of the mouse
// `pressCost` ms. The page writes down, in the order it receives them, the
// key events (k) and the mouse's: down with its click count (d1, d2), up (u),
// click (c) and double click (D), until it has `eventsAwaited` of them, and
// says so each time it has another `eventsOfARound`. With `focusByPage` the
// page gives the first field the keyboard itself, so that the case's own
// input is the first the page receives; with `firstHolds` the first field
// holds that text, selected, when the case begins.
constexpr const char* kNotesKeysAndClicks = R"JS(
(async () => {
  try {
    const fields = [100, 160].map((top) => {
      const field = document.createElement('input');
      field.style.cssText = `position:fixed;left:100px;top:${top}px;width:400px;height:40px;font-size:24px;z-index:99999`;
      document.body.append(field);
      return field;
    });
    // A button that takes no clicks, which the page receives no mouse events of.
    const disabled = document.createElement('button');
    disabled.disabled = true;
    disabled.textContent = 'Off';
    disabled.style.cssText = 'position:fixed;left:100px;top:220px;width:100px;height:40px;z-index:99999';
    document.body.append(disabled);
    await placePage();
    let presses = 0, noting = false;
    const seen = [];
    const note = (what) => {
      if (!noting) return;
      seen.push(what);
      if (seen.length % eventsOfARound === 0) report(`noted ${seen.length}`);
    };
    window.addEventListener('keydown', (e) => {
      if (!e.isTrusted) return;
      note('k');
      const end = Date.now() + keyCost(++presses);
      while (Date.now() < end) {}
    }, true);
    window.addEventListener('keyup', (e) => e.isTrusted && note('k'), true);
    window.addEventListener('mousedown', (e) => {
      if (!e.isTrusted) return;
      note(`d${e.detail}`);
      const end = Date.now() + pressCost;
      while (Date.now() < end) {}
    }, true);
    window.addEventListener('mouseup', (e) => e.isTrusted && note('u'), true);
    window.addEventListener('click', (e) => e.isTrusted && note('c'), true);
    window.addEventListener('dblclick', (e) => e.isTrusted && note('D'), true);
    // A click in the middle of the first field gives it the keyboard, away
    // from where the test clicks next (close by, the next click would count
    // as its second): on the first field's word (the text typed starts
    // there), at its right end (past the text), into the second field, and
    // on the disabled button.
    const focused = focusByPage
      ? Promise.resolve(fields[0].focus())
      : new Promise((resolve) => fields[0].addEventListener('click', resolve, { once: true }));
    const [first, second] = fields.map((f) => f.getBoundingClientRect());
    const row = (r) => Math.round(r.top + r.height / 2);
    await report(`fields ${Math.round(first.left + first.width / 2)} ${row(first)} ${Math.round(first.left + 20)} ` +
      `${Math.round(first.right - 20)} ${Math.round(second.left + 20)} ${row(second)} ${centre(disabled)}`);
    await focused;
    if (firstHolds) {
      fields[0].value = firstHolds;
      fields[0].select();
    }
    noting = true;
    await report('typing');
    const since = Date.now();
    await until(() => seen.length >= eventsAwaited || Date.now() - since > 60000);
    await report(`seen ${JSON.stringify({ events: seen.join(' '), texts: fields.map((f) => f.value) })}`);
  } catch (e) {
    await report('error ' + e);
  }
})();
)JS";

/// The key events (k) of what a page noted, counted, and its mouse's events in their order.
std::pair<int, std::string> keys_and_mouse(const std::string& events) {
    int keys = 0;
    std::string mouse;
    for (std::size_t at = 0; at < events.size();) {
        const auto end = std::min(events.find(' ', at), events.size());
        const std::string event = events.substr(at, end - at);
        if (event == "k") {
            ++keys;
        } else if (!event.empty()) {
            mouse += (mouse.empty() ? "" : " ") + event;
        }
        at = end + 1;
    }
    return {keys, mouse};
}

TEST_F(WindowTest, AClickHeldBehindKeysReachesThePageWholeAndAfterThem) {
    // The keys of a slow page wait in the web view, which would hand the page
    // the click ahead of them; held, the click keeps its clicks' count, and
    // the keys typed after it reach the page after the whole click, on the
    // word it selected, at the caret it placed, in the field it went to. A
    // page that stops taking keys holds the click no longer than the bound.
    // So it is from the first input after the page loaded, for every one of
    // many double clicks in one window, and after a press dragged out of the
    // window and released there.
    enum class Click { double_on_word, double_at_end, at_end, into_second, on_disabled, dragged_out_then_into_second };
    const struct {
        const char* name;
        const char* key_cost;  // the page's keyCost
        const char* before;  // typed into the first field at 40 ms a key, right before the click
        Click click;
        const char* after;  // typed at 40 ms a key right after the click
        bool stalls;  // the page receives no key for longer than the bound
        std::array<const char*, 2> texts;  // what the fields hold at the end
        const char* events;  // as the page receives them
        int press_cost = 0;  // ms the page takes for a press of the mouse
        int rounds = 1;  // times the keys and the click are given, one window
        bool first_input = false;  // the page gives the first field the keyboard: no click before
        const char* first_holds = "";  // the first field's text, selected, before the keys
    } cases[] = {
        {"a page that takes 100 ms a key",
         "const keyCost = () => 100;",
         "abcdef",
         Click::double_at_end,
         "",
         false,
         {"abcdef", ""},
         "k k k k k k k k k k k k d1 u c d2 u c D"},
        {"a page that stalls 2.5 s on its third key",
         "const keyCost = (n) => (n === 3 ? 2500 : 0);",
         "abcdef",
         Click::double_at_end,
         "",
         true,
         {},
         "k k k k k k k k k k k k d1 u c d2 u c D"},
        {"keys after a double click on the word, 100 ms a key",
         "const keyCost = () => 100;",
         "abc",
         Click::double_on_word,
         "def",
         false,
         {"def", ""},
         "k k k k k k d1 u c d2 u c D k k k k k k"},
        {"keys after a click that puts the caret at the end, 100 ms a key",
         "const keyCost = () => 100;",
         "abc",
         Click::at_end,
         "def",
         false,
         {"abcdef", ""},
         "k k k k k k d1 u c k k k k k k"},
        {"keys after a click into the other field, 100 ms a key",
         "const keyCost = () => 100;",
         "abc",
         Click::into_second,
         "def",
         false,
         {"abc", "def"},
         "k k k k k k d1 u c k k k k k k"},
        {"keys right after a click into the other field, 300 ms a press",
         "const keyCost = () => 0;",
         "",
         Click::into_second,
         "def",
         false,
         {"", "def"},
         "d1 u c k k k k k k",
         300},
        // The page receives pointer events of the click, and the keys wait for those.
        {"keys right after a click on a disabled button",
         "const keyCost = () => 0;",
         "",
         Click::on_disabled,
         "def",
         false,
         {"", ""},
         "k k k k k k"},
        // Until the page's bridge says what it has received, nothing of the
        // page's input is known to have reached it.
        {"the first input after the page loaded: keys, a click into the other field, keys, 100 ms a key",
         "const keyCost = () => 100;",
         "abc",
         Click::into_second,
         "def",
         false,
         {"abc", "def"},
         "k k k k k k d1 u c k k k k k k",
         0,
         1,
         true},
        // Each double click selects what the last replaced with the keys
        // after it: one lost press leaves a word of both.
        {"a double click typed over right after keys, twelve times in one window, 100 ms a key",
         "const keyCost = () => 100;",
         "abc",
         Click::double_on_word,
         "def",
         false,
         {"def", ""},
         "k k k k k k d1 u c d2 u c D k k k k k k",
         0,
         12},
        // A press on selected text that leaves the window drags no text, and
        // takes neither the click after it nor the keys.
        {"a press on selected text dragged out of the window and released there, then a click into the other "
         "field and keys, 100 ms a key",
         "const keyCost = () => 100;",
         "",
         Click::dragged_out_then_into_second,
         "def",
         false,
         {"hello", "def"},
         "d1 u d1 u c k k k k k k",
         0,
         1,
         false,
         "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [want_keys, want_mouse] = keys_and_mouse(c.events);
        XClient x(g_screen.display);
        ASSERT_NE(x.get(), nullptr);
        x.park_pointer();
        TempDir home;
        const auto of_a_round = std::ranges::count(std::string_view(c.events), ' ') + 1;
        const std::string awaited = fmt::format(
            "const pressCost = {}; const eventsAwaited = {}; const eventsOfARound = {}; const focusByPage = {}; "
            "const firstHolds = '{}';",
            c.press_cost, of_a_round * c.rounds, of_a_round, c.first_input, c.first_holds);
        std::string all_events = c.events;
        for (int k = 1; k < c.rounds; ++k) all_events += std::string(" ") + c.events;
        AppRun app(home.path(),
                   std::string(kReporter) + kDemoEditor + kPlacesThePage + c.key_cost + awaited + kNotesKeysAndClicks,
                   deadline());
        ASSERT_TRUE(app.line("TEST calibrate"));
        const Window window = x.find_window(kTitle);
        ASSERT_NE(window, 0u);
        const auto origin = page_origin(app, x, window);
        ASSERT_TRUE(origin);
        const auto [dx, dy] = *origin;
        const auto fields = app.line("TEST fields ");
        ASSERT_TRUE(fields);
        int middle = 0, y = 0, word = 0, end = 0, second_x = 0, second_y = 0, off_x = 0, off_y = 0;
        ASSERT_EQ(std::sscanf(fields->c_str(), "TEST fields %d %d %d %d %d %d %d %d", &middle, &y, &word, &end,
                              &second_x, &second_y, &off_x, &off_y),
                  8)
            << *fields;
        if (!c.first_input) x.click(window, middle + dx, y + dy);
        ASSERT_TRUE(app.line("TEST typing"));

        for (int k = 1; k <= c.rounds; ++k) {
            if (k > 1) {
                // The page has all of the round before; a pause longer than a
                // triple click's, so that the next double click counts anew.
                ASSERT_TRUE(app.line(fmt::format("TEST noted {}", of_a_round * (k - 1))));
                std::this_thread::sleep_for(1s);
            }
            type_text(x.get(), window, c.before, 40ms);
            switch (c.click) {
                case Click::double_on_word:
                    double_click(x.get(), window, word + dx, y + dy);
                    break;
                case Click::double_at_end:
                    double_click(x.get(), window, end + dx, y + dy);
                    break;
                case Click::at_end:
                    x.click(window, end + dx, y + dy);
                    break;
                case Click::into_second:
                    x.click(window, second_x + dx, second_y + dy);
                    break;
                case Click::on_disabled:
                    x.click(window, off_x + dx, off_y + dy);
                    break;
                case Click::dragged_out_then_into_second:
                    drag_out_of(x.get(), window, word + dx, y + dy);
                    std::this_thread::sleep_for(20ms);
                    x.click(window, second_x + dx, second_y + dy);
                    break;
            }
            type_text(x.get(), window, c.after, 40ms);
        }

        const std::string prefix = "TEST seen ";
        const auto line = app.line(prefix);
        ASSERT_TRUE(line);
        const auto seen = core::parse_json(line->substr(prefix.size()));
        ASSERT_TRUE(seen && seen->is_object()) << *line;
        const std::string events = seen->value("events", "");
        const bool bound_passed = app.err().find("[window] a press on the page waited for ") != std::string::npos;
        // The keys after the click waited for the page to receive it, not for the bound.
        EXPECT_EQ(app.err().find("[window] a key waited for "), std::string::npos) << app.err();
        if (c.stalls) {
            // The click goes on at the bound, ahead of the keys still in the
            // view (its double click takes the word typed so far, and the
            // keys after replace it).
            EXPECT_TRUE(bound_passed) << app.err();
            const auto [keys, mouse] = keys_and_mouse(events);
            EXPECT_EQ(keys, want_keys) << events;
            EXPECT_EQ(mouse, want_mouse) << events;
        } else {
            EXPECT_FALSE(bound_passed) << app.err();
            const auto texts = seen->value("texts", core::Value::array());
            ASSERT_TRUE(texts.is_array() && texts.size() == 2) << *line;
            EXPECT_EQ(texts[0].get<std::string>(), c.texts[0]) << "the first field; the page received " << events;
            EXPECT_EQ(texts[1].get<std::string>(), c.texts[1]) << "the second field; the page received " << events;
            EXPECT_EQ(events, all_events) << "the key events (k) and clicks as the page received them\n" << app.err();
        }
        x.request_close(window);
        EXPECT_EQ(app.exit_code(), 0) << app.err();
    }
}

}  // namespace
}  // namespace qorvi::testing
