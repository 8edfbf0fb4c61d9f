/*
 * Walks a JSON text once from front to back and answers each request with either the value read or
 * a ReadError for the first problem met. All reading starts at pos_, which advance() alone moves,
 * so the line and column kept with it belong to the next unread byte. Containers are walked by
 * enter(), then next_member() or next_element() until it answers false, then leave(), with the
 * caller holding the `first` flag. value() builds a tree by recursing through these calls within
 * the depth budget, while skip() tracks open brackets itself and leaves that budget alone.
 */
#include "cloud/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace qorvi::cloud {

namespace {
// The switch has no default, so a compiler can warn when a new Kind lacks its text; the "?" is
// reached only by a value outside the enumerators.
std::string_view kind_name(ReadError::Kind kind) {
    using K = ReadError::Kind;
    switch (kind) {
        case K::unexpected_end:
            return "unexpected end of input";
        case K::malformed:
            return "malformed JSON";
        case K::invalid_type:
            return "invalid type";
        case K::invalid_value:
            return "invalid value";
        case K::invalid_length:
            return "invalid length";
        case K::missing_field:
            return "missing field";
        case K::duplicate_field:
            return "duplicate field";
        case K::trailing_characters:
            return "trailing characters";
        case K::nesting_limit:
            return "nesting limit";
    }
    return "?";
}

// Only these four characters separate tokens. peek() depends on this, so a form feed or a
// non-breaking space is left in place and refused by the next read.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes: the lead byte carries the length mark and the top
// bits, each following byte 0x80 plus six more bits. U+20AC takes the three-byte branch and gives
// e2 82 ac. The caller has to rule out lone surrogates beforehand, since nothing here refuses
// them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

/// The length of the well-formed UTF-8 sequence at `s[i]`, 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    // `min` is the smallest code point that needs this many bytes, so that overlong forms can be
    // told from proper ones once the bits are gathered.
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        cp = c & 0x1f;
        min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        cp = c & 0x0f;
        min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte with no lead before it, or a byte from 0xf8 up, starts no sequence.
        return 0;
    }
    // Has to come before the loop, which reads up to n - 1 bytes past the lead without a bounds
    // check of its own.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // c0 80 gathers to 0, below its minimum of 0x80, and ed a0 80 gathers to 0xd800, a surrogate;
    // both have the right bit pattern but are not valid UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string ReadError::message() const {
    std::string text(kind_name(kind));
    if (!key.empty()) text += fmt::format(" `{}`", key);
    if (!expected.empty()) text += fmt::format(": {}, expected {}", found, expected);
    return text + fmt::format(" at line {} column {}", line, column);
}

// Steps byte by byte so that no newline is missed in the count, and stops at the end of the text.
// The column is the number of bytes consumed since the last newline, so it starts at 0 and a
// two-byte character adds 2.
void JsonReader::advance(std::size_t n) {
    for (std::size_t k = 0; k < n && pos_ < text_.size(); ++k, ++pos_) {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
    }
}

// Takes the position as it stands now, so an error meant to point at the start of a token must be
// made before the token is consumed.
ReadError JsonReader::error(ReadError::Kind kind) const { return ReadError{kind, line_, column_}; }

// Consumes the white space but not the character it returns, so repeated calls give the same
// answer.
int JsonReader::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) advance(1);
    // The cast to unsigned char keeps the byte 0xff at 255; as a signed char it would become -1
    // and look like the end of the text.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

Read<void> JsonReader::finish() {
    if (peek() != -1) return std::unexpected(error(ReadError::Kind::trailing_characters));
    return {};
}

// The budget is checked before anything changes, so the 127th open bracket is accepted, and the
// 128th is refused with the reader still standing on it. Each success needs one leave() after the
// closing bracket.
Read<void> JsonReader::enter(char open) {
    if (peek() != open) return std::unexpected(error(ReadError::Kind::malformed));
    if (depth_ + 1 > kMaxDepth) return std::unexpected(error(ReadError::Kind::nesting_limit));
    ++depth_;
    advance(1);
    return {};
}

