/*
 * Suspends a coroutine until the host's file dialog answers, and turns requests, scripted answers
 * and paths into forms for tests and for display. choose_file and the callback it hands to the
 * host share one Handoff, whose mutex guards both the stored choice and the pointer to the
 * sleeping timer. The callback stores the choice and cancels the timer; the woken task loops,
 * finds the choice and returns it.
 */
#include "core/file_dialog.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <span>
#include <system_error>
#include <utility>

namespace qorvi::core {

namespace {

// Answers inside show(), before the task waits, so choose_file finds the choice at its first look
// and never sleeps.
class NoDialogs final : public FileDialogs {
public:
    void show(FileDialogRequest, Done done) override { done(std::nullopt); }
};

/// Where the dialog's answer meets the waiting task. The task sleeps on a
/// timer without a deadline, which the answer cancels; the sleep is started
/// under the lock, so an answer cannot slip in between the look and the sleep.
struct Handoff {
    std::mutex m;
    // The outer optional tells whether an answer has come, the inner one whether it is a path: a
    // cancelled dialog is an engaged choice holding nullopt.
    std::optional<DialogChoice> choice;
    Timer* sleeper = nullptr;

    void give(DialogChoice c) {
        std::lock_guard lock(m);
        // The first answer stands, even after the task has moved its value out, since the outer
        // optional stays engaged.
        if (choice) return;
        choice = std::move(c);
        if (sleeper) sleeper->cancel();
        sleeper = nullptr;
    }
};

std::string lossy(const std::string& bytes) {
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::shared_ptr<FileDialogs> no_file_dialogs() { return std::make_shared<NoDialogs>(); }

asio::awaitable<DialogChoice> choose_file(std::shared_ptr<FileDialogs> dialogs, FileDialogRequest request) {
    auto box = std::make_shared<Handoff>();
    auto executor = co_await asio::this_coro::executor;
    Timer timer(executor);
    // A task destroyed in its sleep leaves no pointer to its timer behind.
    struct Forget {
        Handoff& box;
        // Declared after the timer, so it runs before the timer is destroyed; a later give() then
        // only stores its choice.
        ~Forget() {
            std::lock_guard lock(box.m);
            box.sleeper = nullptr;
        }
    } forget{*box};

    // The callback owns a share of the box, so an answer that arrives after the task is gone still
    // has somewhere to land.
    dialogs->show(std::move(request), [box](DialogChoice choice) { box->give(std::move(choice)); });
    for (;;) {
        {
            std::lock_guard lock(box->m);
            if (box->choice) co_return std::move(*box->choice);
        }
        auto initiate = [&box, &timer, executor](auto handler) {
            std::unique_lock lock(box->m);
            // The answer came after the look above. The handler is posted, not called here,
            // because an Asio operation must not complete inside its own initiation.
            if (box->choice) {
                lock.unlock();
                asio::post(executor, [h = std::move(handler)]() mutable { h(std::error_code{}); });
                return;
            }
            box->sleeper = &timer;
            timer.async_wait(std::move(handler));
        };
        // Cancelling the timer ends the wait with operation_aborted, which use_awaitable alone
        // would throw. The code is left unread, as the loop looks at the choice instead.
        std::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
    }
}

Value describe(const FileDialogRequest& request) {
    Value filters = Value::array();
    for (const auto& f : request.filters) filters.push_back(Value::array({f.name, f.extensions}));
    Value out = Value::object();
    out["kind"] = request.kind == DialogKind::open ? "open" : "save";
    out["title"] = request.title ? Value(*request.title) : Value(nullptr);
    out["filters"] = std::move(filters);
    out["name"] = request.file_name ? Value(*request.file_name) : Value(nullptr);
    return out;
}

Outcome<std::vector<DialogChoice>> parse_dialog_answers(std::string_view json) {
    auto value = parse_json(json);
    if (!value || !value->is_array()) return fail("the dialog answers are not a JSON array");
    std::vector<DialogChoice> out;
    for (std::size_t i = 0; i < value->size(); ++i) {
        const auto& entry = (*value)[i];
        // Exactly one key, so an entry with both "path" and "cancel" is refused, and one bad entry
        // fails the whole script.
        const bool one = entry.is_object() && entry.size() == 1;
        if (one && entry.contains("path") && entry["path"].is_string()) {
            out.emplace_back(std::filesystem::path(entry["path"].get<std::string>()));
        } else if (one && entry.contains("cancel") && entry["cancel"] == true) {
            out.emplace_back(std::nullopt);
        } else {
            return fail(fmt::format("dialog answer {}: expected {{\"path\": \"…\"}} or {{\"cancel\": true}}", i));
        }
    }
    return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy(path.native()); }

namespace {
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    // The last component that names something; a trailing "/" or "." does not.
    std::filesystem::path last;
    // "/a/b/." yields "/", "a", "b", "." and keeps "b"; "a/.." ends on "..", which the check below
    // turns into no name.
    for (const auto& part : path) {
        if (!part.empty() && part != ".") last = part;
    }
    if (last.empty() || last == ".." || last == path.root_path() || last == path.root_directory()) return std::nullopt;
    return last.native();
}
}  // namespace

std::optional<std::string> file_name_lossy(const std::filesystem::path& path) {
    auto name = file_name_of(path);
    if (!name) return std::nullopt;
    return lossy(*name);
}

}  // namespace qorvi::core
