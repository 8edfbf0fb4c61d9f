/*
 * Checks that SecureStore seals a text under a storage key and opens it again, with the key kept
 * in a keyring or in a file. A sealed record is a fixed prefix, the key's source, a colon and a
 * Base64 blob; source_of reads the source, which shows the key that was used. The state of the
 * fake keyring lives outside the adapter, so several stores in turn can meet the same keyring, as
 * successive starts would. The last test reaches the store through BuiltIns, where the window's
 * grants apply as well.
 */
#include "platform/desktop/secure_store.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/desktop/builtins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qorvi::desktop {
namespace {

using testing::TempDir;

/// A keyring held in memory; `answers` false stands for a session without one.
struct FakeKeyringState {
    bool answers = true;
    // Empty means that the keyring answers but holds no key yet, which differs from a keyring that
    // does not answer.
    std::optional<std::string> stored;
    // Counts only writes that succeeded, so a test can show that the key was made once.
    int stores = 0;
};

// Each SecureStore owns its adapter, but the state is only referenced. The test can thus switch
// the keyring on or off after handing the adapter over, and the state must outlive the store.
class FakeKeyring final : public Keyring {
public:
    explicit FakeKeyring(FakeKeyringState& state) : state_(state) {}
    core::Outcome<std::optional<std::string>> lookup() override {
        if (!state_.answers) return core::fail("no keyring answered");
        return state_.stored;
    }
    core::Outcome<void> store(const std::string& key_text) override {
        if (!state_.answers) return core::fail("no keyring answered");
        state_.stored = key_text;
        ++state_.stores;
        return {};
    }

private:
    FakeKeyringState& state_;
};

// Gives the part between the prefix and the next colon: "qorvi-sealed:v1:file:QUJD" gives "file".
// A text without the prefix gives an empty string, which equals no real source.
std::string source_of(const std::string& sealed) {
    const std::string prefix = "qorvi-sealed:v1:";
    if (!sealed.starts_with(prefix)) return "";
    const auto rest = sealed.substr(prefix.size());
    return rest.substr(0, rest.find(':'));
}

constexpr const char* kRecord = "qorvi_lan_keys";
constexpr const char* kSecret = R"({"AA:BB":"c2VjcmV0LWtleS1vZi10aGUtZGV2aWNlLTMyYnl0ZXM="})";

TEST(SecureStore, SealsUnderTheKeyFileAndOpensAgain) {
    TempDir dir;
    SecureStore store(dir / "secure-store.key");
    auto sealed = store.seal(kRecord, kSecret);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(source_of(*sealed), "file");
    EXPECT_EQ(sealed->find("AA:BB"), std::string::npos);
    // A fresh nonce each time: the same text never seals alike.
    EXPECT_NE(*store.seal(kRecord, kSecret), *sealed);

    // Another store over the same file (the next start) opens it.
    SecureStore later(dir / "secure-store.key");
    auto opened = later.unseal(kRecord, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, kSecret);
}

TEST(SecureStore, RefusesTamperedRecordsAndOtherRecordNames) {
    TempDir dir;
    SecureStore store(dir / "secure-store.key");
    const std::string sealed = *store.seal(kRecord, kSecret);
    // Base64 has no colon, so the last one ends the header and the blob starts right after it.
    const auto blob_at = sealed.rfind(':') + 1;

    std::string flipped = sealed;
    auto blob = *core::base64_decode(sealed.substr(blob_at));
    // One bit changes in the decoded bytes, which are then encoded again. The text stays valid
    // Base64, so the refusal has to come from the check on the content and not from decoding.
    blob[blob.size() / 2] ^= 0x01;
    flipped.replace(blob_at, std::string::npos, core::base64_encode(blob));

    // The prefix is 16 characters long, so replacing 4 characters at 16 turns "file" into "usb:"
    // and the source reads "usb". "AAAA" is valid Base64 but decodes to just 3 bytes. The row with
    // another name carries an untouched record, which shows that a seal is bound to its record
    // name.
    const struct {
        const char* name;
        std::string record;
        std::string sealed;
    } cases[] = {
        {"a flipped byte", kRecord, flipped},
        {"another record's name", "qorvi_cloud_session", sealed},
        {"an unknown key source", kRecord, std::string(sealed).replace(16, 4, "usb:")},
        {"not Base64", kRecord, sealed.substr(0, blob_at) + "***"},
        {"too short", kRecord, sealed.substr(0, blob_at) + "AAAA"},
        {"plain text", kRecord, kSecret},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = store.unseal(c.record, c.sealed);
        ASSERT_FALSE(opened);
        // The refusal says nothing of the content.
        EXPECT_EQ(opened.error().find("AA:BB"), std::string::npos);
    }
}

TEST(SecureStore, TheKeyFileIsPrivateAndMadeOnce) {
    TempDir dir;
    // The "data" folder does not exist yet, so the store has to make it along with the key.
    const auto path = dir / "data" / "secure-store.key";
    // Stores that start together agree on one key.
    std::vector<std::unique_ptr<SecureStore>> stores;
    for (int i = 0; i < 6; ++i) stores.push_back(std::make_unique<SecureStore>(path));
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and nothing is reallocated meanwhile.
    std::vector<std::string> sealed(stores.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        // A failed seal becomes an empty string, which the main thread reports after the join.
        threads.emplace_back([&, i] { sealed[i] = stores[i]->seal(kRecord, kSecret).value_or(""); });
    }
    for (auto& t : threads) t.join();

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    const auto before = info.st_mtim;

    SecureStore reader(path);
    // One reader opens all six records, which it can do only if every store sealed under the key
    // that ended up in the file.
    for (const auto& s : sealed) {
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(reader.unseal(kRecord, s).value_or(""), kSecret);
    }
    // No leftover temporary files, and a later seal keeps the file.
    ASSERT_TRUE(reader.seal(kRecord, "x"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_nsec, before.tv_nsec);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SecureStore, ClearsWhatAKilledKeyWriterLeftBehind) {
    TempDir dir;
    const auto path = dir / "secure-store.key";
    const std::string copy(32, 'k');
    // A writer killed after its copy was made, one killed while writing the
    // copy, and a file of someone else's that is no leftover.
    const std::vector<std::pair<std::string, std::string>> seeded = {
        {".secure-store.key.0123456789abcdef.new", copy},
        {".tmp-0f1e2d3c4b5a6978-9abcdef0", copy},
        {".secure-store.key.backup", "kept"},
    };
    // The leftovers are planted with the key file's own mode, 0600, and the two copies have a
    // key's length of 32 bytes.
    for (const auto& [name, bytes] : seeded) {
        ASSERT_TRUE(core::write_file(dir / name, bytes));
        ::chmod((dir / name).c_str(), 0600);
    }

    SecureStore store(path);
    auto sealed = store.seal(kRecord, kSecret);
    ASSERT_TRUE(sealed) << sealed.error();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // A folder is listed in no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".secure-store.key.backup", "secure-store.key"}));
    // A fresh store reads the key from disk, which shows that the cleanup left the key in use
    // where it was.
    EXPECT_EQ(SecureStore(path).unseal(kRecord, *sealed).value_or(""), kSecret);
}

TEST(SecureStore, PrefersAnAnsweringKeyringAndReadsRecordsWhenItComesOrGoes) {
    TempDir dir;
    const auto path = dir / "secure-store.key";
    FakeKeyringState keyring;

    // No keyring at first: sealed under the key file.
    keyring.answers = false;
    // This store is gone at the end of the statement; only the key file and the sealed text carry
    // over to the stores below.
    const std::string by_file = *SecureStore(path, std::make_unique<FakeKeyring>(keyring)).seal(kRecord, kSecret);
    EXPECT_EQ(source_of(by_file), "file");

    // A keyring appears: new seals use it (a key made once and kept there),
    // and the older record still opens.
    keyring.answers = true;
    SecureStore with_keyring(path, std::make_unique<FakeKeyring>(keyring));
    const std::string by_keyring = *with_keyring.seal(kRecord, kSecret);
    EXPECT_EQ(source_of(by_keyring), "keyring");
    ASSERT_TRUE(with_keyring.seal(kRecord, "again"));
    // Two seals by this store caused a single write to the keyring, so the second one reused the
    // key.
    EXPECT_EQ(keyring.stores, 1);
    EXPECT_EQ(with_keyring.unseal(kRecord, by_file).value_or(""), kSecret);

    // The next start finds the keyring's key.
    SecureStore next(path, std::make_unique<FakeKeyring>(keyring));
    EXPECT_EQ(next.unseal(kRecord, by_keyring).value_or(""), kSecret);

    // The keyring goes: its records cannot open, the file's still can, and new
    // seals fall back to the file.
    keyring.answers = false;
    SecureStore without(path, std::make_unique<FakeKeyring>(keyring));
    // The record names the keyring as its source, and the key file, though present, cannot stand
    // in for it.
    EXPECT_FALSE(without.unseal(kRecord, by_keyring));
    EXPECT_EQ(without.unseal(kRecord, by_file).value_or(""), kSecret);
    EXPECT_EQ(source_of(*without.seal(kRecord, kSecret)), "file");
}

TEST(SecureStore, TheHostsOperationsAreForTheMainWindowOnly) {
    TempDir dir;
    HostEffects effects;
    // Setting this effect is what makes the secure-store operations available; without it they
    // answer as at the end of this test.
    effects.secure_store = std::make_shared<SecureStore>(dir / "secure-store.key");
    BuiltIns builtins({"Qorvi", "0.1", "id", "fw"}, std::move(effects));

    auto sealed = builtins.call("main", "plugin:secure-store|seal", {{"key", kRecord}, {"text", kSecret}});
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = builtins.call("main", "plugin:secure-store|unseal", {{"key", kRecord}, {"sealed", *sealed}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, kSecret);

    // The record and its name are correct, so only the window's label can cause this refusal.
    auto other = builtins.call("settings", "plugin:secure-store|unseal", {{"key", kRecord}, {"sealed", *sealed}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "secure-store:unseal not allowed on window settings");
    // The text to seal is missing, which is an error and not taken as an empty text.
    EXPECT_FALSE(builtins.call("main", "plugin:secure-store|seal", {{"key", kRecord}}));

    // Default effects carry no store. The main window holds the grant, so the call gets past the
    // permission check and is then answered as not available.
    BuiltIns without_store({"Qorvi", "0.1", "id", "fw"}, HostEffects{});
    auto none = without_store.call("main", "plugin:secure-store|seal", {{"key", kRecord}, {"text", "x"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "secure-store:seal is not available in this build");
}

}  // namespace
}  // namespace qorvi::desktop
