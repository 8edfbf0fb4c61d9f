#include "core/json.hpp"

namespace qorvi::core {

namespace {
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

template <class J>
std::optional<J> parse_as(std::string_view text) {
    J parsed = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}
}  // namespace

std::optional<Value> parse_json(std::string_view text) { return parse_as<Value>(text); }
std::optional<Json> parse_sorted_json(std::string_view text) { return parse_as<Json>(text); }

namespace {
/// Builds the value like the parser's own DOM builder and keeps the message
/// of the first syntax error instead of throwing it.
class ReportingSax {
public:
    explicit ReportingSax(Value& out) : dom_(out, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Value::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Value::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
        message_ = std::string(what);
        return false;
    }

    const std::optional<std::string>& message() const { return message_; }

private:
    nlohmann::detail::json_sax_dom_parser<Value> dom_;
    std::optional<std::string> message_;
};
}  // namespace

Outcome<Value> parse_json_reporting(std::string_view text) {
    Value out;
    ReportingSax sax(out);
    const bool ok = Value::sax_parse(text.begin(), text.end(), &sax);
    if (!ok || sax.message()) return fail(sax.message().value_or("invalid JSON"));
    return out;
}

std::string compact(const Value& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact_sorted(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact_sorted(const Value& value) { return compact_sorted(to_sorted(value)); }
std::string pretty(const Value& value) { return value.dump(2, ' ', false, kReplace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {
template <class To, class From>
To convert(const From& from) {
    if (from.is_object()) {
        To out = To::object();
        for (auto it = from.begin(); it != from.end(); ++it) out[it.key()] = convert<To>(it.value());
        return out;
    }
    if (from.is_array()) {
        To out = To::array();
        for (const auto& item : from) out.push_back(convert<To>(item));
        return out;
    }
    switch (from.type()) {
        case nlohmann::json::value_t::null: return To(nullptr);
        case nlohmann::json::value_t::boolean: return To(from.template get<bool>());
        case nlohmann::json::value_t::number_integer: return To(from.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return To(from.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return To(from.template get<double>());
        case nlohmann::json::value_t::string: return To(from.template get_ref<const std::string&>());
        case nlohmann::json::value_t::binary: return To::binary(from.get_binary());
        default: return To();
    }
}
}  // namespace

Json to_sorted(const Value& value) { return convert<Json>(value); }
Value to_ordered(const Json& value) { return convert<Value>(value); }

}  // namespace qorvi::core
