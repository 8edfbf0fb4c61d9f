#pragma once
// Our HTTPS client over libcurl. Each call is made from nothing: a new easy
// handle, a new connection with a full TLS handshake, and no connection, TLS
// session or name lookup kept afterwards. The defaults are fixed here and
// nowhere else: HTTP/1.1 only, "Accept: */*", no user agent, no content
// encoding, no "Expect: 100-continue", no time-out and no size limit unless
// the request sets them, redirects followed by our own code (at most ten),
// and only http and https.
//
// Transfers are driven by libcurl's multi interface from Asio, with one
// multi handle for all the calls made from an io_context (the application's
// runtime), on a thread of its own: a wait holds no worker thread, and any
// number of calls may be in flight.
//
// The client writes no log line and keeps libcurl's verbose output off, so
// that a token in a header never shows anywhere.

#include "core/clock.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::http {

/// The client's own error texts.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kDecodeError = "error decoding response body";
/// A request's limits (Request::idle_limit, Request::max_body) passed.
inline constexpr std::string_view kIdleError = "the server sent nothing for too long";
inline constexpr std::string_view kTooLargeError = "response body larger than the limit";
/// A request's time limit (Request::total_limit) passed.
inline constexpr std::string_view kTimeLimitError = "the answer did not arrive within the time limit";
std::string sending_error(std::string_view url);  // "error sending request for url ({})"
std::string redirect_error(std::string_view url);  // "error following redirect for url ({})"

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

/// The roots the client trusts: the CA bundle, and one further CA file that
/// the test hosts add for the stand-in servers. Nothing comes from the
/// environment.
struct Trust {
    std::filesystem::path ca_bundle;
    std::optional<std::filesystem::path> extra_ca{};
};

struct Request {
    std::string method = "GET";
    std::string url;
    /// Sent after the client's own "Accept"; each value is checked.
    std::vector<Header> headers{};
    /// Sent with its Content-Length; a POST or PUT without one sends an
    /// empty body of length 0.
    std::optional<std::string> body{};
    /// Refuses plain http, for this request and every redirect it follows
    /// (kBuilderError), so that nothing of it travels unencrypted.
    bool https_only = false;
    /// Ends the transfer once nothing has moved on its connection for this
    /// long, from the connection's start through the head and the body
    /// (kIdleError), so that a server that accepts and then says nothing
    /// holds no caller for good. Each redirect followed has its own. Runs on
    /// the core clock as a limit guarding real I/O.
    std::optional<core::Clock::duration> idle_limit{};
    /// Ends the request once this long has passed since send() began,
    /// however steadily bytes arrive: the redirects followed, the final head
    /// and the whole body share it (kTimeLimitError), so that a server that
    /// trickles a byte now and then holds no caller for good either. Runs on
    /// the core clock as a limit guarding real I/O.
    std::optional<core::Clock::duration> total_limit{};
    /// The most bytes the final answer's body may have: a success (2xx)
    /// that declares a Content-Length above it fails send() before a byte of
    /// the body is kept (another status is answered, and its body fails to
    /// read), and a body without one ends as soon as it grows past it
    /// (kTooLargeError).
    std::optional<std::uint64_t> max_body{};
};

class Transfer;
struct Answer;

/// An answer whose head has arrived. Its body keeps arriving in the
/// background; dropping the answer without reading it ends the transfer.
class Response {
public:
    Response(std::shared_ptr<Transfer> transfer, std::unique_ptr<Answer> answer);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    const std::vector<Header>& headers() const;
    /// The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
    /// The address that answered, after redirects.
    const std::string& url() const;

    /// The whole body; kDecodeError when it breaks off or falls short of its
    /// Content-Length, or the text of the request's limit that ended it.
    asio::awaitable<core::Outcome<std::string>> read_body();
    /// The bytes that arrived since the last read, waiting for some; none
    /// once the body has ended; kDecodeError as above. Not mixed with
    /// read_body().
    asio::awaitable<core::Outcome<std::optional<std::string>>> read_some();

private:
    // While the transfer goes on.
    std::shared_ptr<Transfer> transfer_;
    std::unique_ptr<Answer> answer_;
};

/// Sends `request` and waits for the head of the final answer. Failures are
/// the client's texts above; a final success that declares a body above the
/// request's max_body is kTooLargeError.
asio::awaitable<core::Outcome<Response>> send(const Trust& trust, Request request);

}  // namespace qorvi::http
