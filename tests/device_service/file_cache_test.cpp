// The per-device file cache: its file naming rule and file format, and the
// two commands driven through the qorvi-harness program.

#include "device_service/file_cache.hpp"

#include "core/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorvi::device_service {
namespace {

namespace fs = std::filesystem;
using core::Value;
using qorvi::testing::run_harness;
using qorvi::testing::TempDir;
using ::testing::HasSubstr;

// Each forbidden character becomes one dash of its own and runs are not merged, so "::" gives
// "--". The count goes by character rather than by byte: U+0080 takes two bytes in UTF-8 but
// leaves a single dash. A byte that is not valid UTF-8 is kept.
TEST(SanitizeFileName, ReplacesOnlyWhatAFileNameCannotHold) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"AA:BB:CC:DD:EE:FF", "AA-BB-CC-DD-EE-FF"},
        {"a\"b*c/d<e>f?g\\h|i", "a-b-c-d-e-f-g-h-i"},
        {"keep . # % blanks", "keep . # % blanks"},
        {"Bühne 🎭", "Bühne 🎭"},
        {"tab\there\nline", "tab-here-line"},
        {"::", "--"},
        {"\x1f\x7f", "--"},
        {"c1\xc2\x80\xc2\x9f", "c1--"},  // U+0080, U+009F
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0 passes
        {"bad\xff", "bad\xff"},  // not UTF-8: passes as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_file_name(c.in), c.want);
    }
    // A NUL inside the name needs a view with an explicit length; the table holds C strings, which
    // would end at the NUL and never show it to the function.
    EXPECT_EQ(sanitize_file_name(std::string_view("a\0b", 3)), "a-b");
    EXPECT_EQ(ble_cache_file("/data", "AA:BB:CC:DD:EE:FF"), fs::path("/data/ble-file-cache/AA-BB-CC-DD-EE-FF.json"));
}

