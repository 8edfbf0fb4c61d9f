// Staged text uploads to a legacy device: when a save is one line and when
// an upload, the line budgets, the split of the content, the cancel after a
// failed chunk and the time-outs of a silent or hanging line.

#include "device_rig.hpp"

namespace qorvi::device_service {
namespace {

// Answers 0 when no line has the prefix, so a comparison with a line budget fails instead of
// passing on an empty set.
std::size_t longest(const std::vector<std::string>& lines, std::string_view prefix) {
    std::size_t most = 0;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) most = std::max(most, l.size());
    return most;
}

// The limit counts the whole command text, not just the content: 512 bytes still go out as one
// line, and 513 start a staged upload.
TEST(StagedTextUpload, SaveFileOfFiveHundredTwelveBytesIsOneLineAndOfMoreAnUpload) {
    // "SAVE_FILE:/a.json:" is 18 bytes.
    const std::string at512 = "SAVE_FILE:/a.json:" + document(512 - 18);
    // The content is 513 - 18 = 495 bytes, the figure that returns in the BEGIN line, the status
    // text and the reply payload.
    const std::string at513 = "SAVE_FILE:/a.json:" + document(513 - 18);
    {
        Rig rig(one_device(kLegacy));
        ASSERT_TRUE(rig.send(at512).ok);
        EXPECT_EQ(lines(rig), (std::vector<std::string>{at512}));
    }
    {
        Rig rig(one_device(kLegacy));
        // The capture has to stand before the command is sent, since the routing line is logged
        // during the call.
        qorvi::testing::LogCapture captured;
        CallResult answer = rig.send(at513);
        const std::string out = captured.take_out();
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_THAT(out,
                    HasSubstr("[ble-send] routing SAVE_FILE (513 bytes) through SET_SHOW staged upload for /a.json\n"));
        const auto sent = lines(rig);
        // BEGIN, one CHUNK and END. The 495 bytes just fit one chunk, because the 17-byte prefix
        // "SET_SHOW:CHUNK:0:" brings the line to exactly 512.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent.front(), "SET_SHOW:BEGIN:/a.json:495");
        EXPECT_EQ(sent.back(), "SET_SHOW:END");
        const auto files = rig.device().controller->files();
        // This has to be an ASSERT: files.at() below throws when the key is missing.
        ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
        EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), document(495));
        EXPECT_EQ((*answer.ok)["lastEvent"], "SET_SHOW upload completed for AA:BB:CC:00:00:01 (495 byte(s) saved).");
        EXPECT_EQ((*answer.ok)["discoveredDevices"][0]["lastResponsePayload"], R"({"status":"saved","bytes":495})");
    }
}

TEST(StagedTextUpload, TwoUploadsAtOnceToOneDeviceRunOneAfterTheOther) {
    Rig rig(one_device(kLegacy));
    ASSERT_TRUE(rig.call("connect_ble_device", Value{{"deviceId", kId}}).ok);
    // The text b is 6 + 592 + 2 = 600 bytes, as long as a but with other content, so bytes landing
    // in the wrong file would show.
    const std::string a = document(600), b = "{\"b\":\"" + std::string(592, 'y') + "\"}";
    auto first = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:/a.json:" + a}});
    auto second = rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:/b.json:" + b}});
    CallResult one = rig.finish(first), two = rig.finish(second);
    ASSERT_TRUE(one.ok) << one;
    ASSERT_TRUE(two.ok) << two;

    const auto files = rig.device().controller->files();
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/a.json"}));
    ASSERT_TRUE(files.contains(sim::FileKey{"spiffs", "/b.json"}));
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/a.json"})), a);
    EXPECT_EQ(text_of(files.at(sim::FileKey{"spiffs", "/b.json"})), b);
    // Each upload's lines run from its BEGIN to its END with none of the other's between.
    const auto sent = lines(rig);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[3], "SET_SHOW:END");
    EXPECT_TRUE(sent[4].starts_with("SET_SHOW:BEGIN:")) << sent[4];
}

