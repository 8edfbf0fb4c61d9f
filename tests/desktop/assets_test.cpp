#include "platform/desktop/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvi::desktop {
namespace {

/// A table of our own: two files compressed here, one entry whose bytes are damaged.
struct SmallTable {
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<EmbeddedAsset> entries;

    void add(const char* key, const std::string& content) {
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        std::size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                          reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()));
        out.resize(size);
        blobs.push_back(std::move(out));
        entries.push_back({key, blobs.back().data(), blobs.back().size(), content.size()});
    }
    SmallTable() {
        blobs.reserve(8);
        add("/index.html", "<!doctype html><div id=root></div>");
        add("/assets/index-abc.js", "console.log(1)");
        entries.push_back({"/broken.css", reinterpret_cast<const std::uint8_t*>("garbage"), 7, 100});
    }
};

TEST(AssetServer, ServesKeysDecompressedWithTheirMimeTypes) {
    SmallTable t;
    const struct {
        const char* path;
        int status;
        const char* mime;
        const char* body;
    } cases[] = {
        {"/index.html", 200, "text/html", "<!doctype html><div id=root></div>"},
        {"/", 200, "text/html", "<!doctype html><div id=root></div>"},
        {"", 200, "text/html", "<!doctype html><div id=root></div>"},
        {"/assets/index-abc.js", 200, "text/javascript", "console.log(1)"},
        {"/assets/index-abc.js?v=2#top", 200, "text/javascript", "console.log(1)"},
        {"/missing.png", 404, "text/plain", "Not Found"},
        {"/INDEX.HTML", 404, "text/plain", "Not Found"},
        {"/broken.css", 404, "text/plain", "Not Found"},
        // Nothing outside the table, however the path is spelled.
        {"/../index.html", 404, "text/plain", "Not Found"},
        {"/assets/../index.html", 404, "text/plain", "Not Found"},
        {"/assets%2Findex-abc.js", 404, "text/plain", "Not Found"},
        {"/assets%2findex-abc.js", 404, "text/plain", "Not Found"},
        {"/%2e%2e/etc/passwd", 404, "text/plain", "Not Found"},
        {"/assets\\index-abc.js", 404, "text/plain", "Not Found"},
        {"index.html", 404, "text/plain", "Not Found"},
        {"/etc/passwd", 404, "text/plain", "Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = serve_asset(t.entries, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.mime, c.mime);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(AssetServer, MimeTypesByExtension) {
    const struct {
        const char* key;
        const char* mime;
    } cases[] = {
        {"/a.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/a.css", "text/css"},
        {"/a.png", "image/png"},
        {"/a.PNG", "image/png"},
        {"/a.svg", "image/svg+xml"},
        {"/a.json", "application/json"},
        {"/a.woff2", "font/woff2"},
        {"/a", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.key), c.mime) << c.key;
}

TEST(AssetServer, EveryEmbeddedEntryServesWhole) {
    const auto& table = embedded_assets();
    ASSERT_FALSE(table.empty());
    bool has_index = false;
    for (const auto& a : table) {
        SCOPED_TRACE(a.key);
        auto r = serve_asset(table, a.key);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), a.size);
        EXPECT_EQ(r.mime, mime_type_for(a.key));
        has_index |= std::string_view(a.key) == "/index.html";
    }
    EXPECT_TRUE(has_index);
    // The page with the root the interface renders into (it holds the shell's
    // frame until then).
    EXPECT_NE(serve_asset(table, "/").body.find("<div id=\"root\">"), std::string::npos);
}

}  // namespace
}  // namespace qorvi::desktop
