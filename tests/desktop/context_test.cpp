/*
 * Pins the identity, window, icon size and update feed that build_context returns, and the version
 * texts that is_semantic_version accepts, so a new version number has to be entered here too.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

namespace qorvi::app {
namespace {

TEST(ApplicationContext, IdentityWindowAndUpdaterSettings) {
    const auto c = build_context();
    EXPECT_EQ(c.product_name, "Qorvi Duzuzoz Urarud");
    EXPECT_EQ(c.version, "0.1.25");
    EXPECT_EQ(c.identifier, "com.qorvi.controlcenter");
    EXPECT_EQ(c.package_name, "qorvi-control-center");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.content, "index.html");
    EXPECT_EQ(c.window.title, c.product_name);
    EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1440, 920));
    EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(1100, 720));
    // At four bytes a pixel, 1024 bytes make 256 pixels, as in an icon of 16 by 16.
    EXPECT_EQ(c.icon_rgba.size(), 1024u);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    // The placeholders stay unfilled in the context.
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/app/update/{{target}}/{{arch}}/{{current_version}}"));
}

// Numbers take no leading zero ("01.1.1", "1.1.1-01"), and no part of a pre-release may be empty
// ("1.1.1-", "1.0.0-a..b").
TEST(ApplicationContext, SemanticVersions) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.1.25", true},    {"1.0.0-alpha.1", true}, {"1.0.0+build.7", true}, {"1.0.0-rc.1+b", true}, {"0.1", false},
        {"0.1.25.1", false}, {"01.1.1", false},       {"1.1.1-01", false},     {"1.1.1-", false},      {"", false},
        {"v1.0.0", false},   {"1.0.0-a..b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_semantic_version(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qorvi::app
