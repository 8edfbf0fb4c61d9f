#include "device_service/json_text.hpp"

namespace qorvi::device_service {

namespace {

/// The library's DOM builder, with the error message and the top-level
/// member names kept.
class Reader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<core::Value>;
    explicit Reader(JsonText& out) : out_(out), dom_(out.value, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(core::Value::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(core::Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(core::Value::number_float_t v, const core::Value::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(core::Value::string_t& v) { return dom_.string(v); }
    bool binary(core::Value::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        ++depth_;
        return dom_.start_object(n);
    }
    bool key(core::Value::string_t& k) {
        if (depth_ == 1) out_.top_level_keys.push_back(k);
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        ++depth_;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last, const Exception& ex) {
        error_ = ex.what();
        // Without the library's "[json.exception.parse_error.101] " tag.
        if (auto tag_end = error_.find("] "); error_.starts_with("[json.exception.") && tag_end != std::string::npos)
            error_.erase(0, tag_end + 2);
        return dom_.parse_error(position, last, ex);
    }

    const std::string& error() const { return error_; }

private:
    JsonText& out_;
    Dom dom_;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

core::Outcome<JsonText> parse_json_text(std::string_view text) {
    JsonText out;
    Reader reader(out);
    if (!core::Value::sax_parse(text.begin(), text.end(), &reader)) {
        return core::fail(reader.error().empty() ? std::string("unreadable JSON") : reader.error());
    }
    return out;
}

std::string_view json_kind(const core::Value& value) {
    switch (value.type()) {
        case core::Value::value_t::null: return "null";
        case core::Value::value_t::boolean: return "a boolean";
        case core::Value::value_t::string: return "a string";
        case core::Value::value_t::array: return "an array";
        case core::Value::value_t::object: return "an object";
        case core::Value::value_t::binary: return "binary data";
        default: return "a number";
    }
}

}  // namespace qorvi::device_service
