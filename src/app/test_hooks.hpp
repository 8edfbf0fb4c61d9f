#pragma once
// Hooks that only test builds (QORVI_TEST_HOOKS) carry into the window: in
// any other build each answers nothing.

#include <chrono>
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

/// Answers the page's yes-or-no questions from a pipe (QORVI_TEST_CONFIRM_FD,
/// the number of an inherited descriptor): each question prints one line
/// "TEST confirm <question>" and one line "TEST question {…}" of what the
/// window's confirmation shows, and stays open until a line "yes" or "no"
/// comes through the pipe, which presses its OK or Cancel; answers are taken
/// in order.
std::function<void(std::string, std::function<void(bool)>)> test_confirm_hook();

/// How long a close waits for the page (QORVI_TEST_CLOSE_ANSWER_MS), when set.
std::optional<std::chrono::milliseconds> test_close_answer_bound();

}  // namespace qorvi::app
