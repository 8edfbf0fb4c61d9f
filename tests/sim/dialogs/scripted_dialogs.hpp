#pragma once
// The user at the file dialogs, as a script: each dialog shown takes the next
// answer (a path, or a cancel); when none is left, the dialog is cancelled.
// Every dialog shown is kept, and reported to an observer as one line
//   {"dialog": {"kind": "open"|"save", "title": …, "filters": [[name, [extensions]]…], "name": …}}
// so that a test sees what was asked. The answer is given before show()
// returns, as a user who answers at once.

#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace qorvi::sim {

class ScriptedDialogs final : public core::FileDialogs {
public:
    using Observer = std::function<void(const core::Value& line)>;

    explicit ScriptedDialogs(std::vector<core::DialogChoice> answers = {}, Observer observer = {});

    /// A script file's answers (core::parse_dialog_answers).
    static core::Outcome<std::vector<core::DialogChoice>> load(const std::filesystem::path& file);

    void show(core::FileDialogRequest request, Done done) override;

    /// Queues one more answer behind the others.
    void answer(core::DialogChoice choice);
    /// Every dialog shown so far, in order.
    std::vector<core::FileDialogRequest> shown() const;

private:
    mutable std::mutex m_;
    std::deque<core::DialogChoice> answers_;
    std::vector<core::FileDialogRequest> shown_;
    Observer observer_;
};

}  // namespace qorvi::sim
