/*
 * Assembles the application's fixed settings from build constants and literals, and draws the
 * default icon in memory instead of loading it. The version is checked as soon as it is set, and a
 * bad one ends the build with an exception, so no caller receives a context with a malformed
 * version. The check cuts the text into core, pre-release and build parts and tests each with the
 * two helpers for dot-separated pieces.
 */
#include "app/context.hpp"

#include "app/build_settings.hpp"
#include "core/paths.hpp"

#include <cmath>
#include <stdexcept>

namespace qorvi::app {

namespace {

// Works on characters and never converts to a number, so a very long run of digits cannot
// overflow.
bool numeric_identifier(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // A lone "0" passes and so does "10", but "01" is refused for its leading zero.
    return s.size() == 1 || s[0] != '0';
}

// Checks a list such as "rc.1", where each piece must be non-empty and made of ASCII letters,
// digits or hyphens. The flag adds the rule for pre-releases: "1.0.0-01" is refused, while
// "1.0.0+01" is accepted because build parts may keep leading zeros.
bool dotted_identifiers(const std::string& s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Catches doubled, leading and trailing dots. For "rc." the second round starts at the end
        // of the text, where substr gives an empty piece.
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
            all_digits &= c >= '0' && c <= '9';
        }
        // Only pieces made wholly of digits count as numbers, so "01" fails here but "0a" passes.
        if (numeric_without_leading_zero && all_digits && !numeric_identifier(part)) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// A round blue badge on a transparent ground.
std::vector<std::uint8_t> default_icon() {
    // Four bytes a pixel, 1,024 in all. Zero filling makes each pixel fully transparent until the
    // loop paints it.
    std::vector<std::uint8_t> px(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The centre 7.5 lies between pixels 7 and 8, which keeps the disc symmetrical. The
            // nearest pixels of row 0 are about 7.52 away, just over the radius, so the outermost
            // rows and columns stay transparent.
            const double d = std::hypot(x - 7.5, y - 7.5);
            auto* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
            if (d <= 7.5) {
                p[0] = 0x36, p[1] = 0x5d, p[2] = 0x85, p[3] = 0xff;
                // Repaints the middle in a lighter colour. The commas keep all three assignments
                // under the condition, and the alpha set just before stays opaque.
                if (d <= 3.0) p[0] = 0xee, p[1] = 0xf4, p[2] = 0xfb;
            }
        }
    }
    return px;
}

}  // namespace

bool is_semantic_version(const std::string& text) {
    std::string core = text, pre, build;
    // The build part has to come off first. In "1.0.0-rc+5", cutting at the hyphen first would
    // leave "rc+5" as the pre-release, and its plus sign would be refused. A second plus ends up
    // inside the build part and is refused there.
    if (auto plus = core.find('+'); plus != std::string::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        if (!dotted_identifiers(build, false)) return false;
    }
    // The cut is at the first hyphen, so "1.0.0-a-b" has the pre-release "a-b". A hyphen with
    // nothing after it gives an empty pre-release, which is refused.
    if (auto dash = core.find('-'); dash != std::string::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        if (!dotted_identifiers(pre, true)) return false;
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        if (!numeric_identifier(core.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

ApplicationContext build_context() {
    ApplicationContext c;
    c.product_name = "Qorvi Duzuzoz Urarud";
    c.version = build::kVersion;
    if (!is_semantic_version(c.version)) throw std::runtime_error("the version is not a semantic version");
    c.identifier = core::kAppIdentifier;
    c.package_name = "qorvi-control-center";
    c.package_description = "Cross-platform Qorvi duzuzoz urarud";
    c.package_authors = "you";
    // The title is copied from the product name, which must therefore be set before this point.
    c.window = WindowSettings{.label = "main",
                              .content = "index.html",
                              .title = c.product_name,
                              .width = 1440,
                              .height = 920,
                              .min_width = 1100,
                              .min_height = 720};
    c.icon_rgba = default_icon();
    // The two pieces are joined without a separator, as the feed path brings its own leading
    // slash. Its placeholders in double braces go into the endpoint unfilled.
    c.updater.endpoints = {std::string(build::kCloudApiBase) + std::string(kUpdateFeedPath)};
    c.updater.pubkey = build::kUpdaterPubkey;
    return c;
}

}  // namespace qorvi::app
