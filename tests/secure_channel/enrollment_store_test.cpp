// The enrollment-key store over a file in a fresh directory, a store of its
// own for every case.

#include "secure_channel/enrollment_store.hpp"

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

namespace qorvi::secure_channel {
namespace {

namespace fs = std::filesystem;

// Makes 32 consecutive byte values from first, so 0x10 gives 10 to 2f. Keys made from different
// first bytes differ in each position, so a mix-up cannot go unnoticed.
std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}
// Lower-case digits, which is also the form the store writes to its file.
std::string hex_of(std::uint8_t first) { return core::hex(key_of(first)); }

/// "none", "ERR <text>" or the key in hexadecimal.
std::string loaded(EnrollmentStore& store, std::string_view serial) {
    // load has three outcomes: a failure, success without a key, and success with one. An absent
    // key is not an error, hence the second dereference only after the check.
    auto r = store.load(serial);
    if (!r) return "ERR " + r.error();
    return *r ? core::hex((*r)->span()) : "none";
}

// A file that cannot be read gives its error in angle brackets, so a failed comparison shows the
// reason.
std::string content(const fs::path& p) {
    auto text = core::read_file(p);
    return text ? *text : "<" + text.error() + ">";
}

// GoogleTest builds a new fixture for each test, so every case starts with an empty directory and
// an empty cache.
class EnrollmentKeys : public ::testing::Test {
protected:
    // The member hides the free function of the same name, so the call needs its namespace. Tests
    // that ask about a store other than store_ qualify the name for the same reason.
    std::string loaded(std::string_view serial) { return secure_channel::loaded(store_, serial); }
    /// A serial named after the case, as a device's would be.
    std::string serial(std::string_view name) const {
        // The running test's name goes in front, so two tests that both ask for "S" still get
        // different serials.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::string(name);
    }
    // A fatal assertion needs a void function and leaves only this helper. The calling test
    // records the failure but carries on.
    void write(std::string_view text) const { ASSERT_TRUE(core::write_file_atomic(file_, text)); }

