#pragma once
// The steps every cloud command shares: a new client per call, the bearer
// header, the status judged by its number (the server's phrase is never
// shown), the body read whole and decoded into a record.

#include "cloud/record_io.hpp"
#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/http/client.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qorvi::cloud {

/// "Authorization: Bearer {}", the token unchanged (an empty one too).
http::Header bearer(std::string_view access_token);

/// A JSON request body: compact, members in ascending byte order of their keys.
http::Request json_request(std::string method, std::string url, const core::Json& body);

/// One exchange with a client made for it.
asio::awaitable<core::Outcome<http::Response>> send(const Settings& settings, http::Request request);

inline bool success(int status) { return status >= 200 && status <= 299; }

/// "HTTP {}" for a status outside 200-299; the body is left unread.
core::Outcome<void> check_status(const http::Response& response);

/// The body as text, invalid UTF-8 as U+FFFD; empty when it cannot be read.
asio::awaitable<std::string> body_text(http::Response& response);

/// The whole body read as one T; every failure is "error decoding response body".
template <class T>
asio::awaitable<core::Outcome<T>> read_answer(http::Response& response) {
    auto body = co_await response.read_body();
    if (!body) co_return core::fail(std::move(body.error()));
    auto record = from_json<T>(*body);
    if (!record) co_return core::fail(std::string(http::kDecodeError));
    co_return std::move(*record);
}

}  // namespace qorvi::cloud
