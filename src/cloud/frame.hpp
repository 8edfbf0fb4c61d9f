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

#include <optional>

#include <string>
#include <string_view>

namespace qorvi::cloud {

/// "Authorization: Bearer {}", the token unchanged (an empty one too).
http::Header bearer(std::string_view access_token);

/// A JSON request body: compact, members in ascending byte order of their keys.
http::Request json_request(std::string method, std::string url, const core::Json& body);

/// The cloud API root ("/api" on the cloud API host) followed by `path`,
/// whose arguments the caller has percent-encoded.
std::string api_url(const Settings& settings, std::string_view path);

/// The same with a record as the body, its fields in declared order.
http::Request authed_record(std::string method, const Settings& settings, std::string_view path,
                            const core::Value& record, std::string_view access_token);

/// "/devices/{id}", then "/" and `rest` when given; the id percent-encoded,
/// so that it stays one path segment.
std::string device_path(std::string_view device_id, std::string_view rest = {});

/// A request under the API root with the bearer header and no body.
http::Request authed(std::string method, const Settings& settings, std::string_view path,
                     std::string_view access_token);
/// The same with a JSON body (compact, keys in ascending byte order).
http::Request authed_json(std::string method, const Settings& settings, std::string_view path, const core::Json& body,
                          std::string_view access_token);

/// One exchange with a client made for it.
asio::awaitable<core::Outcome<http::Response>> send(const Settings& settings, http::Request request);

inline bool success(int status) { return status >= 200 && status <= 299; }

/// "HTTP {}" for a status outside 200-299; the body is left unread.
core::Outcome<void> check_status(const http::Response& response);

/// The body as text, invalid UTF-8 as U+FFFD; empty when it cannot be read.
asio::awaitable<std::string> body_text(http::Response& response);

/// For a status outside 200-299: `form` filled with the status text and the
/// body text ("HTTP {}: {}", "Upload failed (HTTP {}): {}").
asio::awaitable<core::Outcome<void>> check_status_showing_body(http::Response& response,
                                                               std::string_view form = "HTTP {}: {}");

/// The whole body read as one T; every failure is "error decoding response body".
template <class T>
asio::awaitable<core::Outcome<T>> read_answer(http::Response& response) {
    auto body = co_await response.read_body();
    if (!body) co_return core::fail(std::move(body.error()));
    auto record = from_json<T>(*body);
    if (!record) co_return core::fail(std::string(http::kDecodeError));
    co_return std::move(*record);
}

/// A list command's answer, where a body that could not be read (it broke
/// off, or it does not fit the list's record) fails with the command's own
/// sentence naming the list: the page shows a failure as it stands, and the
/// client's bare kDecodeError would not say what was being read.
template <class T>
core::Outcome<T> unreadable_as(core::Outcome<T> got, std::string_view sentence) {
    if (!got && got.error() == http::kDecodeError) return core::fail(std::string(sentence));
    return got;
}

/// How a command judges the status of its answer. By default 200-299
/// succeed and any other status fails with "HTTP {}", the body unread.
struct StatusRule {
    /// One further status read like a success (409 for a repeated
    /// registration or revocation, 404 for a removal of nothing).
    std::optional<int> also_success{};
    /// A failure reads the body and shows it: "HTTP {}: {}".
    bool show_body = false;
};

/// Sends the request and judges the status of its answer.
asio::awaitable<core::Outcome<http::Response>> exchange(const Settings& settings, http::Request request,
                                                        StatusRule rule = {});

/// exchange(), then the whole body read as one T: a record, a list, or
/// core::Json for a plain value (objects sorted by key, a repeated key
/// keeping its last value).
template <class T>
asio::awaitable<core::Outcome<T>> fetch(const Settings& settings, http::Request request, StatusRule rule = {}) {
    auto response = co_await exchange(settings, std::move(request), rule);
    if (!response) co_return core::fail(std::move(response.error()));
    co_return co_await read_answer<T>(*response);
}

/// What the interface gets of a fetched T: `pick` of it through the record
/// writer (the whole record by default).
template <class T, class Pick>
core::Outcome<core::Value> answer(core::Outcome<T> got, Pick pick) {
    if (!got) return core::fail(std::move(got.error()));
    return to_value(pick(*got));
}
template <class T>
core::Outcome<core::Value> answer(core::Outcome<T> got) {
    return answer(std::move(got), [](const T& whole) -> const T& { return whole; });
}

/// An exchange whose answer is null: the body is never read.
inline core::Outcome<core::Value> answer_null(const core::Outcome<http::Response>& got) {
    if (!got) return core::fail(got.error());
    return core::Value(nullptr);
}

}  // namespace qorvi::cloud