// Fields the entry does not know, such as `extra`, are accepted, while both `md5` and `content`
// are required and must be strings. The error texts are compared whole, so rewording one breaks
// this table.
TEST(CacheFile, ReadsAnObjectOfEntries) {
    const struct {
        const char* text;
        const char* error;  // nullptr: valid
    } cases[] = {
        {R"({"show":{"content":"{}","md5":"m","extra":1}})", nullptr},
        {R"({})", nullptr},
        {R"({"show":{"md5":"m"}})", "missing field `content`"},
        {R"({"show":{"content":"c"}})", "missing field `md5`"},
        {R"({"show":{"md5":1,"content":"c"}})", "invalid type: a number, expected a string"},
        {R"({"show":"text"})", "invalid type: a string, expected struct BleCacheEntry"},
        {R"([])", "invalid type: an array, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ble_cache(c.text);
        if (!c.error) {
            EXPECT_TRUE(parsed) << parsed.error();
        } else {
            // ASSERT rather than EXPECT: the next line reads error(), which only makes sense when
            // parsing failed.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // The JSON names `content` first while BleCacheEntry is filled md5 first. The two differing
    // values would reveal a parser that went by position instead of by field name.
    EXPECT_EQ(parse_ble_cache(R"({"show":{"content":"c","md5":"m"}})").value(),
              (BleCache{{"show", BleCacheEntry{"m", "c"}}}));
}

// ---- through the harness ----

std::string save(int id, const char* device, std::string key, const char* md5, std::string content) {
    // Each inner pair becomes one member of the args object. The names must match those the
    // command checks, as in the raw requests of ArgumentsAreCheckedBeforeAnyWork.
    Value args = {{"deviceId", device}, {"key", key}, {"md5", md5}, {"content", content}};
    Value line = {{"id", id}, {"cmd", "save_ble_cache_entry"}, {"args", args}};
    return core::compact(line);
}

std::string load(int id, const char* device) {
    Value line = {{"id", id}, {"cmd", "load_ble_file_cache"}, {"args", {{"deviceId", device}}}};
    return core::compact(line);
}

// For expected answers: comparing parsed values keeps the tests independent of the spacing in the
// harness output. The literal must be valid JSON, since value() is taken unchecked.
Value parse(std::string_view text) { return core::parse_json(text).value(); }

class CacheCommands : public ::testing::Test {
protected:
    // Must stay declared before cache_dir, whose initializer uses it. GoogleTest builds a new
    // fixture for each test, so no cache file leaks from one test to the next.
    TempDir data;
    fs::path cache_dir = data / "ble-file-cache";

    // Runs share nothing but the data directory, so whatever a later run knows came from the file.
    // Exit code 0 is expected even when a command answers with `err`, because the failure tests go
    // through here too.
    qorvi::testing::HarnessRun run(const std::vector<std::string>& lines) {
        auto r = run_harness(lines, {"--data-dir", data.path().string()});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        return r;
    }
};

TEST_F(CacheCommands, LoadingForADeviceThatNeverSavedAnswersEmpty) {
    auto r = run({load(1, "AA:BB:CC:DD:EE:FF")});
    // A missing file is an empty cache, not an error.
    EXPECT_EQ(r.answer(1), parse(R"({"id":1,"ok":{}})"));
    EXPECT_EQ(r.stdout_text, "[ble-cache] load: no cache file for AA:BB:CC:DD:EE:FF\n");
    EXPECT_FALSE(fs::exists(cache_dir)) << "loading creates no folder";
    EXPECT_TRUE(r.events("ble://snapshot").empty());
}

TEST_F(CacheCommands, SavesAreWrittenAndLoadedBack) {
    auto first = run({save(1, "AA:BB:CC:DD:EE:FF", "/show.json", "m1", R"({"v":1})")});
    EXPECT_EQ(first.answer(1), parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(first.stdout_text,
              "[ble-cache] save: AA:BB:CC:DD:EE:FF key=/show.json md5=m1 total_keys=[\"/show.json\"]\n");
    const fs::path file = cache_dir / "AA-BB-CC-DD-EE-FF.json";
    // Pins the file format: two-space indent, md5 before content, no newline at the end. The
    // content is stored as a string, so JSON inside it appears with escaped quotes.
    EXPECT_EQ(core::read_file(file).value(),
              "{\n  \"/show.json\": {\n    \"md5\": \"m1\",\n    \"content\": \"{\\\"v\\\":1}\"\n  }\n}");

    // The same key again replaces its entry; an empty key and content are entries like any other.
    auto second = run({save(1, "AA:BB:CC:DD:EE:FF", "/show.json", "m2", "two")});
    auto third = run({save(1, "AA:BB:CC:DD:EE:FF", "", "", "")});
    // The empty key sorts before "/show.json" although it was saved later; keys are listed in
    // sorted order, not in order of saving.
    EXPECT_EQ(third.stdout_text, "[ble-cache] save: AA:BB:CC:DD:EE:FF key= md5= total_keys=[\"\", \"/show.json\"]\n");
    EXPECT_EQ(core::read_file(file).value(),
              "{\n  \"\": {\n    \"md5\": \"\",\n    \"content\": \"\"\n  },\n"
              "  \"/show.json\": {\n    \"md5\": \"m2\",\n    \"content\": \"two\"\n  }\n}");

    auto loaded = run({load(1, "AA:BB:CC:DD:EE:FF")});
    EXPECT_EQ(loaded.answer(1),
              parse(R"({"id":1,"ok":{"":{"md5":"","content":""},"/show.json":{"md5":"m2","content":"two"}}})"));
    EXPECT_EQ(loaded.stdout_text, "[ble-cache] load: AA:BB:CC:DD:EE:FF \u2014 keys=[\"\", \"/show.json\"]\n");
}

// All the requests go to a single run for one device, so every save reads and rewrites the same
// file. Two saves working from the same old content would lose a key.
TEST_F(CacheCommands, FiftySavesSentAtOnceKeepEveryKey) {
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back(save(i, "AA:BB:CC:DD:EE:FF", fmt::format("key{:02}", i), "m", "c"));
    auto r = run(lines);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(r.answer(i), parse(fmt::format(R"({{"id":{},"ok":null}})", i)));

    auto cache = parse_ble_cache(core::read_file(cache_dir / "AA-BB-CC-DD-EE-FF.json").value());
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(cache->size(), 50u);
    // Each save saw the ones before it: the key counts printed are 1 to 50.
    std::vector<std::size_t> counts;
    // The condition moves pos to the next match, and ++pos steps past its first character so that
    // the same match is not found again.
    for (std::size_t pos = 0; (pos = r.stdout_text.find("total_keys=[", pos)) != std::string::npos; ++pos) {
        const std::size_t end = r.stdout_text.find(']', pos);
        const std::string list = r.stdout_text.substr(pos, end - pos);
        // Commas plus one gives the number of keys: a list of three has two commas. This holds
        // because the keys contain neither commas nor brackets, and a save's list has at least its
        // own key.
        counts.push_back(static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1);
    }
    // Sorted first, so the check does not depend on the order in which the saves were carried out.
    std::sort(counts.begin(), counts.end());
    ASSERT_EQ(counts.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(counts[i], i + 1);
}

TEST_F(CacheCommands, AFileThatIsNotACacheFailsToLoadAndIsReplacedByTheNextSave) {
    fs::create_directories(cache_dir);
    const fs::path file = cache_dir / "AA-BB-CC-DD-EE-FF.json";
    // One text fails as JSON, the other is valid JSON with an entry lacking `content`. Both must
    // come back under the same prefix.
    for (const char* text : {"not json", R"({"k":{"md5":"m"}})"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(core::write_file_atomic(file, text));
        auto r = run({load(1, "AA:BB:CC:DD:EE:FF")});
        const std::string err = r.answer(1)["err"].get<std::string>();
        // Has to stop the test on a mismatch: the substr below throws if the message is shorter
        // than the prefix.
        ASSERT_THAT(err, ::testing::StartsWith("Failed to parse BLE cache: "));
        const std::string reason = err.substr(std::string("Failed to parse BLE cache: ").size());
        EXPECT_EQ(r.stdout_text, fmt::format("[ble-cache] load: parse error for AA:BB:CC:DD:EE:FF: {}\n", reason));
    }
    // The file still holds the second text here. Its broken entry for "k" does not stop the save,
    // which writes a complete file holding only the new entry.
    auto saved = run({save(1, "AA:BB:CC:DD:EE:FF", "k", "m", "c")});
    EXPECT_EQ(saved.answer(1), parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(core::read_file(file).value(), "{\n  \"k\": {\n    \"md5\": \"m\",\n    \"content\": \"c\"\n  }\n}");
}

TEST_F(CacheCommands, FailuresAnswerTheirTexts) {
    // A directory where the device's file should be: it cannot be read, nor replaced.
    fs::create_directories(cache_dir / "AA-00.json");
    auto r = run({load(1, "AA:00"), save(2, "AA:00", "k", "m", "c")});
    // The raw string needs the delimiter j because the message contains )" after the error number,
    // which would end a plain R"( literal early.
    EXPECT_EQ(r.answer(1), parse(R"j({"id":1,"err":"Failed to read BLE cache: Is a directory (os error 21)"})j"));
    EXPECT_THAT(r.answer(2)["err"].get<std::string>(), ::testing::StartsWith("Failed to write BLE cache: "));

    // A file where the cache folder should be.
    TempDir other;
    ASSERT_TRUE(core::write_file_atomic(other / "ble-file-cache", "in the way"));
    // Calls run_harness directly, since the fixture's run() would use its own data directory
    // instead of the blocked one.
    auto blocked = run_harness({save(1, "AA:00", "k", "m", "c")}, {"--data-dir", other.path().string()});
    EXPECT_THAT(blocked.answer(1)["err"].get<std::string>(), ::testing::StartsWith("Failed to create BLE cache dir: "));
    EXPECT_EQ(blocked.stdout_text, "") << "nothing saved, nothing said";
}

TEST_F(CacheCommands, ArgumentsAreCheckedBeforeAnyWork) {
    auto r = run({R"({"id":1,"cmd":"save_ble_cache_entry","args":{"deviceId":"AA:00","key":"k","md5":"m"}})",
                  R"({"id":2,"cmd":"load_ble_file_cache","args":{"deviceId":7}})"});
    // The first request is a save without `content`, the second a load whose deviceId is a number:
    // a missing argument and one of the wrong type.
    EXPECT_EQ(r.answer(1)["err"],
              "invalid args `content` for command `save_ble_cache_entry`: command "
              "save_ble_cache_entry missing required key content");
    EXPECT_THAT(r.answer(2)["err"].get<std::string>(), HasSubstr("invalid args `deviceId`"));
    EXPECT_EQ(r.stdout_text, "");
    // A save that got past its checks would have created this folder.
    EXPECT_FALSE(fs::exists(cache_dir));
}

}  // namespace
}  // namespace qorvi::device_service