// `first` must be true when the object has just been entered and is cleared here after that. For
// {"a":1} the first call stops on the quote of the key, and the second, made after the value was
// read, consumes the brace and answers false. True always means that a quote is next, so string()
// can follow directly.
Read<bool> JsonReader::next_member(bool& first) {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c == '}') {
        advance(1);
        return false;
    }
    if (!first) {
        if (c != ',') return std::unexpected(error(ReadError::Kind::malformed));
        advance(1);
        const int next = peek();
        if (next == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
        if (next != '"') return std::unexpected(error(ReadError::Kind::malformed));  // "," before "}" too
    } else if (c != '"') {
        return std::unexpected(error(ReadError::Kind::malformed));
    }
    first = false;
    return true;
}

// Works like next_member(), except that it cannot tell whether a value follows: for `[,` it
// answers true and the read of the element refuses the comma.
Read<bool> JsonReader::next_element(bool& first) {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c == ']') {
        advance(1);
        return false;
    }
    if (!first) {
        if (c != ',') return std::unexpected(error(ReadError::Kind::malformed));
        advance(1);
        const int next = peek();
        if (next == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
        // A comma promises another element, so `[1,]` is refused here instead of being taken for
        // the end of the array.
        if (next == ']') return std::unexpected(error(ReadError::Kind::malformed));
    }
    first = false;
    return true;
}

Read<void> JsonReader::colon() {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c != ':') return std::unexpected(error(ReadError::Kind::malformed));
    advance(1);
    return {};
}

Read<std::string> JsonReader::string() {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c != '"') return std::unexpected(invalid_type("a string"));
    advance(1);
    std::string out;
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error(ReadError::Kind::unexpected_end));
        const char ch = text_[pos_];
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"') {
            advance(1);
            return out;
        }
        // JSON allows control characters in a string only as escapes, so a raw newline or tab ends
        // the read.
        if (byte < 0x20) return std::unexpected(error(ReadError::Kind::malformed));
        if (ch != '\\') {
            const std::size_t n = utf8_length(text_, pos_);
            if (n == 0) return std::unexpected(error(ReadError::Kind::malformed));
            out.append(text_.substr(pos_, n));
            advance(n);
            continue;
        }
        if (pos_ + 1 >= text_.size()) return std::unexpected(error(ReadError::Kind::unexpected_end));
        const char esc = text_[pos_ + 1];
        // Backslash and letter are consumed together before the letter is judged; for `u` this
        // puts pos_ on the first hex digit, where four() expects it.
        advance(2);
        switch (esc) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // Reads four hex digits at pos_ and moves past them only on success. -2 means that
                // fewer than four characters are left, -1 that one of them is no hex digit; the
                // callers turn these into different errors.
                auto four = [&]() -> int {
                    if (pos_ + 4 > text_.size()) return -2;
                    int v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(text_[pos_ + k]);
                        if (h < 0) return -1;
                        v = v * 16 + h;
                    }
                    advance(4);
                    return v;
                };
                int cp = four();
                if (cp == -2) return std::unexpected(error(ReadError::Kind::unexpected_end));
                if (cp < 0) return std::unexpected(error(ReadError::Kind::malformed));
                // A low surrogate can only be the second half of a pair, which is consumed further
                // down, so one met here stands alone.
                if (cp >= 0xdc00 && cp <= 0xdfff) return std::unexpected(error(ReadError::Kind::malformed));
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (pos_ + 2 > text_.size()) return std::unexpected(error(ReadError::Kind::unexpected_end));
                    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return std::unexpected(error(ReadError::Kind::malformed));
                    }
                    advance(2);
                    const int low = four();
                    if (low == -2) return std::unexpected(error(ReadError::Kind::unexpected_end));
                    // This also catches the -1 for a bad digit, as it lies below 0xdc00.
                    if (low < 0xdc00 || low > 0xdfff) return std::unexpected(error(ReadError::Kind::malformed));
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                append_utf8(out, static_cast<std::uint32_t>(cp));
                break;
            }
            default:
                return std::unexpected(error(ReadError::Kind::malformed));
        }
    }
}

// Goes through string() so that discarded text meets the same rules for escapes and UTF-8 as kept
// text.
Read<void> JsonReader::skip_string() {
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return {};
}

