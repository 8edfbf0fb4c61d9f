// Staged uploads to a v1 controller: the frames, the stored file, the cancel
// after a failed chunk, the sealed chunk size and an upload beside a
// request.

#include "device_rig.hpp"

namespace qorvi::device_service {
namespace {

// The two sizes sit on either side of a chunk boundary: 400 bytes make two pieces of 200, and 401
// add a third piece of a single byte. With the opening and closing request that gives 4 and 5
// requests.
TEST(StagedV1Upload, FramesAndTheStoredFile) {
    for (std::size_t size : {400u, 401u}) {
        SCOPED_TRACE(size);
        Rig rig(one_device(kPlainV1));
        const std::string content = document(size);
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send("SAVE_FILE:show2.json:" + content);
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        const auto requests = rig.requests();
        ASSERT_EQ(requests.size(), size == 400 ? 4u : 5u);
        EXPECT_EQ(requests[0].opcode, 0x21);
        // The command names show2.json without a slash; the path that goes out, and the key the
        // file is stored under, have it in front.
        EXPECT_EQ(text_of(*requests[0].record(0x80)), R"({"path":"/show2.json","storage":"SPIFFS"})");
        // Record 0x40 carries the content size in four bytes, highest first: 0x0190 is 400 and
        // 0x0191 is 401.
        EXPECT_EQ(*requests[0].record(0x40), size == 400 ? Bytes({0, 0, 1, 0x90}) : Bytes({0, 0, 1, 0x91}));
        std::vector<std::size_t> pieces;
        // The bounds leave out the first and last request, which open and close the upload. Record
        // 0x41 is the chunk index from 0, again in four bytes, so the request at position i
        // carries i - 1.
        for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
            EXPECT_EQ(requests[i].opcode, 0x22);
            EXPECT_EQ(*requests[i].record(0x41), Bytes({0, 0, 0, static_cast<std::uint8_t>(i - 1)}));
            pieces.push_back(requests[i].record(0x42)->size());
        }
        const std::vector<std::size_t> want =
            size == 400 ? std::vector<std::size_t>{200, 200} : std::vector<std::size_t>{200, 200, 1};
        EXPECT_EQ(pieces, want);
        EXPECT_EQ(requests.back().opcode, 0x23);
        EXPECT_EQ(requests.back().records.size(), 0u);
        const auto files = rig.device().controller->files();
        ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/show2.json"}));
        EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/show2.json"})), content);
        const std::string chunks = size == 400 ? "2" : "3";
        // The log counts chunks from 1 while the frames count from 0. The frame is 212 bytes for a
        // piece of 200, so 12 bytes go to everything around the content.
        EXPECT_THAT(out, HasSubstr("SAVE_FILE chunk 1/" + chunks + " (op=0x22, 212 byte frame)"));
        EXPECT_THAT(out, HasSubstr("NO CHANNEL — sending"));
        EXPECT_EQ((*answer.ok)["lastEvent"],
                  fmt::format("v1 SAVE_FILE upload completed for AA:BB:CC:00:00:01 ({} byte(s) saved).", size));
        EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["lastResponseCommand"], "SAVE_FILE");
    }
}

TEST(StagedV1Upload, AFailedChunkSendsCancelOnce) {
    // failAtChunk counts from 0, so 2 is the chunk reported as 3/5; 1000 bytes in pieces of 200
    // make the 5. The result code 13 appears in the text by its name.
    Rig rig(one_device(kPlainV1 + R"(,"upload":{"failAtChunk":2,"result":13})"));
    CallResult answer = rig.send("SET_SHOW:" + document(1000));
    const std::string text = "v1 SET_SHOW chunk 3/5 failed with result code ChunkSequenceError";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    EXPECT_EQ(rig.device().controller->cancels(), 1u);
    // The cancel is the last request, so chunks 4 and 5 and the closing request were not sent
    // after the failure.
    EXPECT_EQ(rig.requests().back().opcode, 0x1C);
    EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
    // The chunks accepted before the failure must not leave a partial file behind.
    EXPECT_TRUE(rig.device().controller->files().empty());
}

