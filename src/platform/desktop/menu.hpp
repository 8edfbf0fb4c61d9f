#pragma once
// The application menu as plain data, built first and then shown by the
// window; the model is what tests look at.

#include "core/outcome.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qorvi::desktop {

struct MenuItem {
    enum class Kind { submenu, action, separator };
    Kind kind = Kind::action;
    std::string id;  // what activating it reports (actions only)
    std::string text;  // the label, with "_" before a mnemonic
    std::string accelerator;  // GTK accelerator text, empty for none
    bool enabled = true;
    std::vector<MenuItem> items;  // submenus only

    static MenuItem submenu(std::string text, std::vector<MenuItem> items);
    static MenuItem action(std::string id, std::string text, std::string accelerator = {});
    static MenuItem separator();
};

using MenuBar = std::vector<MenuItem>;

inline constexpr std::string_view kCheckForUpdatesId = "check_for_updates";
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";

/// The usual menus of a desktop application: File, Edit, View, Window, Help.
/// Their actions are the host's own ("app.quit", "edit.copy", ...).
MenuBar default_menu();

/// The application's menu: the default menu with a separator and "Check for
/// Updates…" appended to its last submenu. When the last top-level entry is
/// no submenu (or there is none), the default menu stays as it is.
MenuBar build_app_menu(MenuBar base = default_menu());

}  // namespace qorvi::desktop

#include "core/json.hpp"

#include <functional>

namespace qorvi::desktop {

/// Handles an activation of the application's own menu items: the "Check for
/// Updates…" item sends "menu://check-for-updates" with null to the page.
/// Answers whether the id was one of them; any other id emits nothing.
bool handle_menu_event(std::string_view id, const std::function<void(std::string_view, const core::Value&)>& emit);

}  // namespace qorvi::desktop
