/*
 * Turns a file dialog request into a native GTK chooser and hands the user's answer to a callback.
 * Setup returns without waiting: the callback travels on the heap as the signal's data, and the
 * response handler takes it back, frees it and drops the dialog's reference. Extension filters
 * become globs that ignore ASCII letter case.
 */
#include "platform/desktop/file_dialogs.hpp"

#include <cctype>
#include <memory>
#include <utility>

namespace qorvi::desktop {

namespace {

// Its address is both the handler's data and the key by which the handler is disconnected.
struct Waiting {
    core::FileDialogs::Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Answered once: a later response finds no handler.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
    // Stays as constructed on any response but accept, and when the chosen file has no local path.
    core::DialogChoice choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            // The local path's own bytes, whatever their encoding.
            if (char* path = g_file_get_path(file)) {
                choice = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    // The emission holds a reference of its own until the handler returns.
    g_object_unref(dialog);
    waiting->done(std::move(choice));
}

}  // namespace

// "mp3" becomes "*.[mM][pP]3", and an empty extension gives "*.".
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        // The <cctype> functions are undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A character the glob would read as syntax stands for itself.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void show_native_dialog(GtkWindow* parent, const core::FileDialogRequest& request, core::FileDialogs::Done done,
                        const std::function<void()>& shown) {
    const bool save = request.kind == core::DialogKind::save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : nullptr, parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        // The chooser takes over the new filter's floating reference, so nothing is unreferenced
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    }
    // From here on_response owns the Waiting, and the dialog's reference is left for it to drop.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Waiting{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    if (shown) shown();
}

}  // namespace qorvi::desktop
