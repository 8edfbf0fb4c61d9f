#pragma once
// The window's file dialogs: GtkFileChooserNative, modal to the window. What
// the dialog does on its own (asking before it replaces a file, the folder it
// starts in) is GTK's.

#include "core/file_dialog.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace qorvi::desktop {

/// Shows `request` modal to `parent`, on the GTK main thread; `done` is
/// called there once the user answers. `shown`, when set, runs right after
/// the dialog is shown (a hook of test builds).
void show_native_dialog(GtkWindow* parent, const core::FileDialogRequest& request, core::FileDialogs::Done done,
                        const std::function<void()>& shown = {});

/// A glob that matches the extension in any letter case ("*.[qQ][rR][vV]");
/// "*" matches every file.
std::string extension_pattern(std::string_view extension);

}  // namespace qorvi::desktop
