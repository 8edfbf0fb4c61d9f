#pragma once
// The parser's own value builder with two additions that every parse of the
// back end needs: it keeps the parser's message instead of throwing it, and
// it refuses nesting past `kMaxJsonDepth` before that level is built.
//
// The bound matters because the library copies and destroys values
// recursively (a growing ordered object copies its members, an answer copies
// its arguments): a value nested a hundred thousand levels deep would end the
// process with a stack overflow long after the parser itself accepted it.
// Readers that need more than the value (the member names as they stood in
// the text, say) derive from this and hide the callbacks they extend.

#include "core/json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::core {

template <class J>
class BoundedJsonBuilder {
public:
    explicit BoundedJsonBuilder(J& out) : dom_(out, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
    bool string(typename J::string_t& v) { return dom_.string(v); }
    bool binary(typename J::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(typename J::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last, const Exception& ex) {
        std::string_view what = ex.what();
        // Without the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        error_ = std::string(what);
        return dom_.parse_error(position, last, ex);
    }

    /// Arrays and objects open around the current point of the text.
    std::size_t depth() const { return depth_; }
    /// Why the parse stopped: the parser's message, or the nesting bound.
    const std::optional<std::string>& error() const { return error_; }

private:
    bool enter() {
        if (depth_ >= kMaxJsonDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t depth_ = 0;
    std::optional<std::string> error_;
};

/// Parses exactly one value of the text with `builder`; false when it stopped.
template <class J, class Builder>
bool build_json(std::string_view text, Builder& builder) {
    const bool ok = J::sax_parse(text.begin(), text.end(), &builder);
    return ok && !builder.error();
}

}  // namespace qorvi::core
