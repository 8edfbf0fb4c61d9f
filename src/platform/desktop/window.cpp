#include "platform/desktop/window.hpp"

#include "core/log.hpp"
#include "platform/desktop/app_logo.hpp"
#include "platform/desktop/bridge_script.hpp"
#include "platform/desktop/file_dialogs.hpp"
#include "platform/desktop/input_order.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/permissions.hpp"
#include "platform/desktop/secure_store.hpp"

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace qorvi::desktop {

namespace {
constexpr const char* kScheme = "qorvi";
constexpr const char* kOrigin = "qorvi://localhost/";
constexpr const char* kPortName = "qorvi";
/// The bridge's counts of the key events and of the mouse button presses and
/// releases the page has received (InputOrder).
constexpr const char* kInputPortName = "qorviInput";

/// Whether the display draws OpenGL in software (Mesa's llvmpipe, softpipe
/// or swrast, as on a virtual or remote X display) or not at all: asked of a
/// GL context on a throwaway window that is never shown. Not on the
/// application's window: once a GL context has been made on a window, GDK
/// paints every frame of it through OpenGL, which in software made each frame
/// of the web view cost the window 30-45 ms.
bool display_gl_is_software() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(probe);
    GError* error = nullptr;
    GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
    if (gl && !gdk_gl_context_realize(gl, &error)) g_clear_object(&gl);
    std::string name;
    if (gl) {
        gdk_gl_context_make_current(gl);
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (renderer) name = renderer;
        gdk_gl_context_clear_current();
        g_object_unref(gl);
    }
    g_clear_error(&error);
    gtk_widget_destroy(probe);
    if (name.empty()) return true;
    constexpr std::array<const char*, 4> kSoftware{"llvmpipe", "softpipe", "swrast", "Software Rasterizer"};
    return std::ranges::any_of(kSoftware, [&](const char* s) { return name.find(s) != std::string::npos; });
}

/// Runs a function once on the GTK main loop.
void post_to_gtk(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

/// The page calls are answered through this link, which outlives the host
/// only as a dead end: once the host is gone, answers and events are dropped.
struct Link {
    std::mutex m;
    DesktopHost::Impl* impl = nullptr;
};

/// Re-reads this process's own command line, for a restart.
/// (The program itself is the configured executable, which an update may have
/// replaced: /proc/self/exe would still be the old file.)
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}
}  // namespace

struct DesktopHost::Impl {
    HostConfig config;
    CommandHandler commands;
    std::thread::id main_thread = std::this_thread::get_id();
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::unique_ptr<BuiltIns> builtins;

    GtkWidget* window = nullptr;
    GtkWidget* layout = nullptr;
    GtkWidget* menubar = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accels = nullptr;
    std::unique_ptr<InputOrder> input;
    int exit_code = 0;
    bool running = false;

    // A close request waits for the page's answer (request_close).
    struct Closing {
        bool asking = false;  // the page has been asked and has not answered yet
        bool bound_passed = false;  // the bound passed while the user was being asked (said once)
        guint bound_timer = 0;
    } closing;

    // A question of the page (confirm, alert, prompt, leaving the page), shown
    // in the window's own dialog until the user answers it, or the window or
    // the page goes.
    struct Question {
        Impl* impl;
        unsigned id;
        WebKitScriptDialog* script;  // held until the answer has gone to the page
        GtkWidget* dialog;
        GtkWidget* entry;  // a prompt's text field, else null
        bool yes = false;  // the user's answer; a dialog that goes unanswered declines
    };
    std::vector<std::unique_ptr<Question>> questions;
    unsigned last_question = 0;
    GCancellable* cancel = g_cancellable_new();

    void quit(int code) {
        exit_code = code;
        if (running) {
            running = false;
            gtk_main_quit();
        }
    }

    /// Quit, Close Window and the close button: asks the page first.
    void request_close() {
        if (!window) return;
        if (closing.asking) {
            core::log_out("window", "a close is already waiting for the page's answer");
            return;
        }
        closing = Closing{.asking = true};
        start_close_bound();
        // The bridge answers true when the page registered no check, and a
        // page without the bridge (not loaded, not ours) has nothing to lose.
        static constexpr const char* kAsk =
            "(window.__QORVI__ && typeof window.__QORVI__.mayClose === 'function') ? "
            "window.__QORVI__.mayClose() : true";
        webkit_web_view_evaluate_javascript(view, kAsk, -1, nullptr, nullptr, cancel, &on_close_answer, this);
    }

