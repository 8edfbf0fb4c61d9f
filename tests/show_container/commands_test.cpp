// Saving a show to a show file and opening it again, with the user at the
// dialogs played by a script: what each dialog asks, what is written, and the
// texts of the files that cannot be opened.

#include "core/files.hpp"
#include "core/text.hpp"
#include "show_container/container.hpp"
#include "support/backend.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qorvi::testing {
namespace {

namespace fs = std::filesystem;
using core::DialogKind;
using core::FileDialogRequest;
using core::Value;

// Requests are compared whole, so the order of the filters and of their extensions counts. Opening
// also offers json and all files, because plain JSON text is accepted as a show too.
FileDialogRequest open_show(std::string title) {
    return {.kind = DialogKind::open,
            .title = std::move(title),
            .filters = {{"Qorvi Show", {"qrv", "qorvishow", "json"}}, {"All files", {"*"}}}};
}

// Saving offers the one extension qrv, and the file name starts out as the defaultName argument of
// the call.
FileDialogRequest save_show(std::string name) {
    return {.kind = DialogKind::save,
            .title = "Save Show",
            .filters = {{"Qorvi Show", {"qrv"}}},
            .file_name = std::move(name)};
}

Value save_args(std::string_view name, std::string_view contents) {
    return Value{{"defaultName", name}, {"contents", contents}};
}

TEST(ShowFileCommands, ASavedShowOpensAgainWithItsFileName) {
    TempDir dir;
    const fs::path path = dir / "Hall show.qrv";
    const std::string show = R"({"shows":[{"name":"Hall – Tür"}]})";
    // The scripted answers are used up in order, one for each dialog: the first path answers the
    // save, the second the open.
    Backend backend(BackendOptions{.dialogs = {path, path}});

    EXPECT_EQ(backend.call("save_show_container_to_disk", save_args("Hall show.qrv", show)),
              CallResult::resolved(path.string()));
    auto file = core::read_file(path);
    ASSERT_TRUE(file);
    // The container adds 53 bytes to the text: 8 of magic, 1 of version, 16 of salt, 12 of nonce
    // and 16 of tag. The ciphertext is as long as the text in bytes, so "–" counts as 3 and "ü" as
    // 2.
    EXPECT_EQ(file->size(), 53 + show.size());
    // The magic is followed by the version byte 1, which a reader looks at before it decrypts
    // anything.
    EXPECT_EQ(file->substr(0, 9), std::string("QORVISHW\x01", 9));

    const CallResult opened = backend.call("open_show_file_from_disk");
    EXPECT_EQ(opened, CallResult::resolved(Value{{"name", "Hall show.qrv"}, {"json", show}}));
    if (opened.ok) testing::expect_record(*opened.ok, "OpenedShowFile");
    // One dialog for each call, in call order; the open request carries no file name.
    EXPECT_EQ(backend.dialogs().shown(),
              (std::vector<FileDialogRequest>{save_show("Hall show.qrv"), open_show("Open Show")}));
}

// The page names what a file is opened for (a trigger file for the device's
// library); without a name the dialog opens a show.
TEST(ShowFileCommands, TheOpenDialogIsTitledByWhatTheFileIsFor) {
    const struct {
        Value args;
        const char* title;
    } cases[] = {
        {Value::object(), "Open Show"},
        {Value{{"title", nullptr}}, "Open Show"},
        {Value{{"title", "Choose Trigger File"}}, "Choose Trigger File"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::compact(c.args));
        // A fresh backend for each case keeps the record of dialogs to one entry. It has no
        // scripted answers, so the dialog is cancelled and the call gives null, yet the request
        // with its title is still recorded.
        Backend backend;
        EXPECT_EQ(backend.call("open_show_file_from_disk", c.args), CallResult::resolved(nullptr));
        EXPECT_EQ(backend.dialogs().shown(), std::vector<FileDialogRequest>{open_show(c.title)});
    }
}

// Each save must draw its own salt and nonce. Under AES-GCM, two texts sealed with the same key
// and nonce would reveal how they relate.
TEST(ShowFileCommands, TwoSavesOfOneTextDiffer) {
    TempDir dir;
    Backend backend(BackendOptions{.dialogs = {dir / "a.qrv", dir / "b.qrv"}});
    ASSERT_TRUE(backend.call("save_show_container_to_disk", save_args("a.qrv", "same")).ok);
    ASSERT_TRUE(backend.call("save_show_container_to_disk", save_args("b.qrv", "same")).ok);
    auto a = core::read_file(dir / "a.qrv"), b = core::read_file(dir / "b.qrv");
    ASSERT_TRUE(a && b);
    // 53 bytes of container and the 4 bytes of "same".
    ASSERT_EQ(a->size(), 57u);
    ASSERT_EQ(b->size(), 57u);
    // Salt, nonce, ciphertext and tag all differ; the first 9 bytes do not.
    EXPECT_EQ(a->substr(0, 9), b->substr(0, 9));
    // The ranges join without a gap: 9 + 16 = 25, 25 + 12 = 37, 37 + 4 = 41, and 41 + 16 = 57 is
    // the end of the file. The four ciphertext bytes could match by chance about once in four
    // billion runs.
    for (auto [from, length] : {std::pair{9, 16}, {25, 12}, {37, 4}, {41, 16}}) {
        EXPECT_NE(a->substr(from, length), b->substr(from, length)) << "at " << from;
    }
}

TEST(ShowFileCommands, ACancelAnswersNullAndTouchesNothing) {
    TempDir dir;
    // Two scripted cancels for three calls, so the last call also covers a script that has run
    // out.
    Backend backend(BackendOptions{.dialogs = {std::nullopt, std::nullopt}});
    EXPECT_EQ(backend.call("save_show_container_to_disk", save_args("x.qrv", "{}")), CallResult::resolved(nullptr));
    EXPECT_EQ(backend.call("open_show_file_from_disk"), CallResult::resolved(nullptr));
    // No answer left: the dialog counts as cancelled.
    EXPECT_EQ(backend.call("open_show_file_from_disk"), CallResult::resolved(nullptr));
    // A cancelled save must leave no file behind, not even an empty one.
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(backend.dialogs().shown().size(), 3u);
}

TEST(ShowFileCommands, WhatTheUserPicksDecidesTheAnswer) {
    TempDir dir;
    ASSERT_TRUE(core::write_file(dir / "notes.txt", "plain words, not JSON"));
    // Braces around 0xff, a byte that never occurs in UTF-8, so the file can be neither a
    // container nor readable text.
    ASSERT_TRUE(core::write_file(dir / "binary.qrv", std::string("\x7b\xff\x7d", 3)));
    // These 21 bytes start with the magic, so the file is taken for a container and is too short
    // for one. Without the magic, the same words would open as plain text.
    ASSERT_TRUE(core::write_file(dir / "short.qrv", "QORVISHW and a little"));
    ASSERT_TRUE(core::write_file(dir / "empty.json", ""));
    // Linux allows any byte but "/" and NUL in a file name, while the answer must be valid UTF-8.
    // The byte 0xff therefore comes back as the replacement character U+FFFD, bytes ef bf bd.
    const fs::path odd_name = dir / fs::path(std::string("show\xff.json"));
    ASSERT_TRUE(core::write_file(odd_name, "{}"));
    // A directory can carry a show's extension; the failure then comes from reading it, with an
    // error of its own.
    fs::create_directory(dir / "folder.qrv");
    const struct {
        fs::path pick;
        CallResult want;
    } cases[] = {
        {dir / "notes.txt", CallResult::resolved(Value{{"name", "notes.txt"}, {"json", "plain words, not JSON"}})},
        {dir / "empty.json", CallResult::resolved(Value{{"name", "empty.json"}, {"json", ""}})},
        {odd_name, CallResult::resolved(Value{{"name", "show\xef\xbf\xbd.json"}, {"json", "{}"}})},
        {dir / "binary.qrv", CallResult::rejected("This file is neither a Qorvi show file nor readable JSON.")},
        {dir / "short.qrv", CallResult::rejected("This Qorvi show file is truncated.")},
        {dir / "folder.qrv", CallResult::rejected("Failed to read file: Is a directory (os error 21)")},
        {dir / "gone.qrv", CallResult::rejected("Failed to read file: No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pick.string());
        Backend backend(BackendOptions{.dialogs = {c.pick}});
        EXPECT_EQ(backend.call("open_show_file_from_disk"), c.want);
    }
}

TEST(ShowFileCommands, WriteFailuresAndBadArgumentsShowTheirTexts) {
    TempDir dir;
    ASSERT_TRUE(core::write_file(dir / "plain", "a file"));
    // The picked path runs through a regular file as if it were a folder, so the write fails with
    // "Not a directory" whatever rights the test runs with.
    Backend backend(BackendOptions{.dialogs = {dir / "plain" / "show.qrv"}});
    EXPECT_EQ(backend.call("save_show_container_to_disk", save_args("show.qrv", "{}")),
              CallResult::rejected("Failed to write file: Not a directory (os error 20)"));
    // A bad argument rejects the call before any dialog.
    EXPECT_EQ(backend.call("save_show_container_to_disk", Value{{"defaultName", "x.qrv"}, {"contents", 5}}),
              CallResult::rejected("invalid args `contents` for command `save_show_container_to_disk`: invalid type: "
                                   "integer `5`, expected a string"));
    EXPECT_EQ(backend.call("open_show_file_from_disk", Value{{"title", 5}}),
              CallResult::rejected("invalid args `title` for command `open_show_file_from_disk`: invalid type: "
                                   "integer `5`, expected a string"));
    // Of the three calls only the first reached its dialog.
    EXPECT_EQ(backend.dialogs().shown().size(), 1u);
}

TEST(ShowFileCommands, AnExistingFileIsReplaced) {
    TempDir dir;
    // The old file is longer than the new one. Writing over its start without cutting it off would
    // leave 500 bytes, not the 53 of a sealed empty text.
    ASSERT_TRUE(core::write_file(dir / "old.qrv", std::string(500, 'x')));
    Backend backend(BackendOptions{.dialogs = {dir / "old.qrv"}});
    ASSERT_TRUE(backend.call("save_show_container_to_disk", save_args("old.qrv", "")).ok);
    auto file = core::read_file(dir / "old.qrv");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 53u);
    // Opening the bytes directly, without the command, shows that none of the old content remains
    // in the container.
    EXPECT_EQ(show_container::open_show_container(
                  std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size())),
              "");
}

}  // namespace
}  // namespace qorvi::testing
