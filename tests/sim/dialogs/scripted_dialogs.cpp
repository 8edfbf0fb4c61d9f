/*
 * Answers file dialogs from a queue in place of a person. A dialog is described, recorded and
 * matched with the front answer, then the observer and the callback run on the caller's thread.
 * One mutex guards the queue and the record.
 */
#include "sim/dialogs/scripted_dialogs.hpp"

#include "core/files.hpp"

#include <fmt/format.h>

#include <utility>

namespace qorvi::sim {

ScriptedDialogs::ScriptedDialogs(std::vector<core::DialogChoice> answers, Observer observer)
    : answers_(answers.begin(), answers.end()), observer_(std::move(observer)) {}

core::Outcome<std::vector<core::DialogChoice>> ScriptedDialogs::load(const std::filesystem::path& file) {
    auto text = core::read_file(file);
    if (!text) return core::fail(fmt::format("could not read {}: {}", file.string(), text.error()));
    return core::parse_dialog_answers(*text);
}

void ScriptedDialogs::show(core::FileDialogRequest request, Done done) {
    // Described first, because the request is moved into shown_ below.
    core::Value line = core::Value::object();
    line["dialog"] = core::describe(request);
    core::DialogChoice choice;
    {
        std::lock_guard lock(m_);
        shown_.push_back(std::move(request));
        if (!answers_.empty()) {
            choice = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    // The lock is released by now, so the observer and the callback may call back into this object
    // without deadlocking.
    if (observer_) observer_(line);
    done(std::move(choice));
}

void ScriptedDialogs::answer(core::DialogChoice choice) {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(choice));
}

std::vector<core::FileDialogRequest> ScriptedDialogs::shown() const {
    std::lock_guard lock(m_);
    return shown_;
}

}  // namespace qorvi::sim
