// A record's declared shape against the value written for it: what the page
// is told it will read.

#include "core/record_shape.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qorvi::core {
namespace {

// Point and Open share these members, so the two cases with an extra z differ just in the open
// flag.
constexpr MemberShape kPointMembers[] = {{"x", "i32"}, {"y", "i32"}};
// One row for each way a member can be declared here: plain text, a ranged integer, a nullable
// text, a list of another record, a map of scalars and free json. The form is the fourth field, so
// the list and map rows must spell out the nullable flag before it.
constexpr MemberShape kTrackMembers[] = {
    {"label", "text"},
    {"port", "u16"},
    {"note", "text", true},
    {"points", "Point", false, Form::list},
    {"tags", "boolean", false, Form::map},
    {"extra", "json"},
};
// The table serves twice: the test picks a case's shape from it by name, and shape_mismatch gets
// it whole to resolve the Point named by Track's points. Track must stay at index 1, where the
// last test of this group reads it.
constexpr std::array kShapes{RecordShape{"Point", kPointMembers}, RecordShape{"Track", kTrackMembers},
                             RecordShape{"Open", kPointMembers, true}};

// The values break one rule at a time, and the exact message is compared, path included. A fault
// inside a list carries both levels: the element {"x":1} gives "Track.points: Point: member y
// ...", the outer member first and then the nested record's own message.
TEST(RecordShape, ChecksEveryMemberItsPlaceAndItsKind) {
    const struct {
        const char* name;
        const char* shape;
        const char* value;
        const char* why;  // "" when the value fits
    } cases[] = {
        {"fits", "Track",
         R"({"label":"a","port":80,"note":null,"points":[{"x":-1,"y":2}],"tags":{"on":true},"extra":[1]})", ""},
        {"missing member", "Track", R"({"label":"a","port":80,"note":null,"points":[],"tags":{}})",
         "Track: member extra is missing or out of its place"},
        {"members swapped", "Point", R"({"y":1,"x":2})", "Point: member x is missing or out of its place"},
        {"member not declared", "Point", R"({"x":1,"y":2,"z":3})", "Point: member z is not declared"},
        {"open record keeps more", "Open", R"({"x":1,"y":2,"z":3})", ""},
        {"null where not nullable", "Point", R"({"x":null,"y":2})", "Point.x is null"},
        {"text given a number", "Track", R"({"label":7,"port":80,"note":null,"points":[],"tags":{},"extra":0})",
         "Track.label: 7 is not of kind text"},
        {"u16 out of range", "Track", R"({"label":"a","port":65536,"note":null,"points":[],"tags":{},"extra":0})",
         "Track.port: 65536 is not of kind u16"},
        {"negative unsigned", "Track", R"({"label":"a","port":-1,"note":null,"points":[],"tags":{},"extra":0})",
         "Track.port: -1 is not of kind u16"},
        {"fraction for an integer", "Point", R"({"x":1.5,"y":2})", "Point.x: 1.5 is not of kind i32"},
        {"list given an object", "Track", R"({"label":"a","port":1,"note":null,"points":{},"tags":{},"extra":0})",
         "Track.points is not a list<Point>"},
        {"bad list element", "Track", R"({"label":"a","port":1,"note":null,"points":[{"x":1}],"tags":{},"extra":0})",
         "Track.points: Point: member y is missing or out of its place"},
        {"bad map value", "Track", R"({"label":"a","port":1,"note":null,"points":[],"tags":{"on":"yes"},"extra":0})",
         R"(Track.tags: "yes" is not of kind boolean)"},
        {"not an object", "Point", "[1,2]", "Point is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordShape* shape = nullptr;
        for (const auto& s : kShapes)
            if (s.name == c.shape) shape = &s;
        // A shape name mistyped in the table ends the test here instead of reaching the
        // dereference below.
        ASSERT_NE(shape, nullptr);
        auto why = shape_mismatch(*parse_json(c.value), *shape, kShapes);
        // No mismatch comes back as an empty optional, which value_or turns into the "" that the
        // table uses for a value that fits.
        EXPECT_EQ(why.value_or(""), c.why);
    }
}

TEST(RecordShape, AnUndeclaredRecordKindIsAMismatch) {
    constexpr MemberShape members[] = {{"inner", "Nowhere"}};
    const RecordShape shape{"Outer", members};
    // The table passed in holds Outer alone, so looking up Nowhere fails. The inner value is a
    // proper object, which leaves the unknown kind as the one thing to complain about.
    EXPECT_EQ(shape_mismatch(*parse_json(R"({"inner":{}})"), shape, std::span(&shape, 1)).value_or(""),
              "Outer.inner: no record Nowhere is declared");
}

TEST(RecordShape, WritesKindsAsThePageReadsThem) {
    // The text is compared whole, so the order of the keys counts too. Flags that are false are
    // written out, and a form wraps its kind, as in list<Point>.
    EXPECT_EQ(compact(shape_json(kShapes[1])),
              R"({"name":"Track","members":[{"name":"label","kind":"text","nullable":false},)"
              R"({"name":"port","kind":"u16","nullable":false},{"name":"note","kind":"text","nullable":true},)"
              R"({"name":"points","kind":"list<Point>","nullable":false},)"
              R"({"name":"tags","kind":"map<boolean>","nullable":false},)"
              R"({"name":"extra","kind":"json","nullable":false}],"open":false})");
}

}  // namespace
}  // namespace qorvi::core
