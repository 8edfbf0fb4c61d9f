/*
 * Checks percent_encode and status_text against tables of exact answers, with each row traced so
 * that a failure names its input.
 */
#include "platform/http/encoding.hpp"

#include <gtest/gtest.h>

namespace qorvi::http {
namespace {

// Escaping goes byte by byte, so the two UTF-8 bytes of ü become two escapes. The percent sign is
// escaped too: encoding "%20" again would change it.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByteInUpperCase) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"qorvi-v2-esp32s3-secure", "qorvi-v2-esp32s3-secure"},
        {" ", "%20"},
        {"/", "%2F"},
        {"\xc3\xbc", "%C3%BC"},  // ü
        {"-._~", "-._~"},
        {"?", "%3F"},
        {"#", "%23"},
        {"%", "%25"},
        {"", ""},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"\x7f\x01", "%7F%01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_encode(c.text), c.want);
    }
}

// A number without a phrase keeps its digits and gets a placeholder, as 299 and 599 show.
TEST(StatusText, NumberAndStandardPhrase) {
    const struct {
        int status;
        const char* want;
    } cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {299, "299 <unknown status code>"},
        {300, "300 Multiple Choices"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.want);
    }
}

}  // namespace
}  // namespace qorvi::http
