#pragma once
// Hooks that only test builds (QORVI_TEST_HOOKS) carry into the window: in
// any other build each answers nothing.

#include <functional>
#include <optional>
#include <string>

namespace qorvi::app {

/// A script the window suites put into the page (QORVI_TEST_PAGE_SCRIPT).
std::optional<std::string> test_page_script();

/// Answers the window's file dialogs from a script (QORVI_TEST_DIALOG_ANSWERS,
/// a file of answers as the test hosts' --dialogs take them). Run after each
/// dialog is shown, it finds the dialog among the toplevel windows, prints one
/// line "TEST dialog {…}" of what it shows, and answers it: the path is
/// typed in and accepted, or the dialog is cancelled.
std::function<void()> test_dialog_hook();

}  // namespace qorvi::app