    void start_close_bound() {
        if (closing.bound_timer) g_source_remove(closing.bound_timer);
        closing.bound_timer =
            g_timeout_add(static_cast<guint>(config.close_answer_bound.count()), &on_close_bound, this);
    }

    void end_asking() {
        if (closing.bound_timer) g_source_remove(closing.bound_timer);
        closing = Closing{};
    }

    /// A page that does not answer may be running a script that never ends,
    /// and its process, deaf to the window's going, would outlive it spinning:
    /// `end_page` ends the page's process with the window.
    void close_now(bool end_page) {
        end_asking();
        if (end_page && view) webkit_web_view_terminate_web_process(view);
        if (window) gtk_widget_destroy(window);  // its destroy handler ends the main loop
    }

    static void on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the host is gone
            g_error_free(error);
            return;
        }
        auto* impl = static_cast<Impl*>(data);
        if (!impl->closing.asking) {
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            return;
        }
        bool may_close = true;
        const bool failed = error != nullptr;
        if (error) {
            core::log_err("window", "the page could not answer the close request ({}); closing", error->message);
            g_error_free(error);
        } else if (value && jsc_value_is_boolean(value)) {
            may_close = jsc_value_to_boolean(value) != FALSE;
        }
        if (value) g_object_unref(value);
        if (may_close) {
            impl->close_now(failed);
        } else {
            core::log_out("window", "the page keeps the window open");
            impl->end_asking();  // declined: the window stays as it was
        }
    }

    // The page has had its time to answer or to ask the user: a page that
    // does neither does not hold the window open. While the user is being
    // asked the close waits; the user's answer gives the page its time again.
    static gboolean on_close_bound(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->closing.bound_timer = 0;
        if (!impl->questions.empty()) {
            if (!impl->closing.bound_passed) {
                core::log_out("window", "the page is asking the user; the close waits for the answer");
            }
            impl->closing.bound_passed = true;
            return G_SOURCE_REMOVE;
        }
        core::log_err("window", "the page did not answer the close request within {} ms; closing",
                      impl->config.close_answer_bound.count());
        impl->close_now(true);
        return G_SOURCE_REMOVE;
    }

    /// Shows a question of the page in the window's own dialog, modal to the
    /// window and titled with the application's name. A yes-or-no question is
    /// declined by Enter and Escape, so that a key pressed out of habit never
    /// discards anything: OK takes a click, or Tab to it first.
    void ask_user(WebKitScriptDialog* script) {
        const auto type = webkit_script_dialog_get_dialog_type(script);
        const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
        const bool prompt = type == WEBKIT_SCRIPT_DIALOG_PROMPT;
        GtkWidget* dialog =
            gtk_message_dialog_new(window ? GTK_WINDOW(window) : nullptr,
                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                   webkit_script_dialog_get_message(script));
        gtk_window_set_title(GTK_WINDOW(dialog), config.identity.name.c_str());
        if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
        // A prompt's answer is the text typed into it, which Enter gives.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), alert || prompt ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        GtkWidget* entry = nullptr;
        if (prompt) {
            entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
            gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
        }
        auto& q = *questions.emplace_back(
            new Question{this, ++last_question, webkit_script_dialog_ref(script), dialog, entry});
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                             static_cast<Question*>(data)->yes = response == GTK_RESPONSE_OK;
                             gtk_widget_destroy(GTK_WIDGET(dialog));
                         }),
                         &q);
        // However it goes (answered, or with the window), the page has its answer.
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* q = static_cast<Question*>(data);
                             q->impl->answered(q->id);
                         }),
                         &q);
        gtk_widget_show_all(dialog);
        if (entry) gtk_widget_grab_focus(entry);
        if (config.answer_confirm && !alert && !prompt) {
            config.answer_confirm(webkit_script_dialog_get_message(script),
                                  [link = std::weak_ptr<Link>(link), id = q.id](bool yes) {
                                      auto held = link.lock();
                                      if (!held || !held->impl) return;
                                      held->impl->respond(id, yes ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
                                  });
        }
    }

    /// Answers an open question as its buttons do.
    void respond(unsigned id, GtkResponseType response) {
        for (const auto& q : questions) {
            if (q->id == id) return gtk_dialog_response(GTK_DIALOG(q->dialog), response);
        }
    }

    // The question's dialog is gone: its answer goes to the page.
    void answered(unsigned id) {
        const auto it = std::ranges::find_if(questions, [id](const auto& q) { return q->id == id; });
        if (it == questions.end()) return;
        const std::unique_ptr<Question> q = std::move(*it);
        questions.erase(it);
        switch (webkit_script_dialog_get_dialog_type(q->script)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(q->script, q->yes ? TRUE : FALSE);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                // Left unset, the prompt answers null, as when cancelled.
                if (q->yes) webkit_script_dialog_prompt_set_text(q->script, gtk_entry_get_text(GTK_ENTRY(q->entry)));
                break;
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                break;
        }
        webkit_script_dialog_close(q->script);
        webkit_script_dialog_unref(q->script);
        // The page has its time again to answer the close, once the user has answered it.
        if (closing.asking && questions.empty()) start_close_bound();
    }

    /// The page has gone: its open questions have nobody to answer.
    void drop_questions() {
        while (!questions.empty()) gtk_widget_destroy(questions.back()->dialog);
    }

    // Page events: delivered only to names the page listens to.
    void deliver(std::string_view name, const core::Value& payload) {
        if (!view || !builtins->listeners().has_listeners(name)) return;
        core::Value call = core::Value::array({std::string(name), payload});
        const std::string script =
            fmt::format("window.__QORVI__ && window.__QORVI__.deliver(...{});", core::compact(call));
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void handle_menu(const std::string& id) {
        auto emit = [this](std::string_view name, const core::Value& payload) { deliver(name, payload); };
        if (handle_menu_event(id, emit)) return;
        // The only window: quitting and closing it are the same request.
        if (id == "app.quit" || id == "app.close-window") return request_close();
        if (id == "view.fullscreen") {
            auto state = gdk_window_get_state(gtk_widget_get_window(window));
            if (state & GDK_WINDOW_STATE_FULLSCREEN) {
                gtk_window_unfullscreen(GTK_WINDOW(window));
            } else {
                gtk_window_fullscreen(GTK_WINDOW(window));
            }
            return;
        }
        if (id == "window.minimize") return gtk_window_iconify(GTK_WINDOW(window));
        if (id == "window.maximize") {
            if (gtk_window_is_maximized(GTK_WINDOW(window))) {
                gtk_window_unmaximize(GTK_WINDOW(window));
            } else {
                gtk_window_maximize(GTK_WINDOW(window));
            }
            return;
        }
        static const std::pair<const char*, const char*> kEditing[] = {
            {"edit.undo", WEBKIT_EDITING_COMMAND_UNDO},   {"edit.redo", WEBKIT_EDITING_COMMAND_REDO},
            {"edit.cut", WEBKIT_EDITING_COMMAND_CUT},     {"edit.copy", WEBKIT_EDITING_COMMAND_COPY},
            {"edit.paste", WEBKIT_EDITING_COMMAND_PASTE}, {"edit.select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        };
        for (const auto& [name, command] : kEditing) {
            if (id == name) return webkit_web_view_execute_editing_command(view, command);
        }
        if (id == "help.about") {
            gtk_show_about_dialog(GTK_WINDOW(window), "program-name", config.identity.name.c_str(), "version",
                                  config.identity.version.c_str(), "logo", about_logo(), nullptr);
        }
    }

    /// The About dialog's picture, decoded once and kept with the window.
    /// Without a logo among the embedded files it is the window's own icon:
    /// GTK would draw a missing image in its place.
    GdkPixbuf* about_logo() {
        static constexpr const char* kKept = "qorvi-about-logo";
        static constexpr int kSize = 128;
        auto* logo = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(window), kKept));
        if (logo) return logo;
        logo = app_logo(config.assets, kSize);
        if (!logo) return gtk_window_get_icon(GTK_WINDOW(window));
        g_object_set_data_full(G_OBJECT(window), kKept, logo, g_object_unref);
        return logo;
    }
};

