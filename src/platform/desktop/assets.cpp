/*
 * Answers a request path from a table of Brotli-compressed files. The path loses its query or
 * fragment, is refused if its shape is odd, and is then compared as literal text with the keys;
 * the entry that matches is unpacked for this one response and labelled by its extension. Nothing
 * is cached, so a repeated request unpacks its file again.
 */
#include "platform/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qorvi::desktop {

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain"},
    }};
    const auto dot = key.rfind('.');
    // The dot counts only in the last segment: "/app.JS" gives ".js" and text/javascript, while
    // "/v1.2/readme" has a slash after its dot and gets the general type.
    if (dot != std::string_view::npos && key.find('/', dot) == std::string_view::npos) {
        std::string ext(key.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const auto& [e, type] : kTypes)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

namespace {
AssetResponse not_found() { return {404, "text/plain", "Not Found"}; }

bool suspicious(std::string_view path) {
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Two characters must follow the "%", so a path ending in "%2" is passed over without
        // reading beyond its end.
        if (path[i] != '%' || i + 2 >= path.size()) continue;
        const char a = path[i + 1], b = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i + 2])));
        if (a == '2' && b == 'f') return true;  // an encoded "/"
        if (a == '5' && b == 'c') return true;  // an encoded "\"
        if (a == '2' && b == 'e') return true;  // an encoded "."
    }
    // A ".." segment anywhere.
    std::size_t start = 0;
    // start may equal the size, which covers the empty segment after a final slash; one step more
    // ends the loop before substr could throw.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/' || suspicious(path)) return not_found();

    for (const auto& asset : table) {
        if (path != asset.key) continue;
        std::string body(asset.size, '\0');
        // Goes in as the room available and comes back as the bytes written, so an entry that
        // unpacks shorter than its recorded size is caught too.
        std::size_t out_size = body.size();
        if (BrotliDecoderDecompress(asset.packed_size, asset.packed, &out_size,
                                    reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
            out_size != asset.size) {
            return not_found();  // a damaged entry is served as absent, never half
        }
        return {200, std::string(mime_type_for(path)), std::move(body)};
    }
    return not_found();
}

}  // namespace qorvi::desktop
