/*
 * Checks how JSON text is parsed, bounded in depth and written back. Values come in two kinds, one
 * keeping members in the order they were added and one ordering them by name, with conversions
 * between the two. Most tests parse a literal and compare the written text exactly, so order,
 * spacing and escaping are all part of what is fixed here.
 */
#include "core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qorvi::core {
namespace {

TEST(Json, RecordsKeepDeclarationOrderAndWriteAbsentOptionalsAsNull) {
    Value record = Value::object();
    record["zeta"] = 1;
    record["alpha"] = or_null(std::optional<std::string>{});
    record["mid"] = or_null(std::optional<int>{7});
    EXPECT_EQ(compact(record), R"({"zeta":1,"alpha":null,"mid":7})");
}

// Names compare by their UTF-8 bytes: "B" (0x42) precedes "a" (0x61), and "é", starting with 0xC3,
// follows "f". Sorting reaches objects inside arrays, but array elements keep their places.
TEST(Json, FreeBodiesAreCompactInByteOrderOfNames) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        {R"({"outer":{"z":[1,{"y":0,"x":0}],"a":true}})", R"({"outer":{"a":true,"z":[1,{"x":0,"y":0}]}})"},
        {R"({"é":1,"e":2,"f":3})", R"({"e":2,"f":3,"é":1})"},
        {R"([3,1,2])", R"([3,1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = parse_json(c.in);
        ASSERT_TRUE(v);
        EXPECT_EQ(compact_sorted(*v), c.want);
    }
}

// Empty objects and arrays stay on one line, even when nested.
TEST(Json, PrettyFormUsesTwoSpacesAndNoFinalNewline) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {R"({"managedDeviceIds":["AA"],"managedDeviceNames":{}})",
         "{\n  \"managedDeviceIds\": [\n    \"AA\"\n  ],\n  \"managedDeviceNames\": {}\n}"},
        {R"({})", "{}"},
        {R"([])", "[]"},
        {R"({"a":{"b":null}})", "{\n  \"a\": {\n    \"b\": null\n  }\n}"},
        {R"("ünï ✓")", "\"ünï ✓\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = parse_json(c.in);
        ASSERT_TRUE(v);
        EXPECT_EQ(pretty(*v), c.want);
    }
}

TEST(Json, ParsingNeverThrowsAndRefusesAnythingButOneValue) {
    // Covers empty input, unfinished values, a trailing comma and text after a complete value.
    // Whitespace around the value is accepted, as the last check shows.
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "1 2", "nul", "{\"a\":1}x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_json(bad));
        EXPECT_FALSE(parse_sorted_json(bad));
    }
    EXPECT_TRUE(parse_json(" {\"a\":1} \n"));
}

/// A value `depth` arrays or objects deep: objects `{"a":…}`, arrays `[…]`,
/// or both in turn. The outermost level has a member after the nested one
/// (`{"a":…,"b":1}`, `[…,1]`), which the parser adds once it has built the
/// whole depth below.
std::string nested(std::size_t depth, std::string_view shape) {
    // Levels count from 0 at the outside, so "mixed" starts with an object: depth 2 gives
    // {"a":[0],"b":1}.
    auto object_at = [&](std::size_t level) { return shape == "objects" || (shape == "mixed" && level % 2 == 0); };
    std::string text;
    // Each level takes at most 6 bytes, 5 for {"a": and 1 for its brace; the 8 cover the 0 and the
    // outer member.
    text.reserve(depth * 6 + 8);
    for (std::size_t i = 0; i < depth; ++i) text += object_at(i) ? R"({"a":)" : "[";
    text += "0";
    // Closes from the innermost level outwards; testing before the decrement keeps the unsigned
    // index from wrapping below 0.
    for (std::size_t i = depth; i-- > 0;) {
        if (i == 0) text += object_at(i) ? R"(,"b":1)" : ",1";
        text += object_at(i) ? "}" : "]";
    }
    return text;
}

TEST(Json, NestingPastTheBoundIsRefusedBeforeItIsBuilt) {
    const struct {
        // The exact bound and one past it pin the limit; 100,000 levels could exhaust the stack if
        // they were built recursively.
        std::size_t depth;
        bool accepted;
    } depths[] = {{kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {100'000, false}};
    for (const char* shape : {"objects", "arrays", "mixed"}) {
        for (const auto& d : depths) {
            SCOPED_TRACE(fmt::format("{} {}", shape, d.depth));
            const std::string text = nested(d.depth, shape);
            auto ordered = parse_json(text);
            auto sorted = parse_sorted_json(text);
            auto reported = parse_json_reporting(text);
            EXPECT_EQ(ordered.has_value(), d.accepted);
            EXPECT_EQ(sorted.has_value(), d.accepted);
            ASSERT_EQ(reported.has_value(), d.accepted);
            if (d.accepted) {
                // Copied, written and read back whole at the bound.
                Value copy = *ordered;
                EXPECT_EQ(compact(copy), text);
                // Sorting changes nothing, since "a" already precedes "b".
                EXPECT_EQ(compact_sorted(*sorted), text);
            } else {
                EXPECT_EQ(reported.error(), "nesting deeper than 1024 levels");
            }
        }
    }
}

TEST(Json, InvalidUtf8IsReplacedWhenWrittenNotThrown) {
    // The literal is split because "\xffb" would read the b as another hex digit.
    Value v = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(compact(v),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(Json, ConversionBetweenOrdersKeepsEveryValue) {
    // The large number is 2^64 - 1, which neither a signed 64-bit integer nor a double holds
    // exactly.
    auto v = parse_json(R"({"b":[1,-2,3.5,"x",null,true],"a":{"d":18446744073709551615,"c":{}}})");
    ASSERT_TRUE(v);
    // Converting back does not bring back the original order, so "a" stays first.
    EXPECT_EQ(compact(to_ordered(to_sorted(*v))),
              R"({"a":{"c":{},"d":18446744073709551615},"b":[1,-2,3.5,"x",null,true]})");
}

}  // namespace
}  // namespace qorvi::core