namespace {

/// Answers one page call exactly once, on the main thread. Dropped unanswered,
/// it rejects the call, so the page's promise always settles.
class PendingReply {
public:
    PendingReply(std::shared_ptr<Link> link, WebKitScriptMessageReply* reply, JSCContext* js)
        : link_(std::move(link)), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (!answered_) answer(core::fail("the command ended without an answer"));
        // The WebKit objects are released on the main thread.
        auto* reply = reply_;
        auto* js = js_;
        post_to_gtk([reply, js] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    void answer(const core::Outcome<core::Value>& outcome) {
        if (answered_.exchange(true)) return;
        core::Value envelope = core::Value::object();
        if (outcome) {
            envelope["ok"] = *outcome;
        } else {
            envelope["err"] = outcome.error();
        }
        auto text = std::make_shared<std::string>(core::compact(envelope));
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* js = JSC_CONTEXT(g_object_ref(js_));
        post_to_gtk([reply, js, text] {
            JSCValue* value = jsc_value_new_string(js, text->c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

private:
    std::shared_ptr<Link> link_;
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::atomic<bool> answered_{false};
};

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    auto pending = std::make_shared<PendingReply>(impl->link, reply, jsc_value_get_context(message));

    std::optional<core::Value> request;
    if (jsc_value_is_string(message)) {
        gchar* text = jsc_value_to_string(message);
        request = core::parse_json(text ? text : "");
        g_free(text);
    }
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
        pending->answer(core::fail(std::string("invalid call: expected {\"cmd\": name, \"args\": {...}}")));
        return TRUE;
    }
    const std::string name = (*request)["cmd"].get<std::string>();
    core::Value args = request->contains("args") ? (*request)["args"] : core::Value::object();

    if (BuiltIns::is_builtin(name)) {
        impl->builtins->call_async(impl->config.window.label, name, args,
                                   [pending](core::Outcome<core::Value> outcome) { pending->answer(outcome); });
        return TRUE;
    }
    impl->commands(name, std::move(args),
                   [pending](core::Outcome<core::Value> outcome) mutable { pending->answer(outcome); });
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = std::make_shared<AssetResponse>(serve_asset(impl->config.assets, path ? path : "/"));
    GBytes* bytes = g_bytes_new_with_free_func(
        served->body.data(), served->body.size(),
        [](gpointer keep) { delete static_cast<std::shared_ptr<AssetResponse>*>(keep); },
        new std::shared_ptr<AssetResponse>(served));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served->status),
                                          served->status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Every question of the page is the window's own to show, so that a close
// waits for the user's answer and no more.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    static_cast<DesktopHost::Impl*>(data)->ask_user(dialog);
    return TRUE;
}

// The window shows the application's own page only: any other address is
// handed to the opener when it may open it, and never loaded in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kOrigin)) return FALSE;
    if (opener_url_allowed(target)) {
        if (auto opened = open_with_desktop(target); !opened) core::log_err("opener", "{}", opened.error());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

class PageEvents final : public core::EventSink {
public:
    explicit PageEvents(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    void emit(std::string_view name, const core::Value& payload) override {
        post_to_gtk([link = link_, name = std::string(name), payload] {
            std::lock_guard lock(link->m);
            if (link->impl) link->impl->deliver(name, payload);
        });
    }

private:
    std::shared_ptr<Link> link_;
};

class WindowDialogs final : public core::FileDialogs {
public:
    explicit WindowDialogs(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    void show(core::FileDialogRequest request, Done done) override {
        auto pending = std::make_shared<Done>(std::move(done));
        post_to_gtk([link = link_, request = std::move(request), pending] {
            DesktopHost::Impl* impl = nullptr;
            {
                std::lock_guard lock(link->m);
                impl = link->impl;
            }
            if (!impl || !impl->window) return (*pending)(std::nullopt);
            show_native_dialog(GTK_WINDOW(impl->window), request, std::move(*pending), impl->config.after_dialog_shown);
        });
    }

private:
    std::shared_ptr<Link> link_;
};

}  // namespace

namespace {
/// The window's opening size: the configured size within the work area of the
/// screen's primary monitor (the panels and docks left out), and never below
/// the minimum size. The system places the window.
std::pair<int, int> opening_size(const WindowConfig& w) {
    int width = w.width, height = w.height;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0) width = std::min(width, area.width);
        if (area.height > 0) height = std::min(height, area.height);
    }
    return {std::max(width, w.min_width), std::max(height, w.min_height)};
}
}  // namespace

core::Outcome<void> DesktopHost::init_toolkit() {
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("cannot open the display");
    return {};
}

DesktopHost::DesktopHost(HostConfig config, CommandHandler commands) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->commands = std::move(commands);
    impl_->link->impl = impl_.get();
    Impl* impl = impl_.get();

    // The plug-in operations, in the order opener, updater, process control.
    HostEffects effects;
    effects.open_url = &open_with_desktop;
    effects.exit = [impl](int code) { impl->quit(code); };
    effects.restart = [program = impl->config.executable.empty() ? std::string("/proc/self/exe")
                                                                 : impl->config.executable.string()] {
        auto args = own_command_line();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        core::log_err("process", "restart failed: {}", errno);
    };
    // An event the page emits takes the road of the back end's events.
    effects.deliver = [sink = events()](std::string_view name, const core::Value& payload) {
        sink->emit(name, payload);
    };
    // Credential records are sealed under a key in the desktop's keyring, or in
    // the data directory when no keyring answers.
    if (impl->config.storage_dir) {
        effects.secure_store =
            std::make_shared<SecureStore>(*impl->config.storage_dir / kStorageKeyFile, session_keyring());
    }
    effects.updater = impl->config.updater;
    effects.background = impl->config.background;
    impl->builtins = std::make_unique<BuiltIns>(impl->config.identity, std::move(effects));

    // Local storage that survives a restart lives under the data directory.
    WebKitWebsiteDataManager* data = nullptr;
    if (impl->config.storage_dir) {
        const auto base = *impl->config.storage_dir / "webview";
        const auto cache = *impl->config.storage_dir / "webview-cache";
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(impl->context, kScheme, &on_scheme_request, impl, nullptr);

    impl->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kPortName, nullptr);
    g_signal_connect(impl->content, "script-message-with-reply-received::qorvi", G_CALLBACK(on_page_call), impl);
    // The bridge's counts come as [keys, buttons].
    const auto input_received = +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!impl->input || !jsc_value_is_array(value)) return;
        std::array<std::uint64_t, 2> counts{};
        for (guint i = 0; i < counts.size(); ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, i);
            const double count = jsc_value_is_number(item) ? jsc_value_to_double(item) : -1;
            g_object_unref(item);
            if (count < 0 || count >= 1e15) return;
            counts[i] = static_cast<std::uint64_t>(count);
        }
        impl->input->page_received(counts[0], counts[1]);
    };
    g_signal_connect(impl->content, "script-message-received::qorviInput", G_CALLBACK(input_received), impl);
    webkit_user_content_manager_register_script_message_handler(impl->content, kInputPortName);
    const std::string bridge(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
    if (impl->config.extra_script) {
        WebKitUserScript* extra =
            webkit_user_script_new(impl->config.extra_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->content, extra);
        webkit_user_script_unref(extra);
    }

    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                              "user-content-manager", impl->content, nullptr));
    // The keys and the mouse's presses and releases handed on to the page are
    // counted before WebKit takes them; a key the window's menu takes never
    // reaches the view.
    const auto to_view = +[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->input) impl->input->to_view(event);
        return FALSE;
    };
    for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event"}) {
        g_signal_connect(impl->view, signal, G_CALLBACK(to_view), impl);
    }
    // A new page counts its input afresh, from its commit on.
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (load == WEBKIT_LOAD_COMMITTED && impl->input) impl->input->page_gone();
                     }),
                     impl);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
    g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), impl);
    // A page whose process has ended cannot answer: a close waiting for it goes ahead.
    g_signal_connect(impl->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->drop_questions();
                         if (impl->input) impl->input->page_gone();
                         if (!impl->closing.asking) return;
                         core::log_err("window", "the page's process ended during a close request; closing");
                         impl->close_now(false);
                     }),
                     impl);

    const auto& w = impl->config.window;
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl->window), w.title.c_str());
    const auto [width, height] = opening_size(w);
    gtk_window_set_default_size(GTK_WINDOW(impl->window), width, height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.icon_rgba.size() == 16 * 16 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(impl->config.window.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   16, 16, 64, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(impl->window), icon);
        g_object_unref(icon);
    }
    // The web view composites its layers with OpenGL by default. Where the
    // display has no hardware acceleration (a virtual or remote X display,
    // whose GL Mesa draws on the CPU), compositing is most of every frame: in
    // the Show Editor on a virtual display a drag step showed in 85-105 ms
    // composited against 19-20 ms without, a clip selection in 93-112 against
    // 13-53 and a key in the event dialog in 65-81 against 13-15, the page's
    // own script being under 20 ms either way. There the view paints without
    // compositing; an accelerated display keeps WebKit's default, which
    // composites on the GPU.
    if (display_gl_is_software()) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl->view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    impl->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(impl->window), impl->accels);
    impl->layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(impl->layout), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(impl->window), impl->layout);
    // The close button asks the page first; the window is destroyed once it may close.
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->request_close();
                         return TRUE;
                     }),
                     impl);
    impl->input = std::make_unique<InputOrder>(impl->window, impl->view, impl->cancel);
    // While a question of the page is open GTK drops the window's close, its
    // dialog being modal: a close asked for meanwhile is taken all the same,
    // and waits for the user's answer. Every other event goes through the
    // input order, which holds a click on the page behind keys typed before
    // it, and keys behind a click before them.
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            if (event->type == GDK_DELETE && impl->window && !impl->questions.empty() &&
                event->any.window == gtk_widget_get_window(impl->window)) {
                return impl->request_close();
            }
            impl->input->from_display(event);
        },
        impl, nullptr);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Impl*>(data)->input->window_gone();
                         static_cast<Impl*>(data)->window = nullptr;
                         static_cast<Impl*>(data)->quit(0);
                     }),
                     impl);
}

