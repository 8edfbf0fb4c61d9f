// Command texts to v1 request bodies: the argument, the number readings and
// every template, with strings that need JSON escaping. The expected bodies
// are written out by hand.

#include "device_service/request_body.hpp"

#include "v1_transport/requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qorvi::device_service {
namespace {

// Takes a command text through the name, opcode and argument lookups to the body builder. The
// result has three distinct forms: no value means a request without a body, "" means a body of
// zero length, and "<no opcode>" marks a name without a v1 opcode, so a mistyped row cannot pass
// as one that expects no body.
std::optional<std::string> body_of(std::string_view text) {
    const auto opcode = v1_transport::opcode_for_command(command_name_of(text));
    if (!opcode) return "<no opcode>";
    return v1_request_body(*opcode, v1_request_argument(text));
}

// A number that cannot be read or does not fit its type takes a default instead of failing the
// command. SET_TIME accepts 18446744073709551615, the largest unsigned 64-bit value, and one more
// gives 0, as -5 does; RUN_TRIGGER reads a signed 32-bit value, so 2147483648 gives -1. OUTPUT_ON
// reads its whole argument as one output number, so 3:500 gives output 1, while OUTPUT_PULSE
// splits 2:250 into both fields.
TEST(V1RequestBody, FromCommandText) {
    const std::optional<std::string> none;
    const struct {
        // The euro sign row splits its literal in two because a hex escape takes in every hex
        // digit that follows: \xac7 would be read as one escape.
        const char* text;
        std::optional<std::string> body;
    } cases[] = {
        // format words are dropped
        {"GET_SHOW", R"({"filename":"/show.json"})"},
        {"GET_SHOW:msgpack", R"({"filename":"/show.json"})"},
        {"GET_SHOW:JSON", R"({"filename":"/show.json"})"},
        {"GET_SHOW:msgpack:show2.json", R"({"filename":"/show2.json"})"},
        {"GET_SHOW:/shows/a.json", R"({"filename":"/shows/a.json"})"},
        {"GET_TRIGGER", R"({"filename":"/trigger.json"})"},
        {"GET_TRIGGER:trig.json", R"({"filename":"/trig.json"})"},
        {"GET_SYSTEM:json", none},
        {"LIST_FILES", none},
        {R"(LIST_FILES:json:{"dir":"/"})", R"({"dir":"/"})"},
        {"LIST_FILES:not json at all", "not json at all"},
        {"GET_SYSTEM", none},
        // numbers and their defaults
        {"SET_TIME", R"({"epoch":0})"},
        {"SET_TIME:-5", R"({"epoch":0})"},
        {"SET_TIME: 1700000000", R"({"epoch":1700000000})"},
        {"SET_TIME:18446744073709551615", R"({"epoch":18446744073709551615})"},
        {"SET_TIME:18446744073709551616", R"({"epoch":0})"},
        {"RUN_TRIGGER", none},
        {"RUN_TRIGGER:x", R"({"trigger_id":-1})"},
        {"RUN_TRIGGER:-2147483648", R"({"trigger_id":-2147483648})"},
        {"RUN_TRIGGER:2147483648", R"({"trigger_id":-1})"},
        {"SET_VOLUME : 12", R"({"volume":12})"},
        {"SET_VOLUME:99999999999", R"({"volume":0})"},
        {"SET_BASS:+3", R"({"bass":3})"},
        {"SET_TREBLE:-2", R"({"treble":-2})"},
        {"LORA_GET_IP:5", R"({"node_id":5})"},
        {"LORA_GET_SYSTEM:x", R"({"node_id":0})"},
        {"AMP_MODE: stereo ", R"({"mode":"stereo"})"},
        // output numbers
        {"OUTPUT_ON", R"({"output":1})"},
        {"OUTPUT_ON:OUT3", R"({"output":3})"},
        {"OUTPUT_ON:out-3", R"({"output":3})"},
        {"OUTPUT_OFF:output-3", R"({"output":3})"},
        {"OUTPUT_ON:-4", R"({"output":4})"},
        {"OUTPUT_ON:3:500", R"({"output":1})"},
        {"OUTPUT_ON:\xc3\xa9tage7", R"({"output":7})"},  // a non-ASCII letter is a letter too
        {"OUTPUT_ON:\xe2\x82\xac"
         "7",
         R"({"output":1})"},  // the euro sign is not
        {"OUTPUT_PULSE", R"({"output":1,"duration_ms":500})"},
        {"OUTPUT_PULSE:2:250", R"({"output":2,"duration_ms":250})"},
        {"OUTPUT_PULSE:2 : 250", R"({"output":1,"duration_ms":250})"},
        {R"(OUTPUT_PULSE:{"output":2,"duration_ms":250})", R"({"output":1,"duration_ms":500})"},
        {"OUTPUT_PWM:3", R"({"output":3,"freq_hz":1})"},
        {"OUTPUT_PWM:4:1000", R"({"output":4,"freq_hz":1000})"},
        // strings: quotes, backslashes and control characters are escaped
        {"SET_NAME:Hall B", R"({"name":"Hall B"})"},
        {"SET_NAME", R"({"name":""})"},
        {R"(SET_NAME:a"b)", R"({"name":"a\"b"})"},
        {R"(SET_NAME:a\b)", R"({"name":"a\\b"})"},
        {R"(SET_NAME:ends\)", R"({"name":"ends\\"})"},
        {R"(SET_NAME:x\"}y)", R"({"name":"x\\\"}y"})"},
        {"SET_NAME:a\tb\nc", R"({"name":"a\tb\nc"})"},
        {"SET_NAME:a\x01z", R"({"name":"a\u0001z"})"},
        {R"(GET_SHOW:a"b.json)", R"({"filename":"/a\"b.json"})"},
        {R"(GET_SHOW:a\b.json)", R"({"filename":"/a\\b.json"})"},
        {"GET_SHOW:a\tb\nc.json", R"({"filename":"/a\tb\nc.json"})"},
        {R"(GET_TRIGGER:/t"1)", R"({"filename":"/t\"1"})"},
        // WRITE_FILE: path escaped, content as written
        {R"(WRITE_FILE:a.json:{"x":1})", R"({"path":"/a.json","content":{"x":1}})"},
        {R"(WRITE_FILE::{"x":1})", R"({"path":"/","content":{"x":1}})"},
        {"WRITE_FILE", ""},
        {"WRITE_FILE:no-colon", "no-colon"},
        {R"(WRITE_FILE:a"\b.json:1)", R"({"path":"/a\"\\b.json","content":1})"},
        {"WRITE_FILE:a\tb\nc:[1]", R"({"path":"/a\tb\nc","content":[1]})"},
        // DMX texts that did not parse as DMX frames go as the argument
        {"DMX_DIM:1:999", "1:999"},
    };
    for (const auto& c : cases) {
        // The trace adds the command text to a failure message, since all rows share one assertion
        // line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(body_of(c.text), c.body);
    }
}

// The text splits at its first colon: the part before it is trimmed and upper-cased to the name,
// the rest is trimmed and keeps its case and later colons. A leading format word is dropped
// whatever its letter case, but only when it fills its whole segment: X:Msgpack: {"a":1} leaves
// the JSON, while jsonx:1 stays as it is.
TEST(V1RequestBody, ArgumentAndName) {
    const struct {
        const char* text;
        const char* name;
        const char* argument;
    } cases[] = {
        {"get_system", "GET_SYSTEM", ""},
        {" set_name : Hall B ", "SET_NAME", "Hall B"},
        {"X:Msgpack: {\"a\":1} ", "X", "{\"a\":1}"},
        {"X:json", "X", ""},
        {"X:jsonx:1", "X", "jsonx:1"},
        {"X: a : b ", "X", "a : b"},
        {":A", "", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty name is a valid result here, as for :A; it is the send path that turns such a
        // text down.
        EXPECT_EQ(command_name_of(c.text), c.name);
        EXPECT_EQ(v1_request_argument(c.text), c.argument);
    }
}

}  // namespace
}  // namespace qorvi::device_service
