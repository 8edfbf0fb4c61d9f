#pragma once
// The newest published firmware of a device variant: the one cloud query
// without a token, outside the /api root.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace qorvi::cloud {

/// GET /firmware/latest?variant=… on the cloud API host; answers the
/// FirmwareLatest record, "not_found" for a 404, "HTTP {}" for any other
/// status outside 200-299.
asio::awaitable<core::Outcome<core::Value>> cloud_get_firmware_latest(std::string variant, Settings settings);

}  // namespace qorvi::cloud
