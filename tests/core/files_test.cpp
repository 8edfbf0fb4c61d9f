/*
 * Checks that files are replaced whole: new contents go to a temporary file in the target's
 * folder, which then takes the target's place. Each test works in its own TempDir and compares
 * contents, modes and directory listings, where a forgotten temporary shows up as an extra name.
 * Interrupted writes are real ones, made in forked children that are killed or that exit just
 * before the last step, while the parent inspects what stayed on disk. Some tests change the umask
 * or the file-size limit, which belong to the whole process, so nothing else in it may write files
 * meanwhile.
 */
#include "core/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::core {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type that st_mode also carries.
// If stat() fails, the zeroed struct makes the result 0 beside the recorded failure.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Counts the direct entries, dot files included, so a leftover temporary is counted too.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const auto file = dir / "a.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    ASSERT_TRUE(write_file_atomic(file, "new contents"));
    EXPECT_EQ(read_file(file).value(), "new contents");
    // A single entry shows that both temporaries are gone and that only the target remains.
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
    // With a umask of 0 no permission bits are masked off, so a result of 0644 or 0600 must come
    // from the options.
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
    // By default SIGXFSZ ends the process; when it is ignored, write() fails with EFBIG instead
    // and the error path can be tested.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again afterwards.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit and the handler are restored: a failing
    // ASSERT returns at once and would leave both in force for later tests.
    auto result = write_file_atomic(file, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(file).value(), "the old file, whole");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file was not removed";
}