// Compares at pos_ without skipping white space, so the caller must have peeked first. What
// follows the word is not looked at: `truex` is read as true, and the x is left for the next call
// to refuse.
Read<void> JsonReader::literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
        advance(word.size());
        return {};
    }
    // A text that stops inside the word, such as `tr` for `true`, counts as cut off rather than
    // malformed.
    if (text_.size() - pos_ < word.size() && word.starts_with(text_.substr(pos_))) {
        return std::unexpected(error(ReadError::Kind::unexpected_end));
    }
    return std::unexpected(error(ReadError::Kind::malformed));
}

Read<bool> JsonReader::boolean() {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c == 't') {
        if (auto ok = literal("true"); !ok) return std::unexpected(ok.error());
        return true;
    }
    if (c == 'f') {
        if (auto ok = literal("false"); !ok) return std::unexpected(ok.error());
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

// False means only that no null is next, even at the end of the text, and nothing but white space
// has been consumed. The caller can go on to the typed read, which then reports any problem
// itself.
Read<bool> JsonReader::null() {
    if (peek() != 'n') return false;
    if (auto ok = literal("null"); !ok) return std::unexpected(ok.error());
    return true;
}

// Measures the number with a separate index and moves the reader only once all of it has been
// accepted, so a malformed number is reported at its first character. It skips no white space, so
// callers peek first. The view returned points into the text given to the reader and lives no
// longer than that text.
Read<std::string_view> JsonReader::number_token() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    // Past the end this gives a zero byte, which matches no character of a number, so the scans
    // below stop there without bounds checks.
    const auto at = [&](std::size_t k) { return k < text_.size() ? text_[k] : '\0'; };
    if (at(i) == '-') ++i;
    // A leading zero stands alone: `012` gives the token `0`, and the `1` left behind is refused
    // by whatever is read next.
    if (at(i) == '0') {
        ++i;
    } else if (is_digit(at(i))) {
        while (is_digit(at(i))) ++i;
    } else {
        return std::unexpected(error(i >= text_.size() ? ReadError::Kind::unexpected_end : ReadError::Kind::malformed));
    }
    if (at(i) == '.') {
        ++i;
        if (!is_digit(at(i))) return std::unexpected(error(ReadError::Kind::malformed));
        while (is_digit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        if (!is_digit(at(i))) return std::unexpected(error(ReadError::Kind::malformed));
        while (is_digit(at(i))) ++i;
    }
    advance(i - start);
    return text_.substr(start, i - start);
}

namespace {
// Only for tokens that number_token() has accepted, where a dot or an exponent letter is all that
// sets a fraction apart.
bool integral(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }
}  // namespace

Read<JsonReader::IntegerToken> JsonReader::integer_token(std::string_view kind) {
    const int c = peek();
    if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
    if (c != '-' && !is_digit(static_cast<char>(c))) return std::unexpected(invalid_type(std::string(kind)));
    // Described before the number is consumed, because describe_next() looks at what comes next
    // and the later range errors still need this text.
    IntegerToken out{{}, describe_next()};
    auto token = number_token();
    if (!token) return std::unexpected(token.error());
    out.text = *token;
    // A fraction or an exponent is no integer, even 1.0.
    if (!integral(out.text)) return std::unexpected(number_error(ReadError::Kind::invalid_type, kind, out.found));
    return out;
}

// Used once the number has been consumed, so the position is the one just behind it: for a text of
// only `256` the column is 3.
ReadError JsonReader::number_error(ReadError::Kind kind, std::string_view expected, std::string found) const {
    auto e = error(kind);
    e.expected = expected;
    e.found = std::move(found);
    return e;
}

// A number outside 64 bits and one outside min to max give the same invalid_value. With 0 to 255
// as the range, 256 converts but fails the comparison, and `found` says "integer `256`".
Read<std::int64_t> JsonReader::signed_integer(std::int64_t min, std::int64_t max, std::string_view kind) {
    auto token = integer_token(kind);
    if (!token) return std::unexpected(token.error());
    std::int64_t v = 0;
    // The token is known to be an optional minus and digits, so the conversion cannot stop early
    // and `end` needs no check.
    auto [end, ec] = std::from_chars(token->text.data(), token->text.data() + token->text.size(), v);
    if (ec != std::errc{} || v < min || v > max) {
        return std::unexpected(number_error(ReadError::Kind::invalid_value, kind, std::move(token->found)));
    }
    return v;
}

Read<std::uint64_t> JsonReader::unsigned_integer(std::uint64_t max, std::string_view kind) {
    auto token = integer_token(kind);
    if (!token) return std::unexpected(token.error());
    std::uint64_t v = 0;
    const bool negative = token->text.front() == '-';
    auto [end, ec] = std::from_chars(token->text.data(), token->text.data() + token->text.size(), v);
    // A minus sign is refused as a bad value, not a bad type, and that includes `-0`.
    if (negative || ec != std::errc{} || v > max) {
        return std::unexpected(number_error(ReadError::Kind::invalid_value, kind, std::move(token->found)));
    }
    return v;
}

// Judges by the first character alone, so a number or literal may still turn out malformed when it
// is read. White space is skipped on the way, which lets the callers use pos_ directly.
JsonReader::Token JsonReader::token_kind() {
    const int c = peek();
    switch (c) {
        case -1:
            return Token::end;
        case '{':
            return Token::object;
        case '[':
            return Token::array;
        case '"':
            return Token::string;
        case 't':
        case 'f':
            return Token::boolean;
        case 'n':
            return Token::null;
        default:
            return (c == '-' || is_digit(static_cast<char>(c))) ? Token::number : Token::other;
    }
}

std::string JsonReader::describe_next() {
    switch (token_kind()) {
        case Token::object:
            return "map";
        case Token::array:
            return "sequence";
        case Token::null:
            return "null";
        case Token::boolean:
            return fmt::format("boolean `{}`", text_[pos_] == 't' ? "true" : "false");
        case Token::string: {
            // A second reader over the rest of the text does the reading, so this one stays at the
            // start of the value. If the string is broken, the plain word "string" is used.
            JsonReader probe(text_.substr(pos_));
            auto s = probe.string();
            return s ? fmt::format("string {}", core::Json(*s).dump()) : "string";
        }
        case Token::number: {
            JsonReader probe(text_.substr(pos_));
            auto t = probe.number_token();
            if (!t) return "number";
            return fmt::format("{} `{}`", integral(*t) ? "integer" : "floating point", *t);
        }
        case Token::end:
            return "end of input";
        case Token::other:
            return "a character that starts no value";
    }
    return "?";
}

// Only a real value of another type counts as invalid_type; at the end of the text or on a stray
// character the kind changes to match. The first token_kind() call also skips the white space, so
// the position taken by error() is that of the value itself.
ReadError JsonReader::invalid_type(std::string expected) {
    const bool at_end = token_kind() == Token::end;
    const bool garbage = token_kind() == Token::other;
    auto e = error(at_end    ? ReadError::Kind::unexpected_end
                   : garbage ? ReadError::Kind::malformed
                             : ReadError::Kind::invalid_type);
    e.found = describe_next();
    e.expected = std::move(expected);
    return e;
}

// Recurses once for each nested container. enter() limits that to 127 levels, which also bounds
// the stack a hostile or broken text can use up.
Read<core::Json> JsonReader::value() {
    switch (token_kind()) {
        case Token::end:
            return std::unexpected(error(ReadError::Kind::unexpected_end));
        case Token::other:
            return std::unexpected(error(ReadError::Kind::malformed));
        case Token::null: {
            if (auto ok = literal("null"); !ok) return std::unexpected(ok.error());
            return core::Json(nullptr);
        }
        case Token::boolean: {
            auto b = boolean();
            if (!b) return std::unexpected(b.error());
            return core::Json(*b);
        }
        case Token::string: {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return core::Json(std::move(*s));
        }
        case Token::number: {
            auto t = number_token();
            if (!t) return std::unexpected(t.error());
            const char* first = t->data();
            const char* last = first + t->size();
            // Negative integers are tried as signed and the others as unsigned, so the whole of
            // both 64-bit ranges stays exact. 18446744073709551615 is kept as an integer, while
            // 18446744073709551616 fails the conversion and falls through to the double below.
            if (integral(*t)) {
                if (t->front() == '-') {
                    std::int64_t v = 0;
                    if (auto r = std::from_chars(first, last, v); r.ec == std::errc{}) return core::Json(v);
                } else {
                    std::uint64_t v = 0;
                    if (auto r = std::from_chars(first, last, v); r.ec == std::errc{}) return core::Json(v);
                }
            }
            double d = 0;
            auto r = std::from_chars(first, last, d);
            // A number that a double cannot hold, such as 1e400, is an error and does not become
            // infinity.
            if (r.ec != std::errc{}) return std::unexpected(error(ReadError::Kind::invalid_value));
            return core::Json(d);
        }
        case Token::array: {
            if (auto ok = enter('['); !ok) return std::unexpected(ok.error());
            core::Json out = core::Json::array();
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto v = value();
                if (!v) return std::unexpected(v.error());
                out.push_back(std::move(*v));
            }
            // Reached only after next_element() has consumed the closing bracket, so it gives back
            // exactly the level taken by enter().
            leave();
            return out;
        }
        case Token::object: {
            if (auto ok = enter('{'); !ok) return std::unexpected(ok.error());
            core::Json out = core::Json::object();
            bool first = true;
            while (true) {
                auto more = next_member(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto key = string();
                if (!key) return std::unexpected(key.error());
                if (auto ok = colon(); !ok) return std::unexpected(ok.error());
                auto v = value();
                if (!v) return std::unexpected(v.error());
                out[*key] = std::move(*v);  // a repeated key keeps its last value
            }
            leave();
            return out;
        }
    }
    return std::unexpected(error(ReadError::Kind::malformed));
}

// Alternates between two states: the switch consumes a scalar, an empty container or an opening
// bracket, and the inner loop deals with what may follow a finished value. For `[1,[2]]` it opens
// one level, passes 1 and the comma, opens a second level, passes 2, closes both and returns.
Read<void> JsonReader::skip() {
    // The open containers live on the heap, so a deep value costs memory,
    // never stack.
    std::vector<char> open;
    while (true) {
        // At a value.
        switch (token_kind()) {
            case Token::end:
                return std::unexpected(error(ReadError::Kind::unexpected_end));
            case Token::other:
                return std::unexpected(error(ReadError::Kind::malformed));
            case Token::object:
                advance(1);
                // An empty container is finished on the spot and never pushed; `break` leaves the
                // switch and treats it like a scalar, whereas `continue` goes on to the first
                // value inside.
                if (peek() == '}') {
                    advance(1);
                    break;
                }
                open.push_back('}');
                // The first key and its colon are consumed here and later ones after their comma,
                // so the switch is only ever entered at a value.
                if (auto k = skip_string(); !k) return k;
                if (auto c = colon(); !c) return c;
                continue;
            case Token::array:
                advance(1);
                if (peek() == ']') {
                    advance(1);
                    break;
                }
                open.push_back(']');
                continue;
            case Token::string:
                if (auto s = skip_string(); !s) return s;
                break;
            case Token::number:
                if (auto t = number_token(); !t) return std::unexpected(t.error());
                break;
            case Token::boolean:
                if (auto b = boolean(); !b) return std::unexpected(b.error());
                break;
            case Token::null:
                if (auto n = literal("null"); !n) return n;
                break;
        }
        // After a value: close what ends here, or go on to the next one.
        bool next_value = false;
        // One value can end several containers at once, so this repeats until a comma leads to
        // another value or nothing is open.
        while (!open.empty() && !next_value) {
            const int c = peek();
            if (c == -1) return std::unexpected(error(ReadError::Kind::unexpected_end));
            // Comparing with the innermost open bracket refuses mismatched pairs such as `[1}`.
            if (c == open.back()) {
                advance(1);
                open.pop_back();
            } else if (c == ',') {
                advance(1);
                if (open.back() == '}') {
                    if (auto k = skip_string(); !k) return k;
                    if (auto col = colon(); !col) return col;
                } else if (peek() == ']') {
                    return std::unexpected(error(ReadError::Kind::malformed));
                }
                next_value = true;
            } else {
                return std::unexpected(error(ReadError::Kind::malformed));
            }
        }
        // Nothing is open any more, so the value is complete; what follows it is left unread for
        // the caller.
        if (!next_value) return {};
    }
}

}  // namespace qorvi::cloud
