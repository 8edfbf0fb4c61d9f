#pragma once
// The texts every HTTP caller shares: the percent-encoding of one path
// segment or query value, and a status as its number and standard phrase.

#include <string>
#include <string_view>

namespace qorvi::http {

/// Every byte but A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hex
/// digits, so that the result stays one path segment ("/" gives %2F).
std::string percent_encode(std::string_view text);

/// The registered reason phrase of a status, "<unknown status code>" for a
/// code without one. The server's own phrase is never used.
std::string_view reason_phrase(int status);

/// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace qorvi::http
