/*
 * Lets a test harness drive the desktop host through environment variables; built without
 * QORVI_TEST_HOOKS, the four public functions return empty values. File dialogs are answered from
 * a queue read from a file, by a timer that finds the dialog, reports it and repeats the answer
 * until it goes away. Confirmations are answered by lines read from a file descriptor, matched to
 * questions in order. Both report what is showing on standard output in lines that start with
 * TEST. The queues have no lock, so their callbacks have to run on the main loop's thread.
 */
#include "app/test_hooks.hpp"

#ifdef QORVI_TEST_HOOKS
#include "core/file_dialog.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>
#endif

namespace qorvi::app {

#ifdef QORVI_TEST_HOOKS
namespace {

using Answers = std::deque<core::DialogChoice>;

GtkWidget* visible_file_dialog() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = all; it && !found; it = it->next) {
        auto* widget = GTK_WIDGET(it->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
    }
    // Only the list belongs to the caller; the windows in it stay GTK's.
    g_list_free(all);
    return found;
}

// GTK gives null for a title or name that is not set, and a string cannot be built from null.
const char* text_or_empty(const char* text) { return text ? text : ""; }

/// What the dialog shows, as one JSON object.
core::Value describe_dialog(GtkWidget* widget) {
    GtkWindow* window = GTK_WINDOW(widget);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    core::Value out = core::Value::object();
    out["type"] = G_OBJECT_TYPE_NAME(widget);
    out["title"] = text_or_empty(gtk_window_get_title(window));
    out["modal"] = gtk_window_get_modal(window) == TRUE;
    GtkWindow* parent = gtk_window_get_transient_for(window);
    out["parent"] = parent ? text_or_empty(gtk_window_get_title(parent)) : "";
    out["action"] = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : "open";
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Unlike the titles, this name is a fresh copy that the caller has to free.
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        out["name"] = text_or_empty(name);
        g_free(name);
    } else {
        out["name"] = nullptr;
    }
    core::Value filters = core::Value::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* it = list; it; it = it->next)
        filters.push_back(text_or_empty(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data))));
    g_slist_free(list);
    out["filters"] = std::move(filters);
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    out["filter"] = current ? text_or_empty(gtk_file_filter_get_name(current)) : "";
    return out;
}

/// One dialog being answered: found once it is shown, then answered again
/// until it goes away (the chooser checks a typed name asynchronously and may
/// still be loading the folder when the first answer comes). The path is
/// typed in once and only the answer is given again: setting the folder again
/// can start its loading over, which a loaded machine may never finish.
struct Answering {
    // Shared by all dialogs and not owned here; test_dialog_hook creates it.
    Answers* answers;
    GtkWidget* dialog = nullptr;  // a weak pointer: cleared when it is destroyed
    // Empty means cancel, which is also what a dialog gets when the queue has run out.
    core::DialogChoice choice;
    // Zero while the dialog is still being looked for; already 1 when the first answer is given.
    int tries = 0;
    gint64 first_try_us = 0;
};

// How long a dialog may take to take its answer on a machine at load 40.
constexpr gint64 kAnswerBoundUs = 120 * G_USEC_PER_SEC;

void answer_now(Answering& a) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(a.dialog);
    if (!a.choice) {
        gtk_dialog_response(GTK_DIALOG(a.dialog), GTK_RESPONSE_CANCEL);
        return;
    }
    // A save path is split for the chooser: /tmp/a/out.bin becomes the folder /tmp/a and the name
    // out.bin.
    if (a.tries == 1) {
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_folder(chooser, a.choice->parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, a.choice->filename().c_str());
        } else {
            gtk_file_chooser_select_filename(chooser, a.choice->c_str());
        }
    }
    // The response may destroy the dialog, which clears a.dialog, so nothing here touches it
    // afterwards; the next tick looks at it afresh.
    gtk_dialog_response(GTK_DIALOG(a.dialog), GTK_RESPONSE_ACCEPT);
}

