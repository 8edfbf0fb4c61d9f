#include "platform/desktop/assets.hpp"
#include "platform/desktop/app_logo.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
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

/// The RGBA bytes of one pixel.
std::array<guchar, 4> pixel(GdkPixbuf* picture, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The About dialog's picture is the logo of the embedded files, decoded at the
// size the dialog draws; a table without it, or with bytes that are no
// picture, gives none (the dialog would draw a missing image).
TEST(AppLogo, IsTheEmbeddedLogoAtTheSizeDrawn) {
    // A logo of the test's own, larger than drawn: its left half red, its right half clear.
    GdkPixbuf* made = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 300, 300);
    gdk_pixbuf_fill(made, 0x00000000);
    GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(made, 0, 0, 150, 300);
    gdk_pixbuf_fill(left, 0xff0000ff);
    g_object_unref(left);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(made, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(made);
    SmallTable with_logo;
    with_logo.add(kAppLogoKey.data(), std::string(png, png_size));
    g_free(png);

    GdkPixbuf* logo = app_logo(with_logo.entries, 128);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(logo));
    EXPECT_EQ(pixel(logo, 20, 64), (std::array<guchar, 4>{0xff, 0x00, 0x00, 0xff}));
    EXPECT_EQ(pixel(logo, 108, 64)[3], 0);
    g_object_unref(logo);

    SmallTable damaged;
    damaged.add(kAppLogoKey.data(), "not a picture");
    EXPECT_EQ(app_logo(SmallTable{}.entries, 128), nullptr);
    EXPECT_EQ(app_logo(damaged.entries, 128), nullptr);
}

}  // namespace
}  // namespace qorvi::desktop
