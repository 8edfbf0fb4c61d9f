/*
 * Decides what a page may ask of the host, by fixed lists and with refusal as the default.
 * check_permission looks an operation up in a constant table and also requires the right window
 * label. opener_url_allowed judges a URL by its scheme alone, apart from the slashes it wants
 * after http and https. Neither keeps state, so calls may come in any order.
 */
#include "platform/desktop/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qorvi::desktop {

namespace {
// The size is part of the type: one entry too many fails to compile, while one too few leaves an
// empty string at the end, which would match an empty operation name. Change the number, and the
// count in each group's heading, together with the entries.
constexpr std::array<std::string_view, 96> kGranted = {
    // application (7)
    "app:version",
    "app:name",
    "app:framework-version",
    "app:identifier",
    "app:bundle-type",
    "app:register-listener",
    "app:remove-listener",
    // events (4)
    "event:emit",
    "event:emit-to",
    "event:listen",
    "event:unlisten",
    // images (5)
    "image:from-bytes",
    "image:from-path",
    "image:new",
    "image:rgba",
    "image:size",
    // menus (22)
    "menu:append",
    "menu:create-default",
    "menu:get",
    "menu:insert",
    "menu:is-checked",
    "menu:is-enabled",
    "menu:items",
    "menu:new",
    "menu:popup",
    "menu:prepend",
    "menu:remove",
    "menu:remove-at",
    "menu:set-accelerator",
    "menu:set-as-app-menu",
    "menu:set-as-help-menu-for-nsapp",
    "menu:set-as-window-menu",
    "menu:set-as-windows-menu-for-nsapp",
    "menu:set-checked",
    "menu:set-enabled",
    "menu:set-icon",
    "menu:set-text",
    "menu:text",
    // opener (2)
    "opener:open-url",
    "opener:reveal-item-in-dir",
    // paths (8)
    "path:basename",
    "path:dirname",
    "path:extname",
    "path:is-absolute",
    "path:join",
    "path:normalize",
    "path:resolve",
    "path:resolve-directory",
    // process (2)
    "process:exit",
    "process:restart",
    // resources (1)
    "resources:close",
    // tray (11)
    "tray:get-by-id",
    "tray:new",
    "tray:remove-by-id",
    "tray:set-icon",
    "tray:set-icon-as-template",
    "tray:set-menu",
    "tray:set-show-menu-on-left-click",
    "tray:set-temp-dir-path",
    "tray:set-title",
    "tray:set-tooltip",
    "tray:set-visible",
    // updater (4)
    "updater:check",
    "updater:download",
    "updater:download-and-install",
    "updater:install",
    // web view (4)
    "webview:get-all-webviews",
    "webview:internal-toggle-devtools",
    "webview:webview-position",
    "webview:webview-size",
    // window (26)
    "window:available-monitors",
    "window:current-monitor",
    "window:cursor-position",
    "window:get-all-windows",
    "window:inner-position",
    "window:inner-size",
    "window:internal-toggle-maximize",
    "window:is-always-on-top",
    "window:is-closable",
    "window:is-decorated",
    "window:is-enabled",
    "window:is-focused",
    "window:is-fullscreen",
    "window:is-maximizable",
    "window:is-maximized",
    "window:is-minimizable",
    "window:is-minimized",
    "window:is-resizable",
    "window:is-visible",
    "window:monitor-from-point",
    "window:outer-position",
    "window:outer-size",
    "window:primary-monitor",
    "window:scale-factor",
    "window:theme",
    "window:title",
};
}  // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const std::string_view> granted_operations() { return kGranted; }

core::Outcome<void> check_permission(std::string_view window_label, std::string_view operation) {
    // Both tests are exact and case-sensitive; there are no wildcards, so granting a new operation
    // means adding its full name to the table.
    if (window_label == kMainWindow && std::find(kGranted.begin(), kGranted.end(), operation) != kGranted.end()) {
        return {};
    }
    return core::fail(fmt::format("{} not allowed on window {}", operation, window_label));
}

bool opener_url_allowed(std::string_view url) {
    // The first colon ends the scheme, so later ones, as before a port, stay in the rest. Text
    // without a colon has no scheme and is refused.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    // Schemes are case-insensitive, so "HTTPS" must match "https". The cast to unsigned char is
    // needed because tolower is undefined for negative values, which a plain char may hold.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return true;
    if (scheme == "http" || scheme == "https") return rest.starts_with("//");
    return false;
}

}  // namespace qorvi::desktop
