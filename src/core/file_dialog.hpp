#pragma once
// The file dialogs a command shows through its host: an open or a save
// dialog for one file, with an optional title, named extension filters and a
// proposed file name. The host decides what the user sees (the window's
// native dialog, a scripted answer in the test hosts); the command only waits
// for the chosen path, without holding a worker thread.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::core {

struct FileFilter {
    std::string name;
    /// Extensions without the dot; "*" admits every file.
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};

enum class DialogKind { open, save };

struct FileDialogRequest {
    DialogKind kind = DialogKind::open;
    /// The dialog's title; the dialog facility's default when absent.
    std::optional<std::string> title{};
    /// In the order the dialog offers them; the first is chosen at the start.
    std::vector<FileFilter> filters{};
    /// The proposed file name of a save dialog.
    std::optional<std::string> file_name{};
    bool operator==(const FileDialogRequest&) const = default;
};

/// The chosen path, or nothing when the user cancelled.
using DialogChoice = std::optional<std::filesystem::path>;

class FileDialogs {
public:
    using Done = std::move_only_function<void(DialogChoice)>;
    virtual ~FileDialogs() = default;
    /// Shows one dialog. `done` is called exactly once, from any thread, and
    /// may be called before show() returns.
    virtual void show(FileDialogRequest request, Done done) = 0;
};

/// For a host that can show no dialog: every dialog counts as cancelled.
std::shared_ptr<FileDialogs> no_file_dialogs();

/// Shows the dialog and waits for the user's choice. The wait holds no worker
/// thread; a runtime stopped meanwhile drops it cleanly.
asio::awaitable<DialogChoice> choose_file(std::shared_ptr<FileDialogs> dialogs, FileDialogRequest request);

/// The request as the test hosts report it:
/// {"kind":"open"|"save","title":…,"filters":[[name,[extensions…]]…],"name":…},
/// an absent title or name as null.
Value describe(const FileDialogRequest& request);

/// A script of dialog answers as the test hosts take them: a JSON array of
/// {"path": "…"} (that path is chosen) or {"cancel": true}.
Outcome<std::vector<DialogChoice>> parse_dialog_answers(std::string_view json);

/// A path as the user is shown it: its bytes, each invalid UTF-8 sequence
/// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
/// The path's final component in the same form (a trailing "/" or "." is no
/// component); nothing when the path ends without a name ("/", "a/..").
std::optional<std::string> file_name_lossy(const std::filesystem::path& path);

}  // namespace qorvi::core
