// The file-dialog seam: a task waits for the user's choice without holding a
// worker, whenever and from whichever thread the answer comes; paths and
// names are shown as text; the test hosts' answer scripts.

#include "core/file_dialog.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace qorvi::core {
namespace {

using namespace std::chrono_literals;

/// A dialog that stays open until the test answers it.
class HeldDialog final : public FileDialogs {
public:
    // The promise can be fulfilled only once, so a HeldDialog serves a single show(); a second
    // call would throw std::future_error. It is set last, so a thread woken by wait_shown() finds
    // the request and the callback stored.
    void show(FileDialogRequest request, Done done) override {
        std::lock_guard lock(m_);
        request_ = std::move(request);
        done_ = std::move(done);
        shown_.set_value();
    }
    void wait_shown() { shown_future_.wait(); }
    // Moves the callback out under the lock and runs it after the lock is released, since m_ is
    // not recursive and a callback that came back to this object would deadlock. It needs an
    // earlier show(), as there is no callback to move before that.
    void answer(DialogChoice choice) {
        Done done;
        {
            std::lock_guard lock(m_);
            done = std::move(done_);
        }
        done(std::move(choice));
    }
    // Returns a copy made under the lock, so the caller holds no reference into guarded state.
    FileDialogRequest request() {
        std::lock_guard lock(m_);
        return request_;
    }

private:
    std::mutex m_;
    FileDialogRequest request_;
    Done done_;
    std::promise<void> shown_;
    // Initialised from shown_, so it must stay declared after it: members are built in declaration
    // order.
    std::shared_future<void> shown_future_ = shown_.get_future().share();
};

/// Answers before show() returns, as a scripted user does.
class AtOnce final : public FileDialogs {
public:
    explicit AtOnce(DialogChoice choice) : choice_(std::move(choice)) {}
    // The callback runs inside show() on the caller's own thread, so the choice is there before
    // the caller can start to wait for it.
    void show(FileDialogRequest, Done done) override { done(choice_); }

private:
    DialogChoice choice_;
};

// Starts choose_file on the runtime and hands back a future for the test thread to block on. The
// lambda captures by value because the coroutine may outlive this call's arguments.
std::future<DialogChoice> choose(runtime::Runtime& rt, std::shared_ptr<FileDialogs> dialogs,
                                 FileDialogRequest request = {}) {
    return asio::co_spawn(
        rt.executor(), [dialogs, request]() { return choose_file(dialogs, request); }, asio::use_future);
}

TEST(FileDialogSeam, TheTaskGetsTheChoiceHoweverItComes) {
    const struct {
        const char* name;
        DialogChoice choice;
    } cases[] = {{"a path", std::filesystem::path("/tmp/show.qrv")}, {"a cancel", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker is the point here: if the open dialog blocked its thread, the second task
        // below could not run.
        runtime::Runtime rt(1, 1);
        EXPECT_EQ(choose(rt, std::make_shared<AtOnce>(c.choice)).get(), c.choice);

        // Answered later from another thread, while the one worker is free
        // for other tasks.
        auto held = std::make_shared<HeldDialog>();
        auto waiting = choose(rt, held, FileDialogRequest{.kind = DialogKind::save, .file_name = "a.json"});
        // Without this wait the answer could come before show() has stored the callback.
        held->wait_shown();
        auto other = asio::co_spawn(
            rt.executor(), []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
        // A bounded wait turns a blocked worker into a failure message, where get() alone would
        // hang the test.
        ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "the waiting task holds the only worker";
        EXPECT_EQ(other.get(), 7);
        EXPECT_EQ(held->request().file_name, "a.json");
        // join() proves only that the callback has returned; the task may still have to resume on
        // the worker, hence the timed wait after it.
        std::thread([held, choice = c.choice] { held->answer(choice); }).join();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.choice);
    }
}

TEST(FileDialogSeam, AnAnswerAfterTheRuntimeStoppedIsDroppedSafely) {
    auto held = std::make_shared<HeldDialog>();
    {
        // The inner scope destroys the runtime while the dialog, owned by the outer scope, still
        // holds the callback.
        runtime::Runtime rt(1, 1);
        auto waiting = choose(rt, held);
        held->wait_shown();
    }
    // There is no expectation to check: the test passes if this late call returns without a crash.
    held->answer(std::filesystem::path("/late"));
}

TEST(FileDialogSeam, NoDialogsCancelsEveryDialog) {
    runtime::Runtime rt(1, 1);
    EXPECT_EQ(choose(rt, no_file_dialogs(), FileDialogRequest{.kind = DialogKind::save}).get(), std::nullopt);
}

// A trailing slash or "/." is skipped to reach the last real name, while "/", "a/.." and the empty
// path have none. Each byte that is not UTF-8 becomes U+FFFD, so \xff\xfe turns into two of them;
// otherwise the displayed path is left as it was given.
TEST(FileDialogSeam, PathsAndFileNamesAsText) {
    const struct {
        std::string path;
        std::optional<std::string> name;
        std::string display;
    } cases[] = {
        {"/home/u/My Song.mp3", "My Song.mp3", "/home/u/My Song.mp3"},
        {"show.qrv", "show.qrv", "show.qrv"},
        {"/home/u/shows/", "shows", "/home/u/shows/"},
        {"/home/u/shows/.", "shows", "/home/u/shows/."},
        {"/home/u/\xff\xfe.mp3", "\xef\xbf\xbd\xef\xbf\xbd.mp3", "/home/u/\xef\xbf\xbd\xef\xbf\xbd.mp3"},
        {"/", std::nullopt, "/"},
        {"a/..", std::nullopt, "a/.."},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_lossy(c.path), c.name);
        EXPECT_EQ(display_path(c.path), c.display);
    }
}

// Absent titles and names are written as null, and each filter becomes a pair of its label and its
// list of extensions.
TEST(FileDialogSeam, TheRequestAsTheTestHostsReportIt) {
    const FileDialogRequest open{.kind = DialogKind::open,
                                 .filters = {{"Qorvi Show", {"qrv", "qorvishow", "json"}}, {"All files", {"*"}}}};
    EXPECT_EQ(
        compact(describe(open)),
        R"({"kind":"open","title":null,"filters":[["Qorvi Show",["qrv","qorvishow","json"]],["All files",["*"]]],"name":null})");
    const FileDialogRequest save{
        .kind = DialogKind::save, .title = "Save", .filters = {{"JSON", {"json"}}}, .file_name = "a b.json"};
    EXPECT_EQ(compact(describe(save)),
              R"({"kind":"save","title":"Save","filters":[["JSON",["json"]]],"name":"a b.json"})");
}

TEST(FileDialogSeam, AnswerScripts) {
    auto answers = parse_dialog_answers(R"([{"path":"/tmp/a b.qrv"},{"cancel":true},{"path":""}])");
    ASSERT_TRUE(answers) << answers.error();
    // An empty path is still a path, distinct from the nullopt of a cancel.
    EXPECT_EQ(*answers, (std::vector<DialogChoice>{std::filesystem::path("/tmp/a b.qrv"), std::nullopt,
                                                   std::filesystem::path("")}));
    // Entries are counted from 0, so a fault in the second one is reported as "dialog answer 1".
    // An entry with both keys is refused, as is "cancel" with false.
    const struct {
        const char* script;
        const char* error;
    } bad[] = {
        {R"({"path":"/x"})", "the dialog answers are not a JSON array"},
        {R"([{"cancel":false}])", "dialog answer 0: expected {\"path\": \"…\"} or {\"cancel\": true}"},
        {R"([{"path":"/x"},{"path":"/y","cancel":true}])",
         "dialog answer 1: expected {\"path\": \"…\"} or {\"cancel\": true}"},
        {R"([{"path":7}])", "dialog answer 0: expected {\"path\": \"…\"} or {\"cancel\": true}"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.script);
        auto parsed = parse_dialog_answers(c.script);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

}  // namespace
}  // namespace qorvi::core
