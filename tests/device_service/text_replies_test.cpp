// The legacy text replies and binary payloads: the status and data handlers
// over a state value, and MessagePack bytes (written out by hand from the
// format's tables) to the JSON text the interface reads.

#include "device_service/text_replies.hpp"
#include "device_service/payload.hpp"

#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qorvi::device_service {
namespace {

using qorvi::testing::hex::bytes;

// ---- MessagePack ----

TEST(MsgpackPayload, BytesToJsonText) {
    // Each row feeds the bytes written in `hex` to the decoder and compares the answer with
    // `json`. In the first row 82 opens a map of two pairs, 01 → "a" and fe → "b", where fe is the
    // integer -2. Keys become text before they are sorted, and '-' (0x2d) comes before '1' (0x31),
    // so "-2" leads.
    const struct {
        const char* name;
        // The two depth rows leave this empty, because up to 1025 nested markers would be
        // unreadable here. The loop builds their bytes instead.
        std::string hex;
        std::string json;  // or the error text
        // Defaults to true, so a row that expects an error has to state false. Its `json` then
        // holds the exact error text.
        bool ok = true;
    } cases[] = {
        {"integer keys sort as text", "82 01 a1 61 fe a1 62", R"({"-2":"b","1":"a"})"},
        {"the last repeated key wins", "82 a1 6b 01 a1 6b 02", R"({"k":2})"},
        {"keys in byte order", "82 a1 62 01 a1 61 02", R"({"a":2,"b":1})"},
        {"float64 1.5", "cb 3f f8 00 00 00 00 00 00", "1.5"},
        {"float32 1.5 widened", "ca 3f c0 00 00", "1.5"},
        {"float 2 keeps its point", "cb 40 00 00 00 00 00 00 00", "2.0"},
        {"NaN", "cb 7f f8 00 00 00 00 00 00", "null"},
        {"infinity as float32", "ca 7f 80 00 00", "null"},
        {"binary as padded Base64", "c4 04 01 02 03 04", R"("AQIDBA==")"},
        {"extension -1 with four bytes", "d6 ff 00 00 00 01", R"({"__ext":-1})"},
        {"invalid UTF-8 value", "a2 c3 28", R"("")"},
        {"invalid UTF-8 keys collide on the empty key", "82 a1 ff 01 a1 fe 02", R"({"":2})"},
        {"nil, true and an array as keys", "83 c0 01 c3 02 92 01 a1 78 03", R"({"[1, \"x\"]":3,"nil":1,"true":2})"},
        {"binary and map keys", "82 c4 02 01 02 01 81 01 02 02", R"({"[1, 2]":1,"{1: 2}":2})"},
        {"the empty string", "a0", R"("")"},
        {"the empty string as a key", "81 a0 01", R"({"":1})"},
        {"the empty string as a value", "81 a1 6b a0", R"({"k":""})"},
        {"the empty str8 inside an array", "92 d9 00 a0", R"(["",""])"},
        {"string escapes", "a3 22 0a 5c", R"("\"\n\\")"},
        {"integer edges", "93 d0 80 cf ff ff ff ff ff ff ff ff d3 80 00 00 00 00 00 00 00",
         "[-128,18446744073709551615,-9223372036854775808]"},
        {"trailing bytes are ignored", "01 ff c1", "1"},
        {"empty buffer", "", "unexpected end of MessagePack data", false},
        {"truncated array", "92 01", "unexpected end of MessagePack data", false},
        {"truncated string", "a5 61 62", "unexpected end of MessagePack data", false},
        {"a huge count with no bytes behind it", "dd ff ff ff ff", "unexpected end of MessagePack data", false},
        {"arrays that each claim what is left", "93 dc ff ff dc ff ff dc ff ff", "unexpected end of MessagePack data",
         false},
        {"reserved marker", "c1", "reserved MessagePack marker 0xc1", false},
        {"1024 levels", "", "", true},  // the bytes are made below
        {"1025 levels", "", "depth limit exceeded", false},
    };
    // The rows share no state: the decoder takes a buffer and returns a result. The trace carries
    // the row's name into the output of a failed check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Bytes input = bytes(c.hex);
        std::string want = c.json;
        // The names are plain `const char*`, so a bare `==` would compare pointers. Wrapping them
        // in a string_view compares the characters. Renaming either depth row means changing it
        // here too, or the row falls back to its empty `hex`.
        if (std::string_view(c.name) == "1024 levels" || std::string_view(c.name) == "1025 levels") {
            const std::size_t levels = std::string_view(c.name) == "1024 levels" ? 1024 : 1025;
            // 0x91 is an array of one element, so every copy opens one more level inside the one
            // before it.
            input.assign(levels, 0x91);
            // 0xc0 is nil, the innermost element. Without it the last array would lack its
            // element, and the accepted depth would end in the end-of-data error instead of a
            // value.
            input.push_back(0xc0);
            // Only the 1024 row is accepted, and its text is 1024 opening brackets, null and 1024
            // closing ones. The 1025 row keeps the error text from the table.
            if (c.ok) want = std::string(levels, '[') + "null" + std::string(levels, ']');
        }
        auto got = decode_msgpack_payload(input);
        if (c.ok) {
            // This has to stop the test on a failure, since the next line reads the value out of
            // the result.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, want);
        } else {
            // Comparing the whole outcome checks two things at once: that decoding failed, and
            // that its text is exactly the expected one. A truncated array such as 92 01, which
            // promises two elements and holds one, must not yield a partial value.
            EXPECT_EQ(got, core::Outcome<std::string>(core::fail(want)));
        }
    }
}

