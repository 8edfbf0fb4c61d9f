#include "core/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

namespace qorvi::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const auto file = dir / "a.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    ASSERT_TRUE(write_file_atomic(file, "new contents"));
    EXPECT_EQ(read_file(file).value(), "new contents");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, CreatesMissingParentDirectories) {
    TempDir dir;
    const auto file = dir / "x" / "y" / "z.json";
    ASSERT_TRUE(write_json_file(file, Value::object()));
    EXPECT_EQ(read_file(file).value(), "{}");
}

TEST(AtomicWrite, ModeIsExactlyWhatWasAskedWhateverTheUmask) {
    TempDir dir;
    const mode_t old_mask = ::umask(0);
    const struct {
        const char* name;
        WriteOptions options;
        mode_t want;
    } cases[] = {
        {"private", kPrivateFile, 0600},
        {"default", WriteOptions{}, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_atomic(dir / c.name, "k", c.options));
        EXPECT_EQ(mode_of(dir / c.name), c.want);
        // Rewriting a file keeps asking for the mode, not inheriting the old one.
        ASSERT_TRUE(write_file_atomic(dir / c.name, "k2", c.options));
        EXPECT_EQ(mode_of(dir / c.name), c.want);
    }
    ::umask(old_mask);
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const auto file = dir / "keys.json";
    ASSERT_TRUE(write_file_atomic(file, "the old file, whole"));

    // A file-size limit makes write() fail part-way, as a full disk would.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_file_atomic(file, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(file).value(), "the old file, whole");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file was not removed";
}

TEST(AtomicWrite, AnImpossiblePathFailsWithTheSystemsMessage) {
    TempDir dir;
    // A regular file where a directory is expected: no permission trick,
    // which would prove nothing when the tests run as root.
    ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
    const struct {
        fs::path path;
        WriteOptions options;
        const char* want;
    } cases[] = {
        {dir / "blocker" / "f.json", WriteOptions{}, "Not a directory (os error 20)"},
        {dir / "blocker" / "f.json", WriteOptions{.create_parents = false}, "Not a directory (os error 20)"},
        {dir / "missing" / "f.json", WriteOptions{.create_parents = false}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = write_file_atomic(c.path, "x", c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(read_file(dir / "blocker").value(), "x");
}

TEST(ReadFile, AMissingFileIsTheSystemsMessage) {
    TempDir dir;
    auto r = read_file(dir / "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qorvi::core
