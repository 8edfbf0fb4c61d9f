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

asio::awaitable<core::Outcome<http::Response>> send(const Settings& settings, http::Request request) {
    co_return co_await http::send(settings.trust, std::move(request));
}

core::Outcome<void> check_status(const http::Response& response) {
    if (success(response.status())) return {};
    return core::fail(fmt::format("HTTP {}", http::status_text(response.status())));
}

asio::awaitable<std::string> body_text(http::Response& response) {
    auto body = co_await response.read_body();
    if (!body) co_return std::string();
    co_return core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
}

}  // namespace qorvi::cloud