DesktopHost::~DesktopHost() {
    {
        std::lock_guard lock(impl_->link->m);
        impl_->link->impl = nullptr;
    }
    // Scripts still running for the window answer into nothing.
    g_cancellable_cancel(impl_->cancel);
    g_object_unref(impl_->cancel);
    impl_->end_asking();
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (impl_->window) gtk_widget_destroy(impl_->window);
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->content) g_object_unref(impl_->content);
}

void DesktopHost::post(std::function<void()> fn) { post_to_gtk(std::move(fn)); }

bool DesktopHost::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

std::shared_ptr<core::EventSink> DesktopHost::events() { return std::make_shared<PageEvents>(impl_->link); }

std::shared_ptr<core::FileDialogs> DesktopHost::file_dialogs() { return std::make_shared<WindowDialogs>(impl_->link); }

namespace {
struct MenuActivation {
    DesktopHost::Impl* impl;
    std::string id;
};

GtkWidget* realise(DesktopHost::Impl* impl, const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::separator:
            return gtk_separator_menu_item_new();
        case MenuItem::Kind::submenu: {
            GtkWidget* entry = gtk_menu_item_new_with_mnemonic(item.text.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), impl->accels);
            for (const auto& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), realise(impl, child));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
            return entry;
        }
        case MenuItem::Kind::action:
            break;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (item.text.find('_') != std::string::npos) gtk_menu_item_set_use_underline(GTK_MENU_ITEM(entry), TRUE);
    gtk_widget_set_sensitive(entry, item.enabled);
    if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(entry, "activate", impl->accels, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<MenuActivation*>(data);
            a->impl->handle_menu(a->id);
        }),
        new MenuActivation{impl, item.id}, [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
        GConnectFlags{});
    return entry;
}
}  // namespace

core::Outcome<void> DesktopHost::install_menu(const MenuBar& menu) {
    if (impl_->menubar) gtk_widget_destroy(impl_->menubar);  // a menu installed earlier is dropped
    impl_->menubar = gtk_menu_bar_new();
    for (const auto& item : menu) gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menubar), realise(impl_.get(), item));
    gtk_box_pack_start(GTK_BOX(impl_->layout), impl_->menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(impl_->menubar);
    return {};
}

int DesktopHost::run(std::function<void()> on_start) {
    impl_->running = true;
    post_to_gtk([this, on_start = std::move(on_start)] {
        if (on_start) on_start();
        const std::string uri = std::string(kOrigin) + impl_->config.window.content;
        webkit_web_view_load_uri(impl_->view, uri.c_str());
        gtk_widget_show_all(impl_->window);
    });
    gtk_main();
    return impl_->exit_code;
}

}  // namespace qorvi::desktop
