#pragma once
// The interface's files, carried compressed in the executable and served to
// the web view by URL path. Only the table's keys are ever served: a path is
// never turned into a file name, so nothing outside the table can be reached.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::desktop {

struct EmbeddedAsset {
    const char* key;  // the URL path, with a leading slash
    const std::uint8_t* packed;  // Brotli-compressed bytes
    std::size_t packed_size;
    std::size_t size;  // unpacked
};

/// The table generated at build time from the interface build.
const std::vector<EmbeddedAsset>& embedded_assets();

struct AssetResponse {
    int status;  // 200 or 404
    std::string mime;
    std::string body;
};

/// The MIME type for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

/// Serves one request path ("/" means "/index.html"; a query or fragment is
/// ignored). A path that is not a key, or that carries "..", a backslash or
/// an encoded slash, answers 404.
AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

}  // namespace qorvi::desktop