// ---- the handlers ----

constexpr std::string_view kId = "AA:BB:CC:00:00:01";

// One incoming notification. For 's' and 'd' the text is passed to the handler as written, spaces
// and newlines included, since trimming is part of what the rows check. For 'b' it is hex.
struct Step {
    char kind;  // 's' status, 'd' data, 'b' binary bytes (hex) buffered by the dispatcher
    std::string text;
};

// What the device entry and the state must hold once the last step has run. Results between steps
// are not looked at, so a sequence whose middle matters gets a shorter row of its own, such as
// GET_WIFI after its OK and again after its data. Trailing members have defaults, so a row names
// the early or buffered fields only when it expects something in them.
struct Expected {
    std::optional<std::string> pending;
    std::optional<std::string> last_command;
    std::optional<std::string> last_payload;
    // Belongs to the whole state, not to the device, and each handled notification in these rows
    // replaces it. The row with only binary bytes still expects the initial text, because
    // buffering them reports nothing.
    std::string last_event;
    bool early_ok = false;
    std::optional<std::string> early_data = std::nullopt;
    // Names the command whose chunks are being held. It is empty again once the response has
    // completed or failed.
    std::optional<std::string> buffered_kind = std::nullopt;
};

// Builds a state with exactly one device, so the checks can read `devices[0]`. "Lab" is the name
// that the expected event texts carry. An empty `pending` stands for a notification that arrives
// before its command has been recorded, which is what leads to the stashed early OK and early
// data.
DeviceServiceState state_with(std::optional<std::string> pending) {
    DeviceServiceState s;
    BleDeviceSnapshot d;
    d.device_id = std::string(kId);
    d.name = "Lab";
    d.pending_command = std::move(pending);
    s.devices.push_back(d);
    return s;
}

// Plays the steps in order against one state, so what an earlier step buffered or stashed is there
// for the next. Any kind other than 's' or 'd' is taken as binary.
void run(DeviceServiceState& s, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        if (step.kind == 's') {
            handle_status_notification(s, kId, step.text);
        } else if (step.kind == 'd') {
            handle_data_notification(s, kId, step.text);
        } else {
            // The first fragment creates the buffer and later ones are appended to it. In the row
            // with 81 a1 61 and then c3, neither part is a whole value; joined, they are the map
            // {"a":true}.
            auto& buffer = s.msgpack_buffers[std::string(kId)];
            auto b = bytes(step.text);
            buffer.insert(buffer.end(), b.begin(), b.end());
            // Has to follow the append for each fragment. It marks the device as having a binary
            // response: with no command pending, that mark shows up as the early data
            // "__msgpack__". The bytes themselves are decoded when the OK status arrives.
            record_response_payload(s.devices, kId);
        }
    }
}