TEST(StagedTextUpload, LineBudgetsByWriteModeAndCharacterBoundaries) {
    // The pairs are the GATT property bits for write without response (0x04) and write with
    // response (0x08), with the longest line allowed in each mode.
    for (const auto& [properties, budget] : {std::pair{0x04, 509u}, std::pair{0x08, 512u}}) {
        SCOPED_TRACE(budget);
        Rig rig(one_device(kLegacy +
                           fmt::format(R"(,"commandProperties":{},"upload":{{"order":"dataThenOk"}})", properties)));
        // The content is 6 + 1500 + 2 + 200 + 2 = 1710 bytes. With 492 or 495 bytes of room in a
        // line that makes three full pieces and a rest, so the longest line really reaches the
        // budget.
        const std::string content = "{\"s\":\"" + std::string(1500, 'x') + "\xc3\xa9" + std::string(200, 'y') + "\"}";
        CallResult answer = rig.send("SET_SHOW:" + content);
        ASSERT_TRUE(answer.ok) << answer;
        const auto sent = lines(rig);
        EXPECT_EQ(longest(sent, "SET_SHOW:CHUNK:"), budget);
        std::string joined;
        for (const auto& l : sent) {
            if (!l.starts_with("SET_SHOW:CHUNK:")) continue;
            // "SET_SHOW:CHUNK:" is 15 bytes, so the search starts at the index digits and stops at
            // the colon behind them. Colons inside the content come later and do not matter.
            const std::string piece = l.substr(l.find(':', 15) + 1);
            // UTF-8 continuation bytes have the bit form 10xxxxxx; a piece starting with one would
            // have cut a character in two.
            EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << "a piece starts on a character";
            joined += piece;
        }
        EXPECT_EQ(joined, content);
        // Whole pieces plus one for the rest: with budget 509, (1710 + 492) / 492 gives 4. The 17
        // is the prefix length for an index of one digit.
        EXPECT_EQ(rig.device().controller->upload_line_counts().at("CHUNK"),
                  (content.size() + budget - 17) / (budget - 17));
    }
}

TEST(StagedTextUpload, SplittingTheContent) {
    // The prefix "SET_SHOW:CHUNK:0:" is 17 bytes: 495 bytes of room with response.
    const std::string straddle = std::string(494, 'a') + "\xc3\xa9" + "b";
    // The flag false selects the 512-byte line, true the 509-byte one. After 494 letters one byte
    // of room is left, too little for the two-byte character, so it moves whole to chunk 1.
    auto lines_of = split_set_show_chunks({"SET_SHOW", "/show.json", straddle}, false);
    ASSERT_TRUE(lines_of);
    // The literal is broken before "b" because b is a hex digit and would otherwise be read as
    // part of the \xa9 escape.
    EXPECT_EQ(*lines_of, (std::vector<std::string>{"SET_SHOW:CHUNK:0:" + std::string(494, 'a'),
                                                   "SET_SHOW:CHUNK:1:\xc3\xa9"
                                                   "b"}));
    auto too_wide = split_set_show_chunks({"SET_SHOW", "/s", std::string(492, 'a') + "\xf0\x9f\x98\x80"}, true);
    ASSERT_TRUE(too_wide);  // 492 bytes fill the 509-byte line; the character moves on
    EXPECT_EQ(too_wide->size(), 2u);
    // 504 letters and the 9 bytes of ":CHUNK:0:" make 513, one more than a line with response may
    // hold.
    const std::string long_name(504, 'N');
    EXPECT_EQ(split_set_show_chunks({long_name, "/s", "x"}, false),
              core::Outcome<std::vector<std::string>>(core::fail(long_name + " chunk prefix for index 0 exceeds the "
                                                                             "with-response BLE payload budget.")));
    // Here 500 + 9 = 509 fills the line exactly. The prefix fits but leaves no byte for content,
    // which has its own error text.
    EXPECT_EQ(split_set_show_chunks({std::string(500, 'N'), "/s", "x"}, true),
              core::Outcome<std::vector<std::string>>(core::fail("SET_SHOW chunk budget is zero bytes.")));
    // 497 + 9 = 506 leaves 3 bytes, and the 4-byte character can neither fit nor be cut. Failing
    // here keeps the split from producing empty pieces for ever.
    EXPECT_EQ(
        split_set_show_chunks({std::string(497, 'N'), "/s", "\xf0\x9f\x98\x80"}, true),
        core::Outcome<std::vector<std::string>>(core::fail("Unable to split SET_SHOW payload on a UTF-8 boundary.")));
    EXPECT_EQ(text_upload_begin_line({"SET_SHOW", "/a b.json", "12345"}), "SET_SHOW:BEGIN:/a b.json:5");
}