    // The order of these three members matters: file_ is built from dir_ and store_ from file_,
    // and members are initialised in the order of their declaration.
    testing::TempDir dir_;
    const fs::path file_ = dir_ / "ble-enrollment-keys.json";
    EnrollmentStore store_{file_};
};

TEST_F(EnrollmentKeys, StoreWritesAPrivatePrettyFileAndLoadAnswersTheKey) {
    const std::string s1 = serial("S1");
    ASSERT_TRUE(store_.store(s1, key_of(0x10)));
    // Pins the exact text: an indent of two spaces and no newline after the closing brace.
    EXPECT_EQ(content(file_), "{\n  \"" + s1 + "\": \"" + hex_of(0x10) + "\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well. Only the owner may read or write the keys.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(loaded(s1), hex_of(0x10));

    // A second store replaces the key in the file and in the cache.
    ASSERT_TRUE(store_.store(s1, key_of(0x50)));
    // read shows what the file holds, while loaded may be answered from the cache, so both are
    // checked after the replacement.
    EXPECT_EQ(store_.read(), (std::map<std::string, std::string>{{s1, hex_of(0x50)}}));
    EXPECT_EQ(loaded(s1), hex_of(0x50));
}

TEST_F(EnrollmentKeys, MembersAreReadLeniently) {
    const std::string upper = serial("upper"), spaced = serial("spaced"), twice = serial("twice");
    // The key runs from a0 to bf, so its digits contain letters and the upper-casing changes the
    // text.
    std::string upper_hex = hex_of(0xa0);
    for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Within the raw string \t and \n stay as backslash escapes. The JSON parser turns them into a
    // real tab and newline around the key, which the store has to trim. The doubled braces are
    // fmt's way to write a single one.
    write(fmt::format(R"({{"{}": "{}", "{}": " \t{}\n ", "{}": "{}", "{}": "{}"}})", upper, upper_hex, spaced,
                      hex_of(0x30), twice, hex_of(0x01), twice, hex_of(0x02)));
    EXPECT_EQ(loaded(upper), hex_of(0xa0));
    EXPECT_EQ(loaded(spaced), hex_of(0x30));
    EXPECT_EQ(loaded(twice), hex_of(0x02)) << "of two members with one name the later counts";
    EXPECT_EQ(loaded(serial("absent")), "none");
}

// A stored value that is no key must be reported and not pass for an absent one, and the message
// names the serial but not the stored text.
TEST_F(EnrollmentKeys, BadStoredKeysFailWithTheirSerial) {
    const std::string s = serial("S");
    const std::string digits = hex_of(0x00);
    // The full text has 64 digits. 62 of them decode to 31 bytes and 66 to 33, so these fail on
    // length; 63 cannot be split into pairs and fails as hex.
    const struct {
        std::string stored;
        std::string want;
    } cases[] = {
        {digits.substr(0, 62), "ERR stored enrollment key for " + s + " is 31 bytes, expected 32"},
        {digits.substr(0, 63), "ERR stored enrollment key for " + s + " is not valid hex"},
        {"zz" + digits.substr(2), "ERR stored enrollment key for " + s + " is not valid hex"},
        {digits + "00", "ERR stored enrollment key for " + s + " is 33 bytes, expected 32"},
        {"", "ERR stored enrollment key for " + s + " is 0 bytes, expected 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Every row reuses the same serial, so this also shows that a failed load leaves nothing
        // in the cache.
        write(fmt::format(R"({{"{}": "{}"}})", s, c.stored));
        EXPECT_EQ(loaded(s), c.want);
    }
}

// Reading is all or nothing: one member that is not text, or a flaw anywhere in the JSON, hides
// the good member beside it as well.
TEST_F(EnrollmentKeys, AFileThatIsNotAnObjectOfTextsReadsAsEmpty) {
    const std::string s = serial("S");
    const std::string member = fmt::format(R"("{}": "{}")", s, hex_of(0x01));
    // In order: a number among the members, an array, text after the object, a missing closing
    // brace, and a file with nothing in it.
    const std::string files[] = {
        "{" + member + R"(, "other": 5})", "[" + member + "]", "{" + member + "} x", "{" + member, "",
    };
    for (const auto& text : files) {
        SCOPED_TRACE(text);
        write(text);
        EXPECT_TRUE(store_.read().empty());
        EXPECT_EQ(loaded(s), "none");
    }
    fs::remove(file_);
    EXPECT_EQ(loaded(s), "none") << "no file";
}

TEST_F(EnrollmentKeys, AStoreMovesAnUnparsableFileAsideInsteadOfDroppingIt) {
    // Fixes the time in milliseconds that ends up in the name of the file moved aside.
    testing::VirtualClock clock(1'767'225'600'123);
    // This is well-formed JSON. It counts as unparsable only because "count" is a number and the
    // store accepts nothing but text values.
    const std::string old_text = R"({"other": "not-a-key", "count": 5})";
    write(old_text);
    const std::string s = serial("S");

    qorvi::testing::LogCapture captured;
    // The store still succeeds: it moves the old file away and begins a new one.
    ASSERT_TRUE(store_.store(s, key_of(0x07)));
    const std::string err = captured.take_err();

    const fs::path aside = dir_ / "ble-enrollment-keys.json.corrupt-1767225600123";
    EXPECT_EQ(content(aside), old_text) << "the old file is kept as it was";
    // Only the new key is there. The member "other" is not carried over and survives just in the
    // file moved aside.
    EXPECT_EQ(store_.read(), (std::map<std::string, std::string>{{s, hex_of(0x07)}}));
    EXPECT_NE(err.find("[enroll-store] "), std::string::npos) << err;
    EXPECT_NE(err.find(aside.string()), std::string::npos) << err;
    EXPECT_EQ(err.find(hex_of(0x07)), std::string::npos) << "no key in the log";

    // A second unparsable file in the same millisecond does not replace the first.
    write("garbage");
    captured.clear();
    // The clock has not moved, so the same name would be chosen again. It is taken, and the second
    // file gets the suffix -2.
    ASSERT_TRUE(store_.store(serial("T"), key_of(0x08)));
    captured.take_err();
    EXPECT_EQ(content(aside), old_text);
    EXPECT_EQ(content(dir_ / "ble-enrollment-keys.json.corrupt-1767225600123-2"), "garbage");
}

TEST_F(EnrollmentKeys, RemoveTakesTheKeyOutAndRewritesOnlyWhenItWasThere) {
    const std::string keep = serial("keep"), gone = serial("gone");
    ASSERT_TRUE(store_.store(keep, key_of(0x01)));
    ASSERT_TRUE(store_.store(gone, key_of(0x02)));
    ASSERT_TRUE(store_.remove(gone));
    EXPECT_EQ(store_.read(), (std::map<std::string, std::string>{{keep, hex_of(0x01)}}));
    // The key was cached when it was stored, so a remove that only rewrote the file would still
    // answer it here.
    EXPECT_EQ(loaded(gone), "none") << "gone from the cache too";

    // Replacing a file with a new one changes the inode behind its name, so equal inodes before
    // and after mean that no replacement took place.
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    // Removing an unknown serial counts as success, so a caller need not check first.
    EXPECT_TRUE(store_.remove(serial("never-stored")));
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file is not rewritten";
}

TEST_F(EnrollmentKeys, TheCacheAnswersOnceAKeyIsKnown) {
    const std::string s = serial("S");
    ASSERT_TRUE(store_.store(s, key_of(0x40)));
    // With the file gone, only the cache can still supply the key.
    fs::remove(file_);
    EXPECT_EQ(loaded(s), hex_of(0x40));

    // A loaded key is cached as well: a later change of the file goes unseen.
    const std::string t = serial("T");
    write(fmt::format(R"({{"{}": "{}"}})", t, hex_of(0x41)));
    EXPECT_EQ(loaded(t), hex_of(0x41));
    write(fmt::format(R"({{"{}": "{}"}})", t, hex_of(0x42)));
    // The file now says 0x42, but the answer stays 0x41 from the first load. Code that edits the
    // file behind a live store must not expect to be noticed.
    EXPECT_EQ(loaded(t), hex_of(0x41));
}

TEST_F(EnrollmentKeys, TwoStoresShareNoCache) {
    // Two back ends in one process, each with its data directory.
    testing::TempDir other_dir;
    EnrollmentStore other(other_dir / "ble-enrollment-keys.json");
    const std::string s = serial("S");
    ASSERT_TRUE(store_.store(s, key_of(0x20)));
    // The serial is the same in both stores, so a cache shared across the process would return the
    // first store's key. The later store and load on this object also show that "none" is not
    // remembered.
    EXPECT_EQ(secure_channel::loaded(other, s), "none") << "the other back end never saw this key";
    ASSERT_TRUE(other.store(s, key_of(0x21)));
    EXPECT_EQ(loaded(s), hex_of(0x20));
    EXPECT_EQ(secure_channel::loaded(other, s), hex_of(0x21));
    EXPECT_EQ(store_.read(), (std::map<std::string, std::string>{{s, hex_of(0x20)}}));
}

TEST_F(EnrollmentKeys, FailedStoresChangeNeitherFileNorCache) {
    const std::string s = serial("S");
    // A regular file where the directory should be.
    const fs::path blocker = dir_ / "blocker";
    // A path component that is a regular file makes the write fail for every user, root included,
    // which removing permissions would not do.
    ASSERT_TRUE(core::write_file_atomic(blocker, "x"));
    EnrollmentStore blocked(blocker / "ble-enrollment-keys.json");
    auto r = blocked.store(s, key_of(0x01));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write enrollment store: ")) << r.error();
    // The key may enter the cache only after the write has succeeded. Otherwise it would work
    // until the next start and then be gone.
    EXPECT_EQ(secure_channel::loaded(blocked, s), "none");

    // A directory where the file should be is reported, not moved aside.
    fs::create_directory(file_);
    auto dir_in_the_way = store_.store(s, key_of(0x01));
    ASSERT_FALSE(dir_in_the_way);
    EXPECT_TRUE(dir_in_the_way.error().starts_with("write enrollment store: ")) << dir_in_the_way.error();
    EXPECT_TRUE(fs::is_directory(file_));
    // The path must be free again, or the last check of this test would find the directory.
    fs::remove(file_);

    // The byte ff never occurs in UTF-8, so this serial cannot be written as JSON text. The
    // failure comes before anything reaches the disk.
    auto bad = store_.store("\xff", key_of(0x01));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("serialize enrollment store: ")) << bad.error();
    EXPECT_FALSE(fs::exists(file_));
}

// An empty serial is refused by all three operations with the same message, load included, where
// "none" would hide the caller's mistake.
TEST_F(EnrollmentKeys, EmptySerialAndNoPath) {
    const std::string no_serial = "ERR cannot store an enrollment key without a device serial";
    auto st = store_.store("", key_of(0));
    EXPECT_EQ(st ? "OK" : "ERR " + st.error(), no_serial);
    EXPECT_EQ(loaded(""), no_serial);
    auto rm = store_.remove("");
    EXPECT_EQ(rm ? "OK" : "ERR " + rm.error(), no_serial);

    // Without a path a store fails, since the key could not be kept. Load and remove still
    // succeed, because there is nothing to find or take out.
    EnrollmentStore without_file;
    const std::string s = serial("S");
    auto r = without_file.store(s, key_of(0x01));
    EXPECT_EQ(r ? "OK" : r.error(), "enrollment store path not initialised");
    EXPECT_EQ(secure_channel::loaded(without_file, s), "none");
    EXPECT_TRUE(without_file.remove(s));
    auto path = without_file.path();
    EXPECT_EQ(path ? path->string() : path.error(), "enrollment store path not initialised");
}

// Each store reads the whole file, adds one member and writes it back. Without a lock around these
// steps, two threads could start from the same content and the later write would drop the other's
// key.
TEST_F(EnrollmentKeys, ConcurrentStoresForDifferentSerialsAllLand) {
    constexpr int kDevices = 50;
    std::vector<std::string> serials;
    std::map<std::string, std::string> want;
    for (int i = 0; i < kDevices; ++i) {
        serials.push_back(serial(std::to_string(i)));
        want[serials.back()] = hex_of(static_cast<std::uint8_t>(i));
    }
    // One slot per thread, allocated up front. Each thread writes only its own element and the
    // vector never grows, so no lock is needed.
    std::vector<std::string> errors(kDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i)
        threads.emplace_back([&, i] {
            auto r = store_.store(serials[i], key_of(static_cast<std::uint8_t>(i)));
            if (!r) errors[i] = r.error();
        });
    // Joining must come before the checks, which read what the threads wrote.
    for (auto& t : threads) t.join();

    EXPECT_EQ(errors, std::vector<std::string>(kDevices));
    EXPECT_EQ(store_.read(), want) << "no store lost another's key";
}

}  // namespace
}  // namespace qorvi::secure_channel
