// The controller's files through the device commands, read the ways the
// interface reads them: v1 reads, saved and deleted files, unanswered
// commands and MessagePack answers from a legacy device.

#include "device_rig.hpp"

#include "platform/crypto/crypto.hpp"

namespace qorvi::device_service {
namespace {

/// A show with what MessagePack writes in its several forms: long texts,
/// negative and large numbers, fractions, nesting, a null.
const std::string kShow = core::compact(Value{
    {"isEnabled", true},
    {"shows",
     Value::array({Value{{"name", std::string(40, 's')},
                         {"notes", std::string(300, 'n')},
                         {"outputs", Value::array({Value{{"id", 1}, {"events", Value::array({0, 250, 70000, -5})}}})},
                         {"gain", -0.25},
                         {"big", 5000000000},
                         {"ambient", nullptr}}})}});
// Written without spaces because the v1 answer is compared with this text byte for byte.
const std::string kController = R"({"peripherals":{"outputs":[{"id":1},{"id":2}],"inputs":[{"id":1}]}})";
const std::string kTrigger1 = R"({"triggers":[{"id":0,"outputs":[]}]})";
// These 26 characters are the size expected in the /trigger listing below, so a change here has to
// be made there too.
const std::string kLibrary = R"({"shows":[{"name":"lib"}]})";

// The layout is a piece of JSON members, not just a name, so a caller can append more to it, as
// the timeout test does with its unanswered list.
std::string device_with_files(std::string_view layout) {
    // The storage prefix is given in both letter cases on purpose: spiffs: and SPIFFS: files must
    // end up in the same root listing.
    const Value files{{"spiffs:/show.json", kShow},
                      {"spiffs:/controller.json", kController},
                      {"SPIFFS:/trigger1.json", kTrigger1},
                      {"spiffs:/trigger/lib.json", kLibrary},
                      {"sd:/media/a.mp3", "ID3"}};
    // Both pairs of braces are placeholders. The file contents go in as arguments, so their own
    // braces are not read as format fields.
    return one_device(fmt::format(R"({},"files":{})", layout, core::compact(files)));
}

// Hashes the text's exact bytes, so a single changed space gives another sum.
std::string md5_of(std::string_view text) {
    return core::hex(crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).value());
}

TEST(DeviceFiles, V1ReadsAnswerFromTheControllersFiles) {
    Rig rig(device_with_files(kPlainV1));
    // The keys are file names without slash and extension. The library file under /trigger has no
    // entry, although it is on the same storage.
    const std::string md5s = core::compact(
        Value{{"controller", md5_of(kController)}, {"show", md5_of(kShow)}, {"trigger1", md5_of(kTrigger1)}});
    // The /trigger directory is not stored as such; it follows from the path of lib.json and is
    // listed with size 0. Sizes are byte counts of the stored texts.
    const std::string root = core::compact(Value{
        {"storage", "SPIFFS"},
        {"path", "/"},
        {"files", Value::array({Value{{"name", "/controller.json"}, {"size", kController.size()}, {"type", "file"}},
                                Value{{"name", "/show.json"}, {"size", kShow.size()}, {"type", "file"}},
                                Value{{"name", "/trigger"}, {"size", 0}, {"type", "directory"}},
                                Value{{"name", "/trigger1.json"}, {"size", kTrigger1.size()}, {"type", "file"}}})}});
    // The command is the part of the text before the first colon. A trailing slash in the
    // requested path is dropped in the answer, so /media/ comes back as /media. Over v1 the
    // msgpack option still yields the file's JSON text.
    const struct {
        std::string text;
        std::string command;
        std::string payload;
    } cases[] = {
        {"GET_MD5S", "GET_MD5S", md5s},
        {"GET_SHOW:msgpack", "GET_SHOW", kShow},
        {"GET_TRIGGER:msgpack:/trigger1.json", "GET_TRIGGER", kTrigger1},
        {"GET_CONTROLLER", "GET_CONTROLLER", kController},
        {R"(LIST_FILES:{"storage":"SPIFFS","path":"/"})", "LIST_FILES", root},
        {R"(LIST_FILES:{"storage":"SPIFFS","path":"/trigger"})", "LIST_FILES",
         R"({"storage":"SPIFFS","path":"/trigger","files":[{"name":"/trigger/lib.json","size":26,"type":"file"}]})"},
        {R"(LIST_FILES:{"storage":"SD","path":"/media/"})", "LIST_FILES",
         R"({"storage":"SD","path":"/media","files":[{"name":"/media/a.mp3","size":3,"type":"file"}]})"},
        {R"(READ_FILE:{"path":"/trigger/lib.json"})", "READ_FILE",
         core::compact(Value{{"path", "/trigger/lib.json"}, {"content", kLibrary}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CallResult answer = rig.send(c.text);
        ASSERT_TRUE(answer.ok) << answer;
        // The fleet has one device, so the first entry is the one that was asked.
        const Value entry = (*answer.ok)["discoveredDevices"][0];
        EXPECT_EQ(entry["lastResponseCommand"], c.command);
        EXPECT_EQ(entry["lastResponsePayload"], c.payload);
    }
}

TEST(DeviceFiles, SavedFilesAreReadBackAndDeletedOnesRefused) {
    Rig rig(device_with_files(kPlainV1));
    // The 300 spaces make the upload far longer than the file it replaces, and they count in the
    // checksum, so a shortened or reformatted upload would be noticed.
    const std::string edited = R"({"triggers":[{"id":0,"outputs":[{"id":1}]}],)" + std::string(300, ' ') + "}";
    ASSERT_TRUE(rig.send("SAVE_FILE:/trigger1.json:" + edited).ok);
    // The content has colons of its own; only the one after the path separates path from content.
    ASSERT_TRUE(rig.send("SAVE_FILE:/trigger/new.json:" + kLibrary).ok);
    CallResult md5s = rig.send("GET_MD5S");
    ASSERT_TRUE(md5s.ok) << md5s;
    // The payload is JSON text held in a JSON string, so it has to be parsed a second time before
    // its members can be read.
    const auto sums = core::parse_json((*md5s.ok)["discoveredDevices"][0]["lastResponsePayload"].get<std::string>());
    ASSERT_TRUE(sums);
    EXPECT_EQ((*sums)["trigger1"], md5_of(edited)) << "the staged upload replaced the file the device reads";
    EXPECT_FALSE(sums->contains("trigger/new")) << "library files are no show files";
    CallResult read = rig.send(R"(READ_FILE:{"path":"/trigger/new.json"})");
    ASSERT_TRUE(read.ok) << read;
    EXPECT_EQ((*read.ok)["discoveredDevices"][0]["lastResponsePayload"],
              core::compact(Value{{"path", "/trigger/new.json"}, {"content", kLibrary}}));

    // Deleting comes after the read above, which proves that the file was there. The loop then
    // expects a second delete to fail like a read, and the same for a trigger that was never
    // stored.
    ASSERT_TRUE(rig.send(R"(DELETE_FILE:{"path":"/trigger/new.json"})").ok);
    for (std::string_view text : {R"(READ_FILE:{"path":"/trigger/new.json"})",
                                  R"(DELETE_FILE:{"path":"/trigger/new.json"})", "GET_TRIGGER:/trigger9.json"}) {
        SCOPED_TRACE(text);
        CallResult gone = rig.send(text);
        ASSERT_TRUE(gone.err) << gone;
        EXPECT_THAT(*gone.err, HasSubstr("InvalidArgs"));
    }
}

TEST(DeviceFiles, CommandsLeftUnansweredTimeOut) {
    Rig v1(device_with_files(kPlainV1 + R"(,"unanswered":["GET_MD5S"])"));
    // The clock moves in steps of 100 ms instead of the usual 5, which reaches the timeout in
    // fewer turns.
    EXPECT_EQ(v1.send("GET_MD5S", std::chrono::milliseconds(100)),
              CallResult::rejected("v1 GET_MD5S timed out waiting for device response"));
    EXPECT_TRUE(v1.send("GET_SHOW").ok) << "the others are answered";

    Rig legacy(device_with_files(kLegacy + R"(,"unanswered":["GET_SHOW"])"));
    // A legacy send succeeds once the line is written, without waiting for the answer, so a
    // missing answer shows only in the device entry.
    ASSERT_TRUE(legacy.send_now("GET_SHOW:msgpack").ok);
    // Answers are due 20 ms after the write, so two seconds leave no doubt that none is coming.
    legacy.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(legacy.entry()["pendingCommand"], "GET_SHOW");
    EXPECT_EQ(lines(legacy), (std::vector<std::string>{"GET_SHOW:msgpack"}));
}

TEST(DeviceFiles, ALegacyDeviceAnswersInMessagePackWhenAsked) {
    Rig rig(device_with_files(kLegacy));
    const struct {
        std::string text;
        std::string file;
    } cases[] = {{"GET_SHOW:msgpack", kShow}, {"GET_TRIGGER:msgpack:/trigger1.json", kTrigger1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CallResult sent = rig.send_now(c.text);
        ASSERT_TRUE(sent.ok) << sent;
        // The answer arrives only as the clock moves; a cleared pendingCommand marks it as
        // complete, so the entry is read after that.
        ASSERT_TRUE(rig.clock.advance_until([&] { return rig.entry()["pendingCommand"].is_null(); },
                                            std::chrono::milliseconds(5)));
        EXPECT_EQ(rig.entry()["protocolFormat"], "msgpack");
        // The payload is rebuilt from MessagePack, so it is compared with the file parsed and
        // written again with sorted keys, not with the file's own text.
        EXPECT_EQ(rig.entry()["lastResponsePayload"], core::compact_sorted(core::parse_json(c.file).value()));
    }
}

}  // namespace
}  // namespace qorvi::device_service
