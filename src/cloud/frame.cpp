/*
 * Builds the requests of the cloud commands and carries them as far as a judged response. A path
 * goes through api_url into one of the authed helpers, which add the bearer header; exchange then
 * sends the request and applies the StatusRule, giving back either a response whose body is still
 * unread or an error text. Nothing is kept between calls, but the coroutines take Settings and
 * Response by reference, so the caller must keep them alive until the await has ended.
 */
#include "cloud/frame.hpp"

#include "core/text.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

#include <span>

namespace qorvi::cloud {

http::Header bearer(std::string_view access_token) {
    return http::Header{"Authorization", fmt::format("Bearer {}", access_token)};
}

http::Request json_request(std::string method, std::string url, const core::Json& body) {
    return http::Request{.method = std::move(method),
                         .url = std::move(url),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = core::compact_sorted(body)};
}

// Plain joining, so the path must bring its own leading slash: "/devices" becomes "/api/devices"
// after the base.
std::string api_url(const Settings& settings, std::string_view path) {
    return fmt::format("{}/api{}", settings.api_base, path);
}

std::string device_path(std::string_view device_id, std::string_view rest) {
    std::string path = "/devices/" + http::percent_encode(device_id);
    // Only the id is encoded above; the rest goes in as it stands, so that it may hold several
    // segments, and a caller encodes the variable parts of it.
    if (!rest.empty()) path += fmt::format("/{}", rest);
    return path;
}

http::Request authed(std::string method, const Settings& settings, std::string_view path,
                     std::string_view access_token) {
    return http::Request{
        .method = std::move(method), .url = api_url(settings, path), .headers = {bearer(access_token)}};
}

http::Request authed_json(std::string method, const Settings& settings, std::string_view path, const core::Json& body,
                          std::string_view access_token) {
    auto request = json_request(std::move(method), api_url(settings, path), body);
    request.headers.push_back(bearer(access_token));
    return request;
}

http::Request authed_record(std::string method, const Settings& settings, std::string_view path,
                            const core::Value& record, std::string_view access_token) {
    return http::Request{.method = std::move(method),
                         .url = api_url(settings, path),
                         .headers = {{"Content-Type", "application/json"}, bearer(access_token)},
                         .body = core::compact(record)};
}

asio::awaitable<core::Outcome<http::Response>> send(const Settings& settings, http::Request request) {
    co_return co_await http::send(settings.trust, std::move(request));
}

core::Outcome<void> check_status(const http::Response& response) {
    if (success(response.status())) return {};
    return core::fail(fmt::format("HTTP {}", http::status_text(response.status())));
}

asio::awaitable<std::string> body_text(http::Response& response) {
    auto body = co_await response.read_body();
    // A failed read gives an empty text rather than an error, so that the status failure being
    // reported is not lost behind it.
    if (!body) co_return std::string();
    co_return core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
}

asio::awaitable<core::Outcome<void>> check_status_showing_body(http::Response& response, std::string_view form) {
    if (success(response.status())) co_return core::Outcome<void>{};
    const std::string body = co_await body_text(response);
    // The form is known only at run time, so fmt cannot check it when compiling: it may use two
    // arguments, status text then body, and one asking for a third would throw.
    co_return core::fail(fmt::format(fmt::runtime(form), http::status_text(response.status()), body));
}

asio::awaitable<core::Outcome<http::Response>> exchange(const Settings& settings, http::Request request,
                                                        StatusRule rule) {
    auto response = co_await send(settings, std::move(request));
    if (!response) co_return core::fail(std::move(response.error()));
    // Returned before any judging and with the body unread, so that fetch can still decode it:
    // with also_success at 409, a 409 passes while a 404 goes on to fail.
    if (rule.also_success && response->status() == *rule.also_success) co_return std::move(*response);
    // Two statements, not one conditional expression: g++ 12 miscompiles a
    // co_await inside "?:".
    core::Outcome<void> judged;
    if (rule.show_body) {
        judged = co_await check_status_showing_body(*response);
    } else {
        judged = check_status(*response);
    }
    if (!judged) co_return core::fail(std::move(judged.error()));
    co_return std::move(*response);
}

}  // namespace qorvi::cloud