TEST(StagedV1Upload, SealedChunksFitTheLimit) {
    Rig rig(one_device(sealed_v1()), true);
    const std::string content = document(450);
    CallResult answer = rig.send("SET_SHOW:" + content);
    ASSERT_TRUE(answer.ok) << answer;
    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/show.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/show.json"})), content);
    // Write 0 opens the upload and write 1 is the first chunk. The content is 450 bytes, more than
    // a 232-byte frame can carry, so this chunk is a full one and shows the largest size a sealed
    // frame reaches.
    EXPECT_EQ(rig.writes(sim::gatt::kCommand)[1].size(), 232u) << "a full chunk frame sealed";
}

TEST(StagedV1Upload, AnUploadAndARequestTogetherBothSucceed) {
    // The delayed replies stretch the upload, so that the second command can arrive while chunks
    // are still to be sent.
    Rig rig(
        one_device(kPlainV1 + R"(,"faults":{"write":{"characteristic":")" + kCommandUuid + R"(","replyDelayMs":30}})"));
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    const std::string content = document(1000);
    auto upload =
        rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SAVE_FILE:/a.json:" + content}});
    // Two requests are the opening one and the first chunk, out of seven for 1000 bytes: one to
    // open, five chunks and one to close. GET_SYSTEM therefore starts in the middle of the upload.
    ASSERT_TRUE(rig.clock.advance_until([&] { return rig.requests().size() >= 2; }, std::chrono::milliseconds(1)));
    auto request = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "GET_SYSTEM"}});
    CallResult a = rig.finish(upload), b = rig.finish(request);
    EXPECT_TRUE(a.ok) << a;
    EXPECT_TRUE(b.ok) << b;
    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), content);
    EXPECT_EQ(rig.requests().back().opcode, 0x09) << "the request waited for the upload's END";
}

// An upload is recognised when its content starts with a brace, where leading blanks are allowed
// and kept. Without a path SET_SHOW gets /show.json and the other names /file.json; a path of
// blanks becomes "/". Lines that already belong to a staged upload are refused even when a brace
// follows, as in BEGIN:/a:{, so they are not wrapped in a second upload. The command name is
// matched with its case.
TEST(StagedV1Upload, RecognisingAnInlineUpload) {
    const struct {
        const char* name;
        const char* text;
        std::optional<InlineUpload> upload;
    } cases[] = {
        {"SET_SHOW", R"(SET_SHOW:{"a":1})", InlineUpload{"SET_SHOW", "/show.json", R"({"a":1})"}},
        {"SAVE_FILE", R"(SAVE_FILE: {"a":1})", InlineUpload{"SAVE_FILE", "/file.json", R"( {"a":1})"}},
        {"OTA", R"(OTA:{})", InlineUpload{"OTA", "/file.json", "{}"}},
        {"SAVE_FILE", R"(SAVE_FILE:show2.json:{"a":1})", InlineUpload{"SAVE_FILE", "/show2.json", R"({"a":1})"}},
        {"SAVE_FILE", R"(SAVE_FILE:  : {x)", InlineUpload{"SAVE_FILE", "/", " {x"}},
        {"SET_SHOW", "SET_SHOW:END", std::nullopt},
        {"SET_SHOW", "SET_SHOW:CANCEL", std::nullopt},
        {"SET_SHOW", "SET_SHOW:BEGIN:/a:{", std::nullopt},
        {"SET_SHOW", "SET_SHOW:CHUNK:0:{", std::nullopt},
        {"SET_SHOW", "SET_SHOW:abc", std::nullopt},
        {"SET_SHOW", "SET_SHOW:a:b", std::nullopt},
        {"SET_SHOW", R"(set_show:{"a":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The optionals are compared whole, so a text that should be refused fails the case if it
        // yields any upload at all.
        EXPECT_EQ(parse_inline_upload(c.name, c.text), c.upload);
    }
}

}  // namespace
}  // namespace qorvi::device_service
