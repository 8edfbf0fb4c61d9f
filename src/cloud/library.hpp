#pragma once
// The maker's audio: the cloud's audio library for a signed-in user, and the
// public audio index on the object-storage host.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace qorvi::cloud {

/// GET /library, with "?type=…" only when an item type is given (an empty
/// one too); the `items` array.
asio::awaitable<core::Outcome<core::Value>> cloud_list_library(std::string access_token,
                                                               std::optional<std::string> item_type, Settings settings);
/// GET /library/{itemId}/download; the `download_url` text.
asio::awaitable<core::Outcome<core::Value>> cloud_get_library_download_url(std::string item_id,
                                                                           std::string access_token, Settings settings);
/// GET /mp3/files.json on the object-storage host, without a token: a JSON
/// array of texts, in file order.
asio::awaitable<core::Outcome<core::Value>> fetch_mp3_list(Settings settings);

}  // namespace qorvi::cloud
