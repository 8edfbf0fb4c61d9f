// pick_media_file: the open dialog with its one filter, the chosen file's
// path, name, size and digest, and what a cancel, a nameless path and an
// unreadable file answer.

#include "core/files.hpp"
#include "support/backend.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qorvi::media_upload {
namespace {

using core::Value;
using testing::CallResult;

// Builds the record the command should answer with, so a whole result can be compared at once.
Value picked(const std::string& path, const std::string& name, std::uint64_t size, const std::string& sha256) {
    Value v = Value::object();
    v["path"] = path;
    v["name"] = name;
    v["size"] = size;
    v["sha256"] = sha256;
    return v;
}

TEST(PickMediaFile, AnswersWhatTheUserChose) {
    testing::TempDir dir;
    const auto song = dir / "a song.mp3";
    // The lone byte 0xFF never occurs in UTF-8, so the answer is expected to carry U+FFFD in its
    // place, in both path and name.
    const auto odd = dir / "caf\xff.mp3";  // a name that is not UTF-8
    ASSERT_TRUE(core::write_file_atomic(song, "abc"));
    ASSERT_TRUE(core::write_file_atomic(odd, ""));
    // Never created, so reading it fails with the system's error 2.
    const auto missing = dir / "gone.mp3";
    const struct {
        const char* name;
        core::DialogChoice choice;
        CallResult want;
    } cases[] = {
        {"a file", song,
         CallResult::resolved(picked(song.string(), "a song.mp3", 3,
                                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))},
        {"a name that is not UTF-8", odd,
         CallResult::resolved(picked(dir.path().string() + "/caf\uFFFD.mp3", "caf\uFFFD.mp3", 0,
                                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))},
        {"cancelled", std::nullopt, CallResult::resolved(nullptr)},
        {"no name", std::filesystem::path("/"), CallResult::rejected("that file has no name")},
        {"unreadable", missing,
         CallResult::rejected("could not read " + missing.string() + ": No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, scripted with that case's choice, so the list of dialogs
        // shown starts empty.
        testing::Backend backend(testing::BackendOptions{.dialogs = {c.choice}});
        const CallResult got = backend.call("pick_media_file");
        EXPECT_EQ(got, c.want);
        // A rejection has no ok value and a cancel resolves to null; only a real record is checked
        // against PickedMediaFile.
        if (got.ok && !got.ok->is_null()) testing::expect_record(*got.ok, "PickedMediaFile");
        // Stops here unless exactly one dialog was shown, because the next check indexes the list.
        ASSERT_EQ(backend.dialogs().shown().size(), 1u);
        // The dialog must be the same however the user answers, so this holds for the cancelled
        // and rejected cases too.
        EXPECT_EQ(core::compact(core::describe(backend.dialogs().shown()[0])),
                  R"({"kind":"open","title":"Choose Media File","filters":[["MP3 audio",["mp3"]]],"name":null})");
    }
}

}  // namespace
}  // namespace qorvi::media_upload
