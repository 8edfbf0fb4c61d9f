// The MP3 upload from an open dialog: the dialog it asks, the key it forms
// from the picked file's name, and that a cancel or an unreadable pick sends
// nothing.

#include "core/files.hpp"
#include "sim/cloud/server.hpp"
#include "support/backend.hpp"
#include "support/cloud_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorvi::cloud {
namespace {

namespace fs = std::filesystem;
using qorvi::testing::Backend;
using qorvi::testing::BackendOptions;
using qorvi::testing::CallResult;
using sim::cloud::Reply;

// Runs the command against a local server and a scripted dialog. The server lives for the whole
// test, so its request list grows from call to call, while each call gets a new Backend.
class PickAndUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        qorvi::testing::clear_proxy_environment();
        server.route("POST", "/api/storage/upload-url",
                     Reply::json(200, fmt::format(R"({{"upload_url":"{}/bucket/put?sig=a%2Fb"}})", server.origin())));
        // The %2F in the query must come back exactly as the first reply gave it; an address
        // decoded on the way would miss this route.
        server.route("PUT", "/bucket/put?sig=a%2Fb", Reply{});
    }
    CallResult pick_and_upload(core::DialogChoice choice) {
        // One dialog answer is queued per Backend, so what dialogs() shows afterwards belongs to
        // this call alone.
        backend =
            std::make_unique<Backend>(BackendOptions{.origins = {{"cloud", server.origin()}}, .dialogs = {choice}});
        return backend->call("cloud_pick_and_upload_mp3", {{"accessToken", "tok-1"}});
    }
    sim::cloud::Server server;
    qorvi::testing::TempDir dir;
    // Declared last so that it is destroyed first, while the server and the directory still exist.
    std::unique_ptr<Backend> backend;
};

TEST_F(PickAndUploadTest, ThePickedFileGoesUpUnderMp3sAndItsName) {
    // The byte \xff is never valid in UTF-8. Such a name cannot go into the key, which is then
    // expected to be just "mp3s/", though the file is still uploaded.
    const fs::path odd = dir / fs::path(std::string("Schrei \xff.mp3"));
    const struct {
        fs::path pick;
        std::string key;
    } cases[] = {
        {dir / "My Song.mp3", "mp3s/My Song.mp3"},
        {dir / "ÄÖ – scream.MP3", "mp3s/ÄÖ – scream.MP3"},
        {odd, "mp3s/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(core::write_file(c.pick, "ID3"));
        // Earlier cases leave two requests each, so the third case starts at 4 and finds its own
        // at 4 and 5.
        const auto before = server.requests().size();
        // The size is the three bytes of "ID3"; last_modified is expected as 0, not as the file's
        // time.
        EXPECT_EQ(pick_and_upload(c.pick),
                  CallResult::resolved(core::Value{{"key", c.key}, {"size", 3}, {"last_modified", 0}}));
        const auto seen = server.requests();
        // Stops this test on a wrong count, because the lines below index both requests.
        ASSERT_EQ(seen.size(), before + 2);
        const auto asked_for = core::parse_json(seen[before].body);
        ASSERT_TRUE(asked_for) << seen[before].body;
        EXPECT_EQ((*asked_for)["path"], c.key);
        EXPECT_EQ((*asked_for)["content_type"], "audio/mpeg");
        EXPECT_EQ(seen[before + 1].body, "ID3");
        const core::FileDialogRequest asked{
            .kind = core::DialogKind::open, .title = "Select MP3 to upload", .filters = {{"Audio", {"mp3"}}}};
        EXPECT_EQ(backend->dialogs().shown(), std::vector{asked});
    }
}

TEST_F(PickAndUploadTest, ACancelOrAnUnreadablePickSendsNothing) {
    // A directory can be named like an MP3, so the extension alone does not make a pick readable.
    fs::create_directory(dir / "folder.mp3");
    const struct {
        const char* what;
        core::DialogChoice pick;
        std::string error;
    } cases[] = {
        {"cancelled", std::nullopt, "cancelled"},
        {"a folder", dir / "folder.mp3", "Is a directory (os error 21)"},
        {"gone", dir / "gone.mp3", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pick_and_upload(c.pick), CallResult::rejected(c.error));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PickAndUploadTest, AMissingTokenRejectsTheCallBeforeTheDialog) {
    // The dialog has an answer ready, so an empty shown() below means it was not opened.
    backend = std::make_unique<Backend>(BackendOptions{.dialogs = {dir / "x.mp3"}});
    EXPECT_EQ(backend->call("cloud_pick_and_upload_mp3", {}),
              CallResult::rejected("invalid args `accessToken` for command `cloud_pick_and_upload_mp3`: command "
                                   "cloud_pick_and_upload_mp3 missing required key accessToken"));
    EXPECT_TRUE(backend->dialogs().shown().empty());
}

}  // namespace
}  // namespace qorvi::cloud