TEST(TextReplies, StatusAndDataHandlers) {
    // Byte counts in the event texts are those of the stored payload, after trimming or decoding.
    // " {"ssid":"x"}" with its newline is stored as 12 bytes. "a=1 " and "b=2 " join to "a=1 b=2",
    // 7 bytes, so only the outer space goes. The four MessagePack bytes 81 a1 61 c3 become
    // {"a":true} and count as 10.
    const struct {
        const char* name;
        // The command already waiting for its answer when the first step arrives, or nothing for
        // the race rows.
        std::optional<std::string> pending;
        std::vector<Step> steps;
        Expected want;
    } cases[] = {
        {"OK completes a status-only command",
         "SET_NAME",
         {{'s', "OK"}},
         {std::nullopt, std::nullopt, std::nullopt, "Lab acknowledged SET_NAME."}},
        {"an early OK is stashed",
         std::nullopt,
         {{'s', "OK"}},
         {std::nullopt, std::nullopt, std::nullopt, "[race] Early OK from Lab stashed — pending_command not yet set.",
          true}},
        {"ERROR with nothing pending",
         std::nullopt,
         {{'s', "ERROR"}},
         {std::nullopt, std::nullopt, std::nullopt, "Lab reported ERROR."}},
        {"ERROR ends a data command",
         "GET_SYSTEM",
         {{'d', "{\"a\":"}, {'s', "ERROR"}},
         {std::nullopt, std::nullopt, std::nullopt, "Lab reported an error while handling GET_SYSTEM."}},
        {"other status texts",
         "GET_WIFI",
         {{'s', "ok"}},
         {"GET_WIFI", std::nullopt, std::nullopt, "Lab status update: ok"}},
        {"GET_WIFI: OK then data",
         "GET_WIFI",
         {{'s', "OK"}},
         {"GET_WIFI", std::nullopt, std::nullopt, "Lab acknowledged GET_WIFI; waiting for data notifications."}},
        {"GET_WIFI: its data completes it",
         "GET_WIFI",
         {{'s', "OK"}, {'d', " {\"ssid\":\"x\"}\n"}},
         {std::nullopt, "GET_WIFI", R"({"ssid":"x"})", "Completed GET_WIFI response from Lab (12 byte(s))."}},
        {"two chunks form the object, then OK is early",
         "GET_SYSTEM",
         {{'d', "{\"a\":"}, {'d', "1}"}, {'s', "OK"}},
         {std::nullopt, "GET_SYSTEM", R"({"a":1})", "[race] Early OK from Lab stashed — pending_command not yet set.",
          true}},
        {"a first chunk is buffered",
         "GET_SYSTEM",
         {{'d', "{\"a\":"}},
         {"GET_SYSTEM", std::nullopt, std::nullopt, "Received GET_SYSTEM data chunk from Lab (5 byte(s)).", false,
          std::nullopt, "GET_SYSTEM"}},
        {"chunks that never form JSON, completed by OK",
         "GET_SYSTEM",
         {{'d', "a=1 "}, {'d', "b=2 "}, {'s', "OK"}},
         {std::nullopt, "GET_SYSTEM", "a=1 b=2",
          "Completed GET_SYSTEM response from Lab (7 byte(s), finalized on OK status)."}},
        {"END completes with what was buffered",
         "LIST_FILES",
         {{'d', "[1,"}, {'d', "END"}},
         {std::nullopt, "LIST_FILES", "[1,", "Completed LIST_FILES response from Lab (3 byte(s))."}},
        {"an empty chunk with nothing buffered",
         "GET_SHOW",
         {{'d', "  "}},
         {std::nullopt, "GET_SHOW", "", "Completed GET_SHOW response from Lab with an empty payload."}},
        {"OK with no data",
         "GET_SYSTEM",
         {{'s', "OK"}},
         {std::nullopt, "GET_SYSTEM", "", "GET_SYSTEM OK with no data from Lab — treated as empty response."}},
        {"an inline OK data notification",
         "GET_SYSTEM",
         {{'d', " OK "}},
         {"GET_SYSTEM", std::nullopt, std::nullopt,
          "Ignoring inline OK data notification from Lab while waiting for GET_SYSTEM."}},
        {"downloading progress keeps it pending",
         "DOWNLOAD_FILE",
         {{'d', R"({"status":"downloading","pct":5})"}},
         {"DOWNLOAD_FILE", "DOWNLOAD_FILE", R"({"status":"downloading","pct":5})",
          R"(DOWNLOAD_FILE progress from Lab: {"status":"downloading","pct":5}.)"}},
        {"early data",
         std::nullopt,
         {{'d', " {\"x\":1} "}},
         {std::nullopt, std::nullopt, std::nullopt, "[race] Early data from Lab stashed — pending_command not yet set.",
          false, " {\"x\":1} "}},
        {"MessagePack completed by OK",
         "GET_SYSTEM",
         {{'b', "81 a1 61"}, {'b', "c3"}, {'s', "OK"}},
         {std::nullopt, "GET_SYSTEM", R"({"a":true})",
          "Completed GET_SYSTEM response from Lab (10 byte(s), finalized on OK status)."}},
        {"MessagePack on a data command",
         "GET_VOLUME",
         {{'b', "81 a1 76 07"}, {'s', "OK"}},
         {std::nullopt, "GET_VOLUME", R"({"v":7})", "Completed GET_VOLUME response from Lab (7 byte(s), msgpack)."}},
        {"MessagePack that does not decode",
         "GET_VOLUME",
         {{'b', "92 01"}, {'s', "OK"}},
         {std::nullopt, "GET_VOLUME", "", "Completed GET_VOLUME response from Lab (0 byte(s), msgpack)."}},
        {"binary with nothing pending",
         std::nullopt,
         {{'b', "c3"}},
         {std::nullopt, std::nullopt, std::nullopt, "BLE skeleton initialized. No native adapter is attached yet.",
          false, "__msgpack__"}},
        {"SET_SHOW without a line record acknowledges like any command",
         "SET_SHOW",
         {{'s', "OK"}},
         {std::nullopt, std::nullopt, std::nullopt, "Lab acknowledged SET_SHOW."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for every row, as buffers and stashed replies would otherwise leak into the
        // next one.
        DeviceServiceState s = state_with(c.pending);
        run(s, c.steps);
        const BleDeviceSnapshot& d = s.devices[0];
        EXPECT_EQ(d.pending_command, c.want.pending);
        // Stays empty for a status-only command such as SET_NAME: an acknowledgement is not
        // recorded as a response. A data command that got OK and no data does record itself, with
        // an empty payload.
        EXPECT_EQ(d.last_response_command, c.want.last_command);
        EXPECT_EQ(d.last_response_payload, c.want.last_payload);
        EXPECT_EQ(s.last_event, c.want.last_event);
        EXPECT_EQ(d.early_ok, c.want.early_ok);
        // Early data is kept exactly as received, outer spaces included, unlike a completed
        // payload.
        EXPECT_EQ(d.early_data_payload, c.want.early_data);
        EXPECT_EQ(d.buffered_response_kind, c.want.buffered_kind);
        // The check is limited to finished commands because a waiting one may rightly hold text.
        // After the single chunk {"a": the command GET_SYSTEM is still pending and its buffer must
        // stay.
        if (!d.pending_command) {
            EXPECT_FALSE(s.text_buffers.contains(kId)) << "no buffer outlives its command";
        }
    }
}

TEST(TextReplies, UploadLinesInEitherOrder) {
    // An upload line is settled by two notifications, a status and a data text, and either may
    // come first. The status decides between accepted and failed, while the data supplies the
    // payload or the error detail.
    const struct {
        const char* name;
        std::vector<Step> steps;
        // Empty while one of the two halves is still missing.
        std::optional<LineOutcome> outcome;
        std::string last_event;
    } cases[] = {
        {"OK, then data",
         {{'s', "OK"}, {'d', R"( {"received":10} )"}},
         LineAccepted{R"({"received":10})"},
         "Lab acknowledged SET_SHOW chunk 2."},
        {"OK alone waits",
         {{'s', "OK"}},
         std::nullopt,
         "Lab acknowledged SET_SHOW chunk 2; waiting for upload progress data."},
        {"data alone waits",
         {{'d', "{}"}},
         std::nullopt,
         "Received SET_SHOW chunk 2 progress from Lab (2 byte(s)); waiting for status acknowledgement."},
        {"data, then OK", {{'d', "{}"}, {'s', "OK"}}, LineAccepted{"{}"}, "Lab acknowledged SET_SHOW chunk 2."},
        {"ERROR, then its detail",
         {{'s', "ERROR"}, {'d', "disk full"}},
         LineFailed{"Lab reported an error while handling SET_SHOW chunk 2: disk full"},
         "Lab reported an error while handling SET_SHOW chunk 2: disk full"},
        {"detail, then ERROR",
         {{'d', "disk full"}, {'s', "ERROR"}},
         LineFailed{"Lab reported an error while handling SET_SHOW chunk 2: disk full"},
         "Lab reported an error while handling SET_SHOW chunk 2: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServiceState s = state_with("SET_SHOW");
        PendingResponse line;
        // Gives the record its place in the upload. The 2 is what appears as "chunk 2" in every
        // expected text.
        line.marker = MarkerKind{MarkerKind::Kind::Chunk, 2};
        // This record is what sends the replies down the upload path. Without it an OK for
        // SET_SHOW simply completes the command, as the last row of the handler table shows.
        s.pending_responses[std::string(kId)] = line;  // an empty command reads as SET_SHOW
        run(s, c.steps);
        EXPECT_EQ(s.pending_responses[std::string(kId)].outcome, c.outcome);
        EXPECT_EQ(s.last_event, c.last_event);
        // Holds for failed lines too, whereas an ERROR for an ordinary command clears it.
        EXPECT_EQ(s.devices[0].pending_command, "SET_SHOW") << "the upload keeps its command pending";
    }
}

TEST(TextReplies, UnknownDevices) {
    // The state has no devices, so both handlers must cope with an id they cannot find.
    DeviceServiceState s;
    handle_status_notification(s, "X", "OK");
    // The status text is quoted in the event; the event for data, below, leaves the payload out.
    EXPECT_EQ(s.last_event, "Received status update from unknown device X: OK");
    handle_data_notification(s, "X", "{}");
    EXPECT_EQ(s.last_event, "Received data from unknown device X.");
    // A notification must not add a device entry.
    EXPECT_TRUE(s.devices.empty());
}

TEST(TextReplies, MarkerLabelsAndReplyClasses) {
    // Only the chunk label carries a number, so the other kinds can leave it out.
    EXPECT_EQ(marker_kind_label({MarkerKind::Kind::Begin}), "begin");
    EXPECT_EQ(marker_kind_label({MarkerKind::Kind::Chunk, 12}), "chunk 12");
    EXPECT_EQ(marker_kind_label({MarkerKind::Kind::End}), "end");
    EXPECT_EQ(marker_kind_label({MarkerKind::Kind::Cancel}), "cancel");
    // Being chunked and expecting data are separate questions: GET_WIFI expects data but is not a
    // chunked command.
    EXPECT_TRUE(is_chunked_response_command("LORA_GET_CONTROLLER"));
    EXPECT_FALSE(is_chunked_response_command("GET_WIFI"));
    EXPECT_TRUE(expects_data_response("GET_WIFI"));
    EXPECT_TRUE(expects_data_response("GET_SHOW"));
    // Command names are matched with their case.
    EXPECT_FALSE(expects_data_response("get_wifi"));
    // Upload lines do get data replies, but those are handled through the line's own record and
    // not through this class.
    EXPECT_FALSE(expects_data_response("SET_SHOW"));
}

}  // namespace
}  // namespace qorvi::device_service