/// Writes `path` in a child process that the system kills in the middle of
/// the write (past its file-size limit), after the temporary file was made
/// and before the rename: what a crash or a kill there leaves.
void killed_while_writing(const fs::path& path) {
    // ASSERT macros return from the function without a value, which is why this helper is void and
    // the caller learns of a failure only through the test's state.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGXFSZ dumps core by default, and a zero core limit keeps such a file from being made.
        struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        struct rlimit small {
            8, 8
        };
        ::setrlimit(RLIMIT_FSIZE, &small);
        // A child inherits ignored signals through fork(), so the default action is set
        // explicitly. The 65536 bytes then run past the limit of 8 and the signal ends the child.
        std::signal(SIGXFSZ, SIG_DFL);
        (void)write_file_atomic(path, std::string(1 << 16, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An ordinary exit would mean the write was never interrupted, and the checks that follow
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
}

TEST(AtomicWrite, LeftoversOfAKilledWriteAreRecognisedAndRemoved) {
    TempDir dir;
    const auto a = dir / "a.json", b = dir / "b.json";
    ASSERT_TRUE(write_file_atomic(a, "a1"));
    killed_while_writing(a);
    killed_while_writing(b);
    ASSERT_TRUE(write_file_atomic(dir / ".tmp-mine", "not a leftover"));
    auto names = names_in(dir.path());
    // The four are two leftovers, ".tmp-mine" and "a.json"; b.json was never completed. The
    // indexes below rely on sorted names: leftovers go on with a hex digit, which sorts before the
    // "m" of ".tmp-mine".
    ASSERT_EQ(names.size(), 4u) << fmt::format("{}", fmt::join(names, " "));
    for (const auto& n : {names[0], names[1]}) {
        SCOPED_TRACE(n);
        // Short and of one length, in the target's folder.
        EXPECT_TRUE(n.starts_with(".tmp-")) << n;
        // The length is 5 for ".tmp-", 16 hex digits, a dash and 8 more: 5 + 16 + 1 + 8 = 30.
        EXPECT_EQ(n.size(), 30u);
    }
    EXPECT_EQ(read_file(a).value(), "a1");

    // A successful write removes the leftovers of its own target only.
    ASSERT_TRUE(write_file_atomic(a, "a2"));
    names = names_in(dir.path());
    // What remains is the leftover for b.json, ".tmp-mine" and "a.json".
    EXPECT_EQ(names.size(), 3u) << fmt::format("{}", fmt::join(names, " "));
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.size() == 30; }), 1);
    ASSERT_TRUE(write_file_atomic(b, "b1"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tmp-mine", "a.json", "b.json"}));

    // Opening a store clears its folder of every leftover, nothing else.
    killed_while_writing(a);
    killed_while_writing(dir / "c.json");
    // Three settled files plus one new leftover each for a.json and c.json.
    EXPECT_EQ(names_in(dir.path()).size(), 5u);
    remove_stale_temporaries_in(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tmp-mine", "a.json", "b.json"}));
    EXPECT_EQ(read_file(a).value(), "a2");
}

/// A write of a file in another process, stopped on its way until it is
/// killed (at the latest when the object goes).
class WriterElsewhere {
public:
    // The first stop comes after part of the contents is appended, the second inside commit(), in
    // the hook it is given.
    enum class Stop { half_written, before_rename };
    // Forks a child that begins the write and sends one byte through the pipe when it reaches its
    // stop. The parent blocks until that byte arrives, or until end of file if the child ended
    // early, and records which it was. The child leaves through _exit, so it never runs the
    // parent's destructors or the rest of the tests.
    WriterElsewhere(const fs::path& file, Stop stop) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // Set in the child after the fork, so the parent's copy of the variable is untouched.
            ready_fd() = ready[1];
            auto pending = PendingFile::begin(file, 0600);
            if (!pending || !pending->append("half of it")) ::_exit(1);
            if (stop == Stop::half_written) wait_to_be_killed();
            (void)pending->commit(&wait_to_be_killed);
            ::_exit(1);
        }
        ::close(ready[1]);
        // The parent's write end is closed before this read; if it stayed open, a child that died
        // early would never produce end of file and the read would hang.
        char c = 0;
        stopped_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // A copy would hold the same process id and kill it a second time, when the id may already
    // belong to another process.
    WriterElsewhere(const WriterElsewhere&) = delete;
    ~WriterElsewhere() { kill(); }
    /// Whether it came as far as its stop.
    bool stopped() const { return stopped_; }
    // May be called repeatedly, as the id is cleared before use. The guard also matters after a
    // failed fork: kill() with -1 would signal every process it may reach. Waiting for the child
    // ensures it is gone, with its descriptors closed, before the test looks at the folder.
    void kill() {
        if (pid_ <= 0) return;
        const pid_t pid = std::exchange(pid_, 0);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

private:
    // A static, because the hook given to commit() is a plain function without an object to take
    // the descriptor from.
    static int& ready_fd() {
        static int fd = -1;
        return fd;
    }
    // Reports the stop, then sleeps until SIGKILL. The loop is needed because pause() returns
    // after any handled signal.
    static void wait_to_be_killed() {
        if (::write(ready_fd(), "w", 1) != 1) ::_exit(1);
        while (true) ::pause();
    }

    // Zero or less means there is no child to kill: -1 before or after a failed fork, 0 once
    // killed.
    pid_t pid_ = -1;
    bool stopped_ = false;
};

TEST(AtomicWrite, AWriteUnderWayInAnotherProcessAndWhatIsNoFileAreNoLeftovers) {
    for (const auto stop : {WriterElsewhere::Stop::half_written, WriterElsewhere::Stop::before_rename}) {
        SCOPED_TRACE(stop == WriterElsewhere::Stop::half_written ? "half written" : "about to take its place");
        TempDir dir;
        const auto file = dir / "a.json";
        WriterElsewhere writer(file, stop);
        ASSERT_TRUE(writer.stopped()) << "the writer ended before it came to its stop";
        // Names of leftovers on what is no regular file.
        const std::string link = ".tmp-0123456789abcdef-01234567", folder = ".tmp-0123456789abcdef-89abcdef";
        ASSERT_TRUE(write_file_atomic(dir / "elsewhere", "kept"));
        fs::create_symlink(dir / "elsewhere", dir / link);
        fs::create_directory(dir / folder);
        // The writer's temporary, the link, the folder and "elsewhere".
        ASSERT_EQ(names_in(dir.path()).size(), 4u);

        // Neither a write of the same target nor a store's opening takes any.
        ASSERT_TRUE(write_file_atomic(file, "whole"));
        remove_stale_temporaries_in(dir.path());
        // The same four and the new a.json; the running writer's temporary has survived both
        // clean-ups.
        EXPECT_EQ(names_in(dir.path()).size(), 5u);
        EXPECT_EQ(read_file(dir / link).value_or(""), "kept");

        // Killed, the writer leaves its file, which is then a leftover.
        writer.kill();
        remove_stale_temporaries_in(dir.path());
        // Only the dead writer's temporary has gone. The link sorts before the folder because
        // their last parts begin with 0 and 8.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{link, folder, "a.json", "elsewhere"}));
        EXPECT_EQ(read_file(file).value_or(""), "whole");
    }
}

TEST(AtomicWrite, TheLongestNameTheSystemAllowsIsWritten) {
    TempDir dir;
    // 255 bytes is the usual Linux limit for one name. A temporary named after its target with a
    // suffix would exceed it, from 245 on with any suffix longer than 10.
    for (std::size_t length : {std::size_t{245}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const auto file = dir / (std::string(length - 5, 'd') + ".json");
        auto written = write_file_atomic(file, "{}");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_file(file).value(), "{}");
    }
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicWrite, AnImpossiblePathFailsWithTheSystemsMessage) {
    TempDir dir;
    // A regular file where a directory is expected: no permission trick,
    // which would prove nothing when the tests run as root.
    ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
    // Creating parents cannot help below a regular file, so both settings give ENOTDIR there. A
    // missing folder is an error only when parents are not to be created.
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

TEST(SaveFile, ASaveStoppedBeforeItsFileTakesThePlaceLeavesTheOldFileWhole) {
    TempDir dir;
    const auto file = dir / "show.json";
    ASSERT_TRUE(write_file(file, "the old show, whole"));
    // The child exits with 0 from the hook that runs before the file takes its place; a save that
    // got past the hook would exit with 1.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)detail::write_file(file, std::string(1 << 16, 'n'), [] { ::_exit(0); });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not reach its last step";
    EXPECT_EQ(read_file(file).value(), "the old show, whole");
    EXPECT_EQ(entries_in(dir.path()), 2u) << "the new contents wait beside it";

    // The next save of the file completes and clears what the stopped one left.
    ASSERT_TRUE(write_file(file, "the new show"));
    EXPECT_EQ(read_file(file).value(), "the new show");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"show.json"});
}

// A new file gets 0666 less the umask: 022 leaves 0644 and 077 leaves 0600. A file saved over
// keeps its own mode, even where the umask would have removed bits, as with 0664 under 077.
TEST(SaveFile, ModesOfNewAndReplacedFiles) {
    TempDir dir;
    const struct {
        const char* name;
        mode_t umask;
        std::optional<mode_t> existing;  // the mode of the file saved over
        mode_t want;
    } cases[] = {
        {"new, usual umask", 022, std::nullopt, 0644},
        {"new, private umask", 077, std::nullopt, 0600},
        {"existing keeps its mode", 022, 0640, 0640},
        {"existing keeps a wider mode than the umask gives", 077, 0664, 0664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        if (c.existing) {
            ASSERT_TRUE(write_file_atomic(file, "old", WriteOptions{.mode = *c.existing}));
        }
        // Set only around the save and restored before the assertions, so a failed one cannot
        // leave it changed.
        const mode_t old_mask = ::umask(c.umask);
        auto saved = write_file(file, "new");
        ::umask(old_mask);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(read_file(file).value(), "new");
        EXPECT_EQ(mode_of(file), c.want);
    }
}

// Relative links resolve from the folder that holds them, here desk. Replacing the link itself
// would leave real.json old and turn the link into a regular file, which the is_symlink checks
// would catch.
TEST(SaveFile, ThroughASymbolicLinkTheLinksTargetIsReplaced) {
    TempDir dir;
    fs::create_directory(dir / "shows");
    fs::create_directory(dir / "desk");
    const auto target = dir / "shows" / "real.json";
    ASSERT_TRUE(write_file(target, "old"));
    fs::create_symlink("../shows/real.json", dir / "desk" / "link.json");
    // A link that leads nowhere yet: the file is made where it points.
    fs::create_symlink("../shows/later.json", dir / "desk" / "dangling.json");

    ASSERT_TRUE(write_file(dir / "desk" / "link.json", "new"));
    ASSERT_TRUE(write_file(dir / "desk" / "dangling.json", "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "desk" / "link.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "desk" / "dangling.json"));
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(read_file(dir / "shows" / "later.json").value(), "made");
    EXPECT_EQ(names_in(dir / "shows"), (std::vector<std::string>{"later.json", "real.json"}));
    EXPECT_EQ(names_in(dir / "desk"), (std::vector<std::string>{"dangling.json", "link.json"}));
}

// Unlike write_file_atomic with its default options, write_file does not create missing parents. A
// folder as the target is refused too, and the final listing shows that no failure left a
// temporary behind.
TEST(SaveFile, FailuresAreTheSystemsMessage) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "blocker", "x"));
    fs::create_directory(dir / "folder");
    const struct {
        fs::path path;
        const char* want;
    } cases[] = {
        {dir / "blocker" / "f.json", "Not a directory (os error 20)"},
        {dir / "missing" / "f.json", "No such file or directory (os error 2)"},
        {dir / "folder", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = write_file(c.path, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "folder"}));
}

TEST(ReadFile, AMissingFileIsTheSystemsMessage) {
    TempDir dir;
    auto r = read_file(dir / "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qorvi::core
