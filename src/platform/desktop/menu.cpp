/*
 * Builds the application's menu as a tree of MenuItem values and answers activations of the one
 * item it adds itself. The factories fill just the fields their kind uses and leave the rest at
 * the defaults. default_menu supplies the base tree and build_app_menu extends it. The id put on
 * the added item is the same constant that handle_menu_event later compares against, so the two
 * ends stay in step.
 */
#include "platform/desktop/menu.hpp"

#include "core/events.hpp"

namespace qorvi::desktop {

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::submenu;
    m.text = std::move(text);
    m.items = std::move(items);
    return m;
}

MenuItem MenuItem::action(std::string id, std::string text, std::string accelerator) {
    MenuItem m;
    m.kind = Kind::action;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
}

MenuItem MenuItem::separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
}

MenuBar default_menu() {
    using M = MenuItem;
    return {
        M::submenu("_File", {M::action("app.close-window", "_Close Window", "<Control>w"), M::separator(),
                             M::action("app.quit", "_Quit", "<Control>q")}),
        M::submenu("_Edit",
                   {M::action("edit.undo", "_Undo", "<Control>z"), M::action("edit.redo", "_Redo", "<Shift><Control>z"),
                    M::separator(), M::action("edit.cut", "Cu_t", "<Control>x"),
                    M::action("edit.copy", "_Copy", "<Control>c"), M::action("edit.paste", "_Paste", "<Control>v"),
                    M::action("edit.select-all", "Select _All", "<Control>a")}),
        M::submenu("_View", {M::action("view.fullscreen", "Toggle _Full Screen", "F11")}),
        M::submenu("_Window", {M::action("window.minimize", "_Minimize"), M::action("window.maximize", "Ma_ximize")}),
        M::submenu("_Help", {M::action("help.about", "_About")}),
    };
}

MenuBar build_app_menu(MenuBar base) {
    MenuItem check = MenuItem::action(std::string(kCheckForUpdatesId), std::string(kCheckForUpdatesText));
    // The emptiness test must come first, since back() on an empty vector is undefined. With the
    // default menu the last entry is Help, which then holds About, a separator and the update
    // item.
    if (!base.empty() && base.back().kind == MenuItem::Kind::submenu) {
        base.back().items.push_back(MenuItem::separator());
        base.back().items.push_back(std::move(check));
    }
    return base;
}

}  // namespace qorvi::desktop

namespace qorvi::desktop {

bool handle_menu_event(std::string_view id, const std::function<void(std::string_view, const core::Value&)>& emit) {
    // False tells the caller that the id is not handled here and that nothing was emitted.
    if (id != kCheckForUpdatesId) return false;
    emit(core::events::kCheckForUpdates.name, core::Value(nullptr));
    return true;
}

}  // namespace qorvi::desktop
