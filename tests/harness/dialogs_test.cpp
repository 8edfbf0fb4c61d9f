// File dialogs through the harness: answers come from --dialogs in order,
// each dialog shown is one {"dialog": …} line among the answers, and the
// show-file and save commands answer as with a real user.

#include "core/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorvi::testing {
namespace {

using core::Value;

Value parse(const std::string& text) { return core::parse_json(text).value(); }

// Picks the dialog lines out of the mixed output and keeps their order, so that a test can compare
// the whole sequence of dialogs at once.
std::vector<Value> dialog_lines(const HarnessRun& run) {
    std::vector<Value> out;
    for (const auto& line : run.lines)
        if (line.contains("dialog")) out.push_back(line);
    return out;
}

// Four calls show a dialog but the script holds three answers: two paths and a cancel. The fourth
// call therefore covers a script that has run out.
TEST(HarnessDialogs, ScriptedAnswersInOrderAndOneLinePerDialog) {
    TempDir dir;
    const auto show = (dir / "Hall.qrv").string();
    // Doubled braces are literal braces to fmt, and {0} puts the same path into both answers, so
    // the open reads the file that the save wrote.
    ASSERT_TRUE(core::write_file(dir / "answers.json",
                                 fmt::format(R"([{{"path":"{0}"}},{{"path":"{0}"}},{{"cancel":true}}])", show)));
    // The calls must run in turn: the scripted answers are handed out in order, and call 2 needs
    // the file from call 1 to exist.
    auto run = run_harness_in_turn(
        {
            harness_call(1, "save_show_container_to_disk", R"({"defaultName":"Hall.qrv","contents":"{\"shows\":[]}"})"),
            harness_call(2, "open_show_file_from_disk"),
            harness_call(3, "save_file_to_disk", R"({"defaultName":"export.json","contents":"{}"})"),
            harness_call(4, "open_show_file_from_disk"),
        },
        {"--dialogs", (dir / "answers.json").string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), (Value{{"id", 1}, {"ok", show}}));
    EXPECT_EQ(run.answer(2), (Value{{"id", 2}, {"ok", {{"name", "Hall.qrv"}, {"json", "{\"shows\":[]}"}}}}));
    // A cancelled dialog is a success with null, not an error.
    EXPECT_EQ(run.answer(3), parse(R"({"id":3,"ok":null})"));
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":null})"));  // no answer left
    const auto open = parse(
        R"({"dialog":{"kind":"open","title":"Open Show","filters":[["Qorvi Show",["qrv","qorvishow","json"]],["All files",["*"]]],"name":null}})");
    // The last open dialog is printed too, although no answer was left for it. The two save
    // commands differ in title and filters.
    EXPECT_EQ(
        dialog_lines(run),
        (std::vector<Value>{
            parse(
                R"({"dialog":{"kind":"save","title":"Save Show","filters":[["Qorvi Show",["qrv"]]],"name":"Hall.qrv"}})"),
            open,
            parse(R"({"dialog":{"kind":"save","title":null,"filters":[["JSON",["json"]]],"name":"export.json"}})"),
            open,
        }));
    EXPECT_FALSE(std::filesystem::exists(dir / "export.json"));
}

TEST(HarnessDialogs, AnUnreadableScriptStopsTheHarness) {
    TempDir dir;
    // The path is a number instead of a string, so the entry is refused and named by its index, 0.
    ASSERT_TRUE(core::write_file(dir / "bad.json", R"([{"path":1}])"));
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {(dir / "bad.json").string(), R"(dialog answer 0: expected {"path": "…"} or {"cancel": true})"},
        {(dir / "none.json").string(),
         fmt::format("could not read {}: No such file or directory (os error 2)", (dir / "none.json").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto run = run_harness({}, {"--dialogs", c.file});
        EXPECT_EQ(run.exit_code, 2);
        // The comparison stops at the first newline, so text that follows the error does not
        // matter. Without a newline, find gives npos and the whole text is compared.
        EXPECT_EQ(run.stderr_text.substr(0, run.stderr_text.find('\n')), c.error);
    }
}

}  // namespace
}  // namespace qorvi::testing
