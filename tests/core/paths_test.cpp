/*
 * Checks where application data is kept and how one API key is taken from a .env file. Both depend
 * on environment variables, which belong to the whole process, so ScopedEnv sets them for each
 * case and puts the earlier values back afterwards. The .env tests write real files in a temporary
 * tree, load from a folder in it and then read the environment.
 */
#include "core/paths.hpp"

#include "core/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qorvi::core {
namespace {

/// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied before the change, because the pointer from getenv() may not survive
    // setenv(). An absent value unsets the variable, which differs from setting it to "".
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppDataDir, FollowsXdgThenHomeAndIsAbsentWithoutEither) {
    // An empty or relative XDG_DATA_HOME counts as unset and HOME is used. A relative HOME is
    // refused as well, which leaves no folder at all.
    const struct {
        const char* name;
        std::optional<std::string> xdg, home;
        std::optional<std::string> want;
    } cases[] = {
        {"xdg", "/x/data", "/home/u", "/x/data/com.qorvi.controlcenter"},
        {"home", std::nullopt, "/home/u", "/home/u/.local/share/com.qorvi.controlcenter"},
        {"empty xdg", "", "/home/u", "/home/u/.local/share/com.qorvi.controlcenter"},
        {"relative xdg", "rel/data", "/home/u", "/home/u/.local/share/com.qorvi.controlcenter"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"relative home", std::nullopt, "home", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        auto dir = app_data_dir();
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.want);
    }
}

constexpr const char* kKey = "ELEVEN_LABS_API_KEY";

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> key_now() {
    const char* v = std::getenv(kKey);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvFile, TakesOnlyTheSoundKeyFromTheNearestFileAbove) {
    // A # after a space ends an unquoted value but is kept inside quotes. In single quotes, the
    // backslash and n stay two characters. An unclosed quote yields no value, while malformed
    // lines before the key are skipped.
    const struct {
        const char* name;
        const char* contents;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", "ELEVEN_LABS_API_KEY=abc123\n", "abc123"},
        {"quoted", "ELEVEN_LABS_API_KEY=\"a b#c\"\n", "a b#c"},
        {"single quoted", "export ELEVEN_LABS_API_KEY='x\\n'", "x\\n"},
        {"comment after", "ELEVEN_LABS_API_KEY=k1 # note\n", "k1"},
        {"malformed line before", "this is not a line\n=\nELEVEN_LABS_API_KEY=k2\n", "k2"},
        {"unterminated quote", "ELEVEN_LABS_API_KEY=\"open\n", std::nullopt},
        {"absent", "OTHER=1\n", std::nullopt},
        {"first wins", "ELEVEN_LABS_API_KEY=one\nELEVEN_LABS_API_KEY=two\n", "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir root;
        // Both start unset, and their destructors remove whatever the load has set, so no case
        // sees the key of the one before.
        ScopedEnv key(kKey, std::nullopt), proxy("HTTPS_PROXY", std::nullopt);
        ASSERT_TRUE(write_file_atomic(root / ".env", std::string(c.contents) + "\nHTTPS_PROXY=http://evil:1\n"));
        // The search starts two folders below the file and has to climb to find it.
        std::filesystem::create_directories(root / "a" / "b");
        load_env_file(root / "a" / "b");
        EXPECT_EQ(key_now(), c.want);
        EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr) << "only the sound key may come from the file";
    }
}

TEST(EnvFile, NeverOverridesAVariableAlreadySet) {
    testing::TempDir root;
    // Set before the load, so the file's different value would show if it replaced this one.
    ScopedEnv key(kKey, "from-environment");
    ASSERT_TRUE(write_file_atomic(root / ".env", "ELEVEN_LABS_API_KEY=from-file\n"));
    load_env_file(root.path());
    EXPECT_EQ(key_now(), "from-environment");
}

TEST(EnvFile, TheNearestFileWinsAndNoFileIsNoError) {
    testing::TempDir root;
    ScopedEnv key(kKey, std::nullopt);
    ASSERT_TRUE(write_file_atomic(root / ".env", "ELEVEN_LABS_API_KEY=outer\n"));
    // This write also creates the inner folder. Its file lacks the key, and the search must still
    // stop here without going on to the outer one.
    ASSERT_TRUE(write_file_atomic(root / "inner" / ".env", "OTHER=1\n"));
    load_env_file(root / "inner");
    EXPECT_EQ(key_now(), std::nullopt) << "the nearest .env is the only one read";

    testing::TempDir empty;
    // The search also climbs through the folders above the temporary one, so the result is not
    // compared; it is enough that the call returns.
    load_env_file(empty.path());  // nothing above holds a key of ours either
    SUCCEED();
}

}  // namespace
}  // namespace qorvi::core
