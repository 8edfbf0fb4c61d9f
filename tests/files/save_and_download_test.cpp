// Saving to disk through a save dialog: a text the page hands over, and the
// two downloads, fetched from the stand-in object store before the dialog.

#include "core/files.hpp"
#include "sim/cloud/server.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace qorvi::testing {
namespace {

namespace fs = std::filesystem;
using core::DialogKind;
using core::FileDialogRequest;
using core::Value;
using sim::cloud::Reply;

// Builds the request a save dialog is expected to be shown with: one filter, holding one
// extension, and the suggested file name. Tests compare it with what the back end really asked
// for.
FileDialogRequest save_dialog(std::string name, std::string filter, std::string extension) {
    return {.kind = DialogKind::save,
            .filters = {{std::move(filter), {std::move(extension)}}},
            .file_name = std::move(name)};
}

TEST(SaveFileToDisk, WritesTheTextWhereTheUserChose) {
    TempDir dir;
    // Longer than the "short" that replaces it, so a write that failed to cut the old contents
    // would leave some of the x's behind.
    ASSERT_TRUE(core::write_file(dir / "old.json", std::string(100, 'x')));
    // A regular file, used below as if it were a folder, which makes the system refuse the path.
    ASSERT_TRUE(core::write_file(dir / "plain", "a file"));
    const struct {
        const char* name;
        std::string contents;
        // The user's answer to the dialog; empty means cancelled.
        core::DialogChoice choice;
        CallResult want;
        // The contents to read back, or nothing when no file is expected. An empty string is still
        // a value, so the empty text has to produce a readable, empty file.
        std::optional<std::string> written;
    } cases[] = {
        {"a new file", R"({"a":1})", dir / "new.json", CallResult::resolved((dir / "new.json").string()), R"({"a":1})"},
        {"an empty text", "", dir / "empty.json", CallResult::resolved((dir / "empty.json").string()), ""},
        {"an existing file", "short", dir / "old.json", CallResult::resolved((dir / "old.json").string()), "short"},
        {"cancelled", "{}", std::nullopt, CallResult::resolved(nullptr), std::nullopt},
        {"under a regular file", "{}", dir / "plain" / "x.json",
         CallResult::rejected("Failed to write file: Not a directory (os error 20)"), std::nullopt},
        {"a folder", "{}", dir.path(), CallResult::rejected("Failed to write file: Is a directory (os error 21)"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own back end, with a single dialog answer prepared.
        Backend backend(BackendOptions{.dialogs = {c.choice}});
        // Cancelling resolves with null and is not an error; only a failed write rejects.
        EXPECT_EQ(backend.call("save_file_to_disk", Value{{"defaultName", "config.json"}, {"contents", c.contents}}),
                  c.want);
        // The dialog appears exactly once in every case, with the same suggestion whatever the
        // outcome.
        EXPECT_EQ(backend.dialogs().shown(), std::vector{save_dialog("config.json", "JSON", "json")});
        // Also protects the reading of `choice`, which is empty in the cancelled row.
        if (c.written) {
            EXPECT_EQ(core::read_file(*c.choice), *c.written);
        }
    }
    // The refused path under `plain` must not end up as a file next to it.
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

/// The two download commands, which differ in their filter and answers.
struct Download {
    const char* command;
    FileDialogRequest dialog;
    // The two commands report a cancel differently, one with false and the other with null.
    Value cancelled;
    /// The answer when saved to `path`.
    Value (*saved)(const fs::path& path);
    /// A failed write's text around the system's.
    const char* write_failure;
};

// GoogleTest finds this by argument lookup and uses it when it prints a parameter, so failures
// show the command and not the bytes of the struct.
void PrintTo(const Download& d, std::ostream* os) { *os << d.command; }

// The audio command answers true and passes the system's text on bare. The firmware command
// answers with the path and puts its own words in front. The lambdas capture nothing, which is
// what lets them be stored as function pointers.
const Download kDownloads[] = {
    {"cloud_download_file_to_disk", save_dialog("scream.mp3", "Audio", "mp3"), Value(false),
     [](const fs::path&) { return Value(true); }, "{}"},
    {"cloud_download_firmware_to_disk", save_dialog("scream.mp3", "Firmware image", "bin"), Value(nullptr),
     [](const fs::path& p) { return Value(p.string()); }, "Failed to write firmware file: {}"},
};

class DownloadTest : public ::testing::TestWithParam<Download> {
protected:
    // Runs before every test, so that a proxy set in the environment cannot come between the back
    // end and the local store.
    void SetUp() override { clear_proxy_environment(); }
    // Both commands are given the same default name, which is why the firmware dialog is also
    // expected to suggest scream.mp3.
    CallResult download(Backend& backend, const std::string& url) {
        return backend.call(GetParam().command, Value{{"downloadUrl", url}, {"defaultName", "scream.mp3"}});
    }
    // Each test gets a new store and a new folder, so request counts and file listings start from
    // nothing.
    sim::cloud::Server store;
    TempDir dir;
};

TEST_P(DownloadTest, FetchesTheAddressAsGivenWithoutCredentialsThenSaves) {
    // The escapes test that the address is sent on untouched: decoding %2F would change the path,
    // and encoding %20 again would give %2520. The query has to survive in the same way.
    const std::string target = "/mp3s%2Fscream%20a.mp3?X-Amz-Signature=ab%2Fcd&X-Amz-Expires=300";
    // The length 5 is given because the body contains a zero byte, where a string built from the
    // plain literal would end after "ID3".
    store.route("GET", target,
                Reply{.headers = {{"Content-Type", "audio/mpeg"}}, .body = std::string("ID3\x00\x01", 5)});
    ASSERT_TRUE(core::write_file(dir / "scream.mp3", std::string(64, 'o')));  // replaced
    Backend backend(BackendOptions{.dialogs = {dir / "scream.mp3"}});

    // The old file held 64 bytes and the new one 5, so reading back exactly those 5 also shows
    // that the rest was cut off.
    EXPECT_EQ(download(backend, store.origin() + target), CallResult::resolved(GetParam().saved(dir / "scream.mp3")));
    EXPECT_EQ(core::read_file(dir / "scream.mp3"), std::string("ID3\x00\x01", 5));
    auto seen = store.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Compares the raw request line, before any decoding could hide a changed escape.
    EXPECT_EQ(seen[0].request_line, "GET " + target + " HTTP/1.1");
    EXPECT_EQ(seen[0].count("Authorization"), 0u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(backend.dialogs().shown(), std::vector{GetParam().dialog});
}

TEST_P(DownloadTest, ACancelAfterTheFetchWritesNothing) {
    store.route("GET", "/fw.bin", Reply{.body = "image"});
    // An empty answer stands for the user closing the dialog.
    Backend backend(BackendOptions{.dialogs = {std::nullopt}});
    EXPECT_EQ(download(backend, store.origin() + "/fw.bin"), CallResult::resolved(GetParam().cancelled));
    // The fetch comes first, so the store sees a request even though nothing is saved.
    EXPECT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(backend.dialogs().shown().size(), 1u);
    // Covers temporary or partial files as well, since the folder must be empty.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_P(DownloadTest, AFailedFetchShowsNoDialog) {
    // The store sends its own reason, "Missing Here", while the expected error says "Not Found".
    // The wording therefore follows the status code and not the server's phrase.
    store.route("GET", "/gone", Reply{.status = 404, .reason = "Missing Here", .body = "no"});
    store.route("GET", "/denied", Reply{.status = 403, .reason = "Nope"});
    // The answer starts normally and its body ends too soon. The part that did arrive must not be
    // offered for saving.
    store.route("GET", "/broken", Reply{.body = "part of it", .fault = Reply::Fault::short_body});
    store.route("GET", "/silent", Reply{.fault = Reply::Fault::no_answer});
    // The last three addresses fail before any request is made: two have a scheme other than HTTP
    // and one is no address at all.
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {store.origin() + "/gone", "Download failed (HTTP 404 Not Found)"},
        {store.origin() + "/denied", "Download failed (HTTP 403 Forbidden)"},
        {store.origin() + "/broken", "error decoding response body"},
        {store.origin() + "/silent", fmt::format("error sending request for url ({}/silent)", store.origin())},
        {"ftp://127.0.0.1/fw.bin", "builder error"},
        {"file:///etc/passwd", "builder error"},
        {"not a url", "builder error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // An answer is prepared although no dialog should appear; if one did, the file would be
        // written and the checks below would notice.
        Backend backend(BackendOptions{.dialogs = {dir / "never.bin"}});
        EXPECT_EQ(download(backend, c.url), CallResult::rejected(c.error));
        EXPECT_TRUE(backend.dialogs().shown().empty());
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_P(DownloadTest, AWriteFailureEndsWithTheSystemText) {
    store.route("GET", "/fw.bin", Reply{.body = "image"});
    ASSERT_TRUE(core::write_file(dir / "plain", "a file"));
    // The fetch succeeds and the chosen path lies under a regular file, so the failure comes from
    // the write alone.
    Backend backend(BackendOptions{.dialogs = {dir / "plain" / "fw.bin"}});
    // The pattern comes from the test parameter and is not known at compile time, so it needs
    // `fmt::runtime`. For firmware it gives "Failed to write firmware file: Not a directory (os
    // error 20)", and for audio just the system's part.
    EXPECT_EQ(
        download(backend, store.origin() + "/fw.bin"),
        CallResult::rejected(fmt::format(fmt::runtime(GetParam().write_failure), "Not a directory (os error 20)")));
}

// Names each instance after its command instead of its index. The names must be unique and made of
// letters, digits and underscores, which both commands are.
INSTANTIATE_TEST_SUITE_P(BothDownloads, DownloadTest, ::testing::ValuesIn(kDownloads),
                         [](const auto& info) { return std::string(info.param.command); });

}  // namespace
}  // namespace qorvi::testing
