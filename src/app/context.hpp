#pragma once
// The application context: the application's identity, its one window, the
// updater's settings and the interface's files, all fixed when it is built.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::app {

struct WindowSettings {
    std::string label;
    std::string content;  // the embedded page it shows
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

/// Where the update feed lies on the cloud API host.
inline constexpr std::string_view kUpdateFeedPath = "/app/update/{{target}}/{{arch}}/{{current_version}}";

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string package_authors;
    WindowSettings window;
    /// The default window icon: 16 x 16 RGBA pixels (1,024 bytes).
    std::vector<std::uint8_t> icon_rgba;
    UpdaterSettings updater;
};

/// True for a semantic version "MAJOR.MINOR.PATCH" with an optional
/// "-pre-release" and "+build" (no leading zeros in the numbers).
bool is_semantic_version(const std::string& text);

/// Builds the context; throws when the version is not a semantic version.
/// It runs on a thread of its own with an 8 MiB stack.
ApplicationContext build_context();

}  // namespace qorvi::app
