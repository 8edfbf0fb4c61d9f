/*
 * Pins down how one command argument is read from JSON: which values a reader accepts and the
 * exact text it rejects the others with. A case goes through read_with, which parses the
 * arguments, looks up member x, hands it to the reader in an ArgSlot under the command name cmd
 * and flattens the outcome into one string starting with OK or ERR. The tests compare that string
 * with a literal, with kMissing or with a text built by rejected. Whole strings are compared, so a
 * reworded message fails here as surely as a changed rule.
 */
#include "core/args.hpp"
#include "lan_client/status_peer_arg.hpp"

#include <gtest/gtest.h>

namespace qorvi::core {
namespace {

using core::Outcome;
using core::Value;

// EXPECT_TRUE lets the test go on, so a text that is not JSON is reported with its source and then
// read as a default Value; the empty result is not dereferenced.
Value parse(const char* text) {
    auto v = core::parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// For a std::optional both templates match and the one below wins as the more specialised, so
// read_with can print plain and optional results through the same call.
template <class T>
Value to_value(const T& v) {
    return Value(v);
}
// An empty optional becomes JSON null. For an optional Value the printed text is therefore the
// same whether the optional is empty or holds a null, and the json? rows do not tell the two
// apart.
template <class T>
Value to_value(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

/// Reads member `x` of `args_json` with `read`; answers the value as JSON, or
/// the rejection text.
template <class T>
std::string read_with(Outcome<T> (*read)(const ArgSlot&), const char* args_json) {
    // Must live until the read is done, because the slot below points into it.
    const Value args = parse(args_json);
    auto it = args.find("x");
    // A null pointer stands for an absent member, while a member set to null gives a pointer to a
    // null Value. That difference lets the text reader answer kMissing for {} but "invalid type:
    // null" for {"x":null}.
    auto got = read(ArgSlot{"cmd", "x", it == args.end() ? nullptr : &*it});
    if (!got) return "ERR " + got.error();
    // The branch not taken is not instantiated, so StatusPeerArg needs no conversion to Value.
    if constexpr (std::is_same_v<T, std::vector<lan_client::StatusPeerArg>>) {
        std::string out = "OK";
        for (const auto& p : *got) out += " [" + p.device_id + "|" + p.ip + "|" + p.key_b64 + "]";
        return out;
    } else {
        // The value is printed as JSON, so a text keeps its quotes and the f32 read from 3 shows
        // as 3.0.
        return "OK " + core::compact(to_value(*got));
    }
}

// Here and in rejected, x and cmd repeat the names read_with puts in the slot; change them
// together.
constexpr const char* kMissing = "ERR invalid args `x` for command `cmd`: command cmd missing required key x";
std::string rejected(std::string_view cause) { return "ERR invalid args `x` for command `cmd`: " + std::string(cause); }

// Integers outside the range are an "invalid value", but a number written as floating point is an
// "invalid type" even when it is whole, as 80.0 is for u16. The limits are tested on both sides:
// 65535 passes as u16 and 65536 does not. One past the largest u64, 18446744073709551616, no
// longer fits an integer, so it arrives as floating point and is rejected for its type.
TEST(ArgumentKinds, EveryKindAgainstEveryJsonType) {
    // The readers run while this table is built and the loop below merely compares. A text that
    // fails to parse is thus reported without the trace of its kind.
    const struct {
        const char* kind;
        std::string got;
        std::string want;
    } cases[] = {
        // text
        {"text", read_with(&arg::text, R"({"x":"hi"})"), R"(OK "hi")"},
        {"text", read_with(&arg::text, R"({})"), kMissing},
        {"text", read_with(&arg::text, R"({"x":null})"), rejected("invalid type: null, expected a string")},
        {"text", read_with(&arg::text, R"({"x":5})"), rejected("invalid type: integer `5`, expected a string")},
        {"text", read_with(&arg::text, R"({"x":-5})"), rejected("invalid type: integer `-5`, expected a string")},
        {"text", read_with(&arg::text, R"({"x":1.5})"),
         rejected("invalid type: floating point `1.5`, expected a string")},
        {"text", read_with(&arg::text, R"({"x":2.0})"),
         rejected("invalid type: floating point `2.0`, expected a string")},
        {"text", read_with(&arg::text, R"({"x":true})"), rejected("invalid type: boolean `true`, expected a string")},
        {"text", read_with(&arg::text, R"({"x":[]})"), rejected("invalid type: sequence, expected a string")},
        {"text", read_with(&arg::text, R"({"x":{}})"), rejected("invalid type: map, expected a string")},
        // text, optional
        {"text?", read_with(&arg::optional_text, R"({"x":"hi"})"), R"(OK "hi")"},
        {"text?", read_with(&arg::optional_text, R"({})"), "OK null"},
        {"text?", read_with(&arg::optional_text, R"({"x":null})"), "OK null"},
        {"text?", read_with(&arg::optional_text, R"({"x":0})"),
         rejected("invalid type: integer `0`, expected a string")},
        // JSON value
        {"json", read_with(&arg::json_value, R"({"x":{"b":1,"a":[2]}})"), R"(OK {"b":1,"a":[2]})"},
        {"json", read_with(&arg::json_value, R"({"x":null})"), "OK null"},
        {"json", read_with(&arg::json_value, R"({})"), kMissing},
        // JSON value, optional
        {"json?", read_with(&arg::optional_json_value, R"({"x":[1]})"), "OK [1]"},
        {"json?", read_with(&arg::optional_json_value, R"({"x":null})"), "OK null"},
        {"json?", read_with(&arg::optional_json_value, R"({})"), "OK null"},
        // boolean
        {"bool", read_with(&arg::boolean, R"({"x":false})"), "OK false"},
        {"bool", read_with(&arg::boolean, R"({})"), kMissing},
        {"bool", read_with(&arg::boolean, R"({"x":null})"), rejected("invalid type: null, expected a boolean")},
        {"bool", read_with(&arg::boolean, R"({"x":1})"), rejected("invalid type: integer `1`, expected a boolean")},
        {"bool", read_with(&arg::boolean, R"({"x":"true"})"),
         rejected(R"(invalid type: string "true", expected a boolean)")},
        {"bool?", read_with(&arg::optional_boolean, R"({"x":null})"), "OK null"},
        {"bool?", read_with(&arg::optional_boolean, R"({"x":true})"), "OK true"},
        {"bool?", read_with(&arg::optional_boolean, R"({"x":"no"})"),
         rejected(R"(invalid type: string "no", expected a boolean)")},
        // u16
        {"u16", read_with(&arg::u16, R"({"x":65535})"), "OK 65535"},
        {"u16", read_with(&arg::u16, R"({"x":0})"), "OK 0"},
        {"u16", read_with(&arg::u16, R"({"x":65536})"), rejected("invalid value: integer `65536`, expected u16")},
        {"u16", read_with(&arg::u16, R"({"x":-1})"), rejected("invalid value: integer `-1`, expected u16")},
        {"u16", read_with(&arg::u16, R"({"x":80.0})"), rejected("invalid type: floating point `80.0`, expected u16")},
        {"u16", read_with(&arg::u16, R"({"x":"80"})"), rejected(R"(invalid type: string "80", expected u16)")},
        {"u16", read_with(&arg::u16, R"({"x":null})"), rejected("invalid type: null, expected u16")},
        {"u16", read_with(&arg::u16, R"({})"), kMissing},
        {"u16?", read_with(&arg::optional_u16, R"({"x":70000})"),
         rejected("invalid value: integer `70000`, expected u16")},
        {"u16?", read_with(&arg::optional_u16, R"({"x":null})"), "OK null"},
        {"u16?", read_with(&arg::optional_u16, R"({})"), "OK null"},
        {"u16?", read_with(&arg::optional_u16, R"({"x":5885})"), "OK 5885"},
        // u32, optional
        {"u32?", read_with(&arg::optional_u32, R"({"x":4294967295})"), "OK 4294967295"},
        {"u32?", read_with(&arg::optional_u32, R"({"x":4294967296})"),
         rejected("invalid value: integer `4294967296`, expected u32")},
        {"u32?", read_with(&arg::optional_u32, R"({"x":[]})"), rejected("invalid type: sequence, expected u32")},
        // u64
        {"u64", read_with(&arg::u64, R"({"x":18446744073709551615})"), "OK 18446744073709551615"},
        {"u64", read_with(&arg::u64, R"({"x":18446744073709551616})"),
         rejected("invalid type: floating point `18446744073709552000.0`, expected u64")},
        {"u64", read_with(&arg::u64, R"({"x":-9223372036854775808})"),
         rejected("invalid value: integer `-9223372036854775808`, expected u64")},
        {"u64", read_with(&arg::u64, R"({"x":1e3})"), rejected("invalid type: floating point `1000.0`, expected u64")},
        {"u64", read_with(&arg::u64, R"({})"), kMissing},
        {"u64?", read_with(&arg::optional_u64, R"({"x":null})"), "OK null"},
        {"u64?", read_with(&arg::optional_u64, R"({"x":{}})"), rejected("invalid type: map, expected u64")},
        // 32-bit float, optional
        {"f32?", read_with(&arg::optional_f32, R"({"x":2.5})"), "OK 2.5"},
        {"f32?", read_with(&arg::optional_f32, R"({"x":3})"), "OK 3.0"},
        {"f32?", read_with(&arg::optional_f32, R"({"x":null})"), "OK null"},
        {"f32?", read_with(&arg::optional_f32, R"({"x":"2"})"), rejected(R"(invalid type: string "2", expected f32)")},
        {"f32?", read_with(&arg::optional_f32, R"({"x":false})"),
         rejected("invalid type: boolean `false`, expected f32")},
    };
    for (const auto& c : cases) {
        // Many rows share a kind, so the trace names the group and the two compared strings
        // identify the row.
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(c.got, c.want);
    }
}

// A peer is either an object, whose members may come in any order and whose unknown members are
// ignored, or an array of exactly three strings in the order device id, ip, key. One bad peer
// rejects the whole list, as the 5 after a good object shows. A wrong type is reported ahead of a
// later missing member: with ip set to 7 and no keyB64, the text is about the 7.
TEST(ArgumentKinds, StatusPeersFromObjectsOrTriplesOfStrings) {
    // The reader's type makes T the vector of peers, which selects the bracketed printing in
    // read_with.
    const auto read = [](const char* json) { return read_with(&lan_client::read_status_peers, json); };
    const struct {
        const char* args;
        std::string want;
    } cases[] = {
        {R"({"x":[]})", "OK"},
        {R"({"x":[{"deviceId":"D1","ip":"10.0.0.2","keyB64":"K","extra":1}]})", "OK [D1|10.0.0.2|K]"},
        {R"({"x":[["D2","10.0.0.3","K2"],{"keyB64":"K3","ip":"i","deviceId":"D3"}]})", "OK [D2|10.0.0.3|K2] [D3|i|K3]"},
        {R"({})", kMissing},
        {R"({"x":null})", rejected("invalid type: null, expected a sequence")},
        {R"({"x":{}})", rejected("invalid type: map, expected a sequence")},
        {R"({"x":"D1"})", rejected(R"(invalid type: string "D1", expected a sequence)")},
        {R"({"x":[{"ip":"i","keyB64":"k"}]})", rejected("missing field `deviceId`")},
        {R"({"x":[{"deviceId":"d","keyB64":"k"}]})", rejected("missing field `ip`")},
        {R"({"x":[{"deviceId":"d","ip":7}]})", rejected("invalid type: integer `7`, expected a string")},
        {R"({"x":[{"deviceId":null,"ip":"i","keyB64":"k"}]})", rejected("invalid type: null, expected a string")},
        {R"({"x":[["d","i"]]})", rejected("invalid length 2, expected struct StatusPeerArg with 3 elements")},
        {R"({"x":[[]]})", rejected("invalid length 0, expected struct StatusPeerArg with 3 elements")},
        {R"({"x":[["d","i","k","extra"]]})", rejected("invalid length 4, expected fewer elements in array")},
        {R"({"x":[["d",1,"k"]]})", rejected("invalid type: integer `1`, expected a string")},
        {R"({"x":["d"]})", rejected(R"(invalid type: string "d", expected struct StatusPeerArg)")},
        {R"({"x":[{"deviceId":"d","ip":"i","keyB64":"k"},5]})",
         rejected("invalid type: integer `5`, expected struct StatusPeerArg")},
    };
    for (const auto& c : cases) {
        // The read happens inside the loop here, so the trace also covers a row whose JSON does
        // not parse.
        SCOPED_TRACE(c.args);
        EXPECT_EQ(read(c.args), c.want);
    }
}

TEST(ArgumentKinds, TextInTypeErrorsIsQuotedAndEscaped) {
    // The JSON escapes decode to a real quote and a real line break. The message must escape both
    // again, which keeps it on one line.
    EXPECT_EQ(read_with(&arg::u16, R"({"x":"a\"b\nc"})"), rejected(R"(invalid type: string "a\"b\nc", expected u16)"));
}

}  // namespace
}  // namespace qorvi::core
