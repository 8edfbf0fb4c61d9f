#include "app/test_hooks.hpp"

#ifdef QORVI_TEST_HOOKS
#include "core/file_dialog.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <memory>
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
    g_list_free(all);
    return found;
}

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
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        out["name"] = text_or_empty(name);
        g_free(name);
    } else {
        out["name"] = nullptr;
    }
    core::Value filters = core::Value::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* it = list; it; it = it->next) filters.push_back(text_or_empty(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data))));
    g_slist_free(list);
    out["filters"] = std::move(filters);
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    out["filter"] = current ? text_or_empty(gtk_file_filter_get_name(current)) : "";
    return out;
}

gboolean answer_dialog(gpointer data) {
    auto* answers = static_cast<Answers*>(data);
    GtkWidget* widget = visible_file_dialog();
    if (!widget) return G_SOURCE_CONTINUE;  // not mapped yet
    core::write_console(core::LogStream::out, "TEST dialog " + core::compact(describe_dialog(widget)) + "\n");
    core::DialogChoice choice;
    if (!answers->empty()) {
        choice = std::move(answers->front());
        answers->pop_front();
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    if (!choice) {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, choice->parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, choice->filename().c_str());
    } else {
        gtk_file_chooser_select_filename(chooser, choice->c_str());
    }
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
}

}  // namespace
#endif

std::optional<std::string> test_page_script() {
#ifdef QORVI_TEST_HOOKS
    if (const char* path = std::getenv("QORVI_TEST_PAGE_SCRIPT")) {
        if (auto text = core::read_file(path)) return *text;
    }
#endif
    return std::nullopt;
}

std::function<void()> test_dialog_hook() {
#ifdef QORVI_TEST_HOOKS
    const char* file = std::getenv("QORVI_TEST_DIALOG_ANSWERS");
    if (!file) return {};
    auto text = core::read_file(file);
    auto answers = text ? core::parse_dialog_answers(*text) : core::Outcome<std::vector<core::DialogChoice>>();
    if (!text || !answers) {
        core::log_err("test", "QORVI_TEST_DIALOG_ANSWERS: {}", text ? answers.error() : text.error());
        return {};
    }
    // The main loop owns the answers for the life of the process.
    auto* queue = new Answers(answers->begin(), answers->end());
    return [queue] { g_timeout_add(20, &answer_dialog, queue); };
#else
    return {};
#endif
}

}  // namespace qorvi::app