TEST(StagedTextUpload, AnErrorAtChunkThreeCancelsOnce) {
    // Lines count from BEGIN: the third chunk is line 4.
    Rig rig(one_device(kLegacy + R"(,"upload":{"errorAtLine":4})"));
    // 2000 bytes need five chunks, so two are still unsent when the third is refused. The error
    // text calls it chunk 2 because chunk indexes start at 0.
    CallResult answer = rig.send("SET_SHOW:" + document(2000));
    const std::string text = "Qorvi Lab reported an error while handling SET_SHOW chunk 2: line 4 rejected";
    EXPECT_EQ(answer, CallResult::rejected(text));
    EXPECT_EQ(rig.last_event(), text);
    EXPECT_EQ(rig.device().controller->upload_line_counts().at("CANCEL"), 1u);
    // CANCEL being the last line shows that neither the remaining chunks nor an END followed the
    // error.
    EXPECT_EQ(lines(rig).back(), "SET_SHOW:CANCEL");
    EXPECT_EQ(rig.entry()["pendingCommand"], nullptr);
}

TEST(StagedTextUpload, ASilentLineTimesOutAndAFailedCancelAddsACleanupNote) {
    const std::string fault =
        R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321","skip":3,"error":"link lost"}})";
    Rig rig(one_device(kLegacy + R"(,"upload":{"silentAtLine":3})" + fault));
    auto pending =
        rig.start("send_ble_command", Value{{"deviceId", kId}, {"commandText", "SET_SHOW:" + document(2000)}});
    // Steps of 1 ms catch the moment the third line arrives closely, so silent_at is a fair start
    // for the time limits below. The long wait that follows uses coarser steps.
    ASSERT_TRUE(rig.clock.advance_until([&] { return lines(rig).size() >= 3; }, std::chrono::milliseconds(1)));
    const auto silent_at = core::Clock::now();
    CallResult answer = rig.finish(pending, std::chrono::milliseconds(25));
    // The time-out stays the main reason and the failed cancel is added behind it, so the first
    // cause is not lost. The 15 bytes are the length of "SET_SHOW:CANCEL".
    EXPECT_EQ(answer, CallResult::rejected(
                          "Timed out waiting for SET_SHOW chunk 1 acknowledgement from AA:BB:CC:00:00:01 after 10 "
                          "second(s). Cleanup note: Unable to send SET_SHOW cancel command (15 byte(s), "
                          "with-response write): link lost"));
    EXPECT_GE(core::Clock::now() - silent_at, std::chrono::seconds(10));
    EXPECT_LT(core::Clock::now() - silent_at, std::chrono::seconds(14)) << "one line's limit, not the upload's";
}

TEST(StagedTextUpload, AHangingLineFailsAfterFiveSeconds) {
    // Skipping one write lets BEGIN pass and makes chunk 0 hang. With "times":1 the fault is used
    // up by then, so the CANCEL still reaches the device.
    const std::string fault =
        R"(,"faults":{"write":{"characteristic":"87654321-4321-4321-4321-cba987654321","skip":1,"times":1,"hang":true}})";
    Rig rig(one_device(kLegacy + fault));
    CallResult answer = rig.send("SET_SHOW:" + document(600), std::chrono::milliseconds(50));
    // A write that the stack has not accepted has its own limit of 5 seconds, apart from the 10
    // seconds allowed for the device's acknowledgement. The first chunk of 600 bytes is a full
    // 512-byte line.
    EXPECT_EQ(answer, CallResult::rejected("SET_SHOW chunk 0 write timed out after 5 second(s) before the BLE stack "
                                           "accepted it (512 byte(s), with-response write)."));
    EXPECT_EQ(lines(rig).back(), "SET_SHOW:CANCEL");
}

}  // namespace
}  // namespace qorvi::device_service
