#pragma once
// A strict pull reader over one JSON text, for the cloud records: it sees a
// key given twice (nlohmann's tree parser cannot), tells integers from
// fractions and exponents, keeps a budget of 127 nested levels for what it
// keeps, and skips what it discards at any depth without recursion.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qorvi::cloud {

struct ReadError {
    enum class Kind {
        unexpected_end,
        malformed,
        invalid_type,
        invalid_value,
        invalid_length,
        missing_field,
        duplicate_field,
        trailing_characters,
        nesting_limit,
    };
    Kind kind;
    std::size_t line = 1;
    std::size_t column = 0;
    /// The key of a missing or duplicate field.
    std::string key{};
    /// What an invalid type or length expected ("struct CloudFileInfo with 3 elements").
    std::string expected{};
    /// What was found instead ("integer `5`", "3 elements").
    std::string found{};

    /// For diagnostics only; no such text reaches the interface.
    std::string message() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

class JsonReader {
public:
    /// The levels a kept value may nest, the outermost bracket counted.
    static constexpr int kMaxDepth = 127;

    explicit JsonReader(std::string_view text) : text_(text) {}

    /// The next character after white space, or -1 at the end.
    int peek();
    /// Only white space remains.
    Read<void> finish();

    /// Consumes "{" or "[" and takes one level of the budget.
    Read<void> enter(char open);
    void leave() { --depth_; }
    /// Inside an object: true before a member (its key is next), false after
    /// the closing "}". `first` tracks the commas.
    Read<bool> next_member(bool& first);
    /// Inside an array: true before an element, false after "]".
    Read<bool> next_element(bool& first);

    Read<std::string> string();
    Read<void> colon();
    Read<bool> boolean();
    /// Consumes "null" when it comes next.
    Read<bool> null();
    Read<std::int64_t> signed_integer(std::int64_t min, std::int64_t max, std::string_view kind);
    Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view kind);

    /// Any JSON value, kept: objects sorted by key, a repeated key keeps its
    /// last value; integers beyond 64 bits become doubles.
    Read<core::Json> value();
    /// Any well-formed JSON value, discarded, at any depth.
    Read<void> skip();

    ReadError error(ReadError::Kind kind) const;
    /// An invalid type at the next value, naming what it holds.
    ReadError invalid_type(std::string expected);

private:
    enum class Token { object, array, string, number, boolean, null, other, end };
    Token token_kind();
    /// What the next value is, in words ("string \"a\"", "map").
    std::string describe_next();
    Read<std::string_view> number_token();
    struct IntegerToken {
        std::string_view text;
        std::string found;
    };
    /// The next number, refused unless it is written as an integer.
    Read<IntegerToken> integer_token(std::string_view kind);
    ReadError number_error(ReadError::Kind kind, std::string_view expected, std::string found) const;
    Read<void> literal(std::string_view word);
    Read<void> skip_string();
    void advance(std::size_t n);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    int depth_ = 0;
};

}  // namespace qorvi::cloud
