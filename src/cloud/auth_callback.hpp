#pragma once
// The loopback listener that receives the browser's sign-in redirect: one
// connection on 127.0.0.1 at the caller's port, answered with a short page,
// its request target handed back split into path and query. It checks
// nothing of the sign-in itself (path, state, code): the caller does.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::cloud {

/// The page the browser is shown once the redirect has arrived.
inline constexpr std::string_view kAuthCallbackPage =
    "<html><body><h2>Qorvi sign-in complete.</h2><p>You can close this tab and return to Qorvi Duzuzoz "
    "Urarud.</p></body></html>";
/// The most of the request that is ever looked at: one read of this size.
inline constexpr std::size_t kAuthCallbackReadSize = 4096;
/// The shortest wait for the browser, whatever the caller asks for.
inline constexpr std::uint64_t kAuthCallbackShortestWaitMs = 1000;

/// The redirect's request target, split at its first "?".
struct AuthCallbackTarget {
    std::string path;
    std::string query;
};
core::Value to_json(const AuthCallbackTarget& target);
inline constexpr core::MemberShape kAuthCallbackMembers[] = {{"path", "text"}, {"query", "text"}};
inline constexpr core::RecordShape kAuthCallbackShape{"AuthCallback", kAuthCallbackMembers};

/// The target of a request whose first line is "GET <target> ...", taken
/// from the bytes one read delivered; nothing for anything else (no data, a
/// first line that does not begin with "GET ", no target).
std::optional<AuthCallbackTarget> parse_auth_callback_request(std::span<const std::uint8_t> received);

/// The answer written to the browser: the head and the page.
std::string auth_callback_response();

/// Waits on 127.0.0.1:`port` for the one redirect, at most the larger of
/// `timeout_ms` and 1000 ms from the bind, and answers its `AuthCallbackTarget`.
asio::awaitable<core::Outcome<core::Value>> wait_for_cloud_auth_callback(std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace qorvi::cloud