gboolean answer_dialog(gpointer data) {
    auto* a = static_cast<Answering*>(data);
    auto done = [a] {
        // A dialog that is only hidden still holds the address of a->dialog and would write to it
        // when destroyed, so the weak pointer has to go before the delete. The callers return at
        // once with G_SOURCE_REMOVE, and GLib does not call again with the freed pointer.
        if (a->dialog) g_object_remove_weak_pointer(G_OBJECT(a->dialog), reinterpret_cast<gpointer*>(&a->dialog));
        delete a;
        return G_SOURCE_REMOVE;
    };
    if (a->tries == 0) {
        GtkWidget* widget = visible_file_dialog();
        if (!widget) return G_SOURCE_CONTINUE;  // not mapped yet
        core::write_console(core::LogStream::out, "TEST dialog " + core::compact(describe_dialog(widget)) + "\n");
        // An answer is taken only once a dialog is found, so answers go to dialogs in the order
        // they are found.
        if (!a->answers->empty()) {
            a->choice = std::move(a->answers->front());
            a->answers->pop_front();
        }
        a->dialog = widget;
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&a->dialog));
        // The bound counts from here, not from the start of the timer; the search for the dialog
        // has no limit.
        a->first_try_us = g_get_monotonic_time();
    } else if (!a->dialog || !gtk_widget_get_visible(a->dialog)) {
        return done();
    } else if (g_get_monotonic_time() - a->first_try_us > kAnswerBoundUs) {
        core::log_err("test", "the file dialog did not take its answer within {} s of the first ({} tries)",
                      kAnswerBoundUs / G_USEC_PER_SEC, a->tries);
        return done();
    }
    ++a->tries;
    answer_now(*a);
    return G_SOURCE_CONTINUE;
}

/// The buttons of a dialog, in the order they are laid out.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    // A GtkButton is itself a container, so this test comes first; otherwise the walk would go on
    // into its label and miss the button.
    if (GTK_IS_BUTTON(widget)) {
        out.push_back(widget);
    } else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it; it = it->next) collect_buttons(GTK_WIDGET(it->data), out);
        g_list_free(children);
    }
}

/// The window's confirmation that is showing, as one JSON object: its title,
/// modality, parent, text, and each button with its label, whether it is the
/// default and the dialog's focus, and its centre within the dialog's window.
core::Value describe_question() {
    GtkWidget* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !dialog; it = it->next) {
        auto* widget = GTK_WIDGET(it->data);
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget)) dialog = widget;
    }
    g_list_free(all);
    if (!dialog) return nullptr;
    GtkWindow* window = GTK_WINDOW(dialog);
    core::Value out = core::Value::object();
    out["title"] = text_or_empty(gtk_window_get_title(window));
    out["modal"] = gtk_window_get_modal(window) == TRUE;
    GtkWindow* parent = gtk_window_get_transient_for(window);
    out["parent"] = parent ? text_or_empty(gtk_window_get_title(parent)) : "";
    gchar* text = nullptr;
    // The property comes back as a copy to be freed; the closing nullptr ends the list of
    // properties.
    g_object_get(dialog, "text", &text, nullptr);
    out["text"] = text_or_empty(text);
    g_free(text);
    std::vector<GtkWidget*> buttons;
    collect_buttons(dialog, buttons);
    core::Value listed = core::Value::array();
    for (GtkWidget* button : buttons) {
        GtkAllocation box{};
        gtk_widget_get_allocation(button, &box);
        int x = 0, y = 0;
        // For a button of 80 by 30 placed at (200, 100) in the dialog, the centre (40, 15) becomes
        // (240, 115). If a widget is not realized, nothing is stored and both stay 0.
        gtk_widget_translate_coordinates(button, dialog, box.width / 2, box.height / 2, &x, &y);
        core::Value b = core::Value::object();
        b["label"] = text_or_empty(gtk_button_get_label(GTK_BUTTON(button)));
        b["default"] = gtk_widget_has_default(button) == TRUE;
        b["focus"] = gtk_window_get_focus(window) == button;
        b["x"] = x;
        b["y"] = y;
        listed.push_back(std::move(b));
    }
    out["buttons"] = std::move(listed);
    return out;
}

/// The questions waiting for an answer, and answers that came first.
struct Confirmations {
    std::deque<std::function<void(bool)>> open;
    // Holds answers only while no question is open: a new question takes the first of them at
    // once.
    std::deque<bool> early;
    std::string partial;

    void answer(bool yes) {
        if (open.empty()) return early.push_back(yes);
        auto next = std::move(open.front());
        // Taken off the queue before it is called, so a callback that raises another question
        // finds the queue in order.
        open.pop_front();
        next(yes);
    }
};

gboolean read_confirmations(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<Confirmations*>(data);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of input or a read error ends the watch; questions still open then get no answer from
    // here.
    if (n <= 0) return G_SOURCE_REMOVE;
    // A read can end inside a line: "yes\nn" answers yes and keeps "n", and a following "o\n"
    // completes "no".
    c->partial.append(buf, static_cast<std::size_t>(n));
    for (auto end = c->partial.find('\n'); end != std::string::npos; end = c->partial.find('\n')) {
        const std::string line = c->partial.substr(0, end);
        c->partial.erase(0, end + 1);
        if (line == "yes" || line == "no") {
            c->answer(line == "yes");
        } else {
            core::log_err("test", "QORVI_TEST_CONFIRM_FD: not an answer: {}", line);
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace
#endif

std::optional<std::string> test_page_script() {
#ifdef QORVI_TEST_HOOKS
    if (const char* path = std::getenv("QORVI_TEST_PAGE_SCRIPT")) {
        // A file that cannot be read gives no script, just like an unset variable.
        if (auto text = core::read_file(path)) return *text;
    }
#endif
    return std::nullopt;
}

std::function<void()> test_dialog_hook() {
#ifdef QORVI_TEST_HOOKS
    const char* file = std::getenv("QORVI_TEST_DIALOG_ANSWERS");
    if (!file) return {};
    // Read once, when the hook is made; later changes to the file have no effect.
    auto text = core::read_file(file);
    auto answers = text ? core::parse_dialog_answers(*text) : core::Outcome<std::vector<core::DialogChoice>>();
    if (!text || !answers) {
        // With an unreadable file, answers is only a placeholder, so the error has to come from
        // text.
        core::log_err("test", "QORVI_TEST_DIALOG_ANSWERS: {}", text ? answers.error() : text.error());
        return {};
    }
    // The main loop owns the answers for the life of the process.
    auto* queue = new Answers(answers->begin(), answers->end());
    // Each call starts its own timer with its own Answering, which answer_dialog deletes when it
    // is done; the queue is shared.
    return [queue] { g_timeout_add(100, &answer_dialog, new Answering{queue, nullptr, {}, 0}); };
#else
    return {};
#endif
}

std::function<void(std::string, std::function<void(bool)>)> test_confirm_hook() {
#ifdef QORVI_TEST_HOOKS
    const char* fd_text = std::getenv("QORVI_TEST_CONFIRM_FD");
    if (!fd_text) return {};
    // The main loop owns the questions for the life of the process.
    auto* confirmations = new Confirmations;
    // G_IO_HUP wakes the callback when the writer closes its end too, so that the read sees the
    // end and the watch is removed.
    g_unix_fd_add(std::atoi(fd_text), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &read_confirmations,
                  confirmations);
    return [confirmations](std::string question, std::function<void(bool)> answer) {
        core::write_console(core::LogStream::out, "TEST confirm " + question + "\n");
        core::write_console(core::LogStream::out, "TEST question " + core::compact(describe_question()) + "\n");
        // The question has to be queued before an early answer is used: with no question open,
        // answer() would only put the answer back into early.
        confirmations->open.push_back(std::move(answer));
        if (!confirmations->early.empty()) {
            const bool yes = confirmations->early.front();
            confirmations->early.pop_front();
            confirmations->answer(yes);
        }
    };
#else
    return {};
#endif
}

std::optional<std::chrono::milliseconds> test_close_answer_bound() {
#ifdef QORVI_TEST_HOOKS
    // When the variable is unset, run() leaves the host's own bound in place; "250" gives 250 ms.
    if (const char* ms = std::getenv("QORVI_TEST_CLOSE_ANSWER_MS")) return std::chrono::milliseconds(std::atol(ms));
#endif
    return std::nullopt;
}

}  // namespace qorvi::app
