/*
 * Checks how build_app_menu adds the update item to a menu bar and how handle_menu_event turns a
 * click on it into an event. The item's id links the two: the first test pins it in the menu, the
 * last sends it to the handler.
 */
#include "platform/desktop/menu.hpp"

#include <gtest/gtest.h>

namespace qorvi::desktop {
namespace {

TEST(AppMenu, CheckForUpdatesEndsTheLastSubmenuBelowASeparator) {
    const MenuBar base = default_menu();
    const MenuBar menu = build_app_menu(base);
    ASSERT_EQ(menu.size(), base.size());
    const auto& last = menu.back();
    ASSERT_EQ(last.kind, MenuItem::Kind::submenu);
    // Two entries are added, the separator and then the action.
    ASSERT_EQ(last.items.size(), base.back().items.size() + 2);
    EXPECT_EQ(last.items[last.items.size() - 2].kind, MenuItem::Kind::separator);
    const auto& item = last.items.back();
    EXPECT_EQ(item.kind, MenuItem::Kind::action);
    EXPECT_EQ(item.id, "check_for_updates");
    EXPECT_EQ(item.text, "Check for Updates\xE2\x80\xA6");
    // The size is in bytes: 17 for the letters and blanks and 3 for the ellipsis in UTF-8.
    EXPECT_EQ(item.text.size(), 20u);
    EXPECT_TRUE(item.enabled);
    EXPECT_TRUE(item.accelerator.empty());
    // The other submenus stay as they were.
    for (std::size_t i = 0; i + 1 < menu.size(); ++i) EXPECT_EQ(menu[i].items.size(), base[i].items.size());
}

TEST(AppMenu, WithoutASubmenuAtTheEndTheMenuStaysUnchanged) {
    EXPECT_TRUE(build_app_menu({}).empty());
    // The submenu in front is no substitute: only the last entry counts, and here it is an action.
    MenuBar ends_with_action = {MenuItem::submenu("_File", {}), MenuItem::action("x", "X")};
    const MenuBar menu = build_app_menu(ends_with_action);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_TRUE(menu[0].items.empty());
    EXPECT_EQ(menu[1].id, "x");
}

TEST(AppMenu, OnlyTheItemsIdEmitsTheEventWithNull) {
    std::vector<std::pair<std::string, core::Value>> emitted;
    auto emit = [&](std::string_view name, const core::Value& payload) { emitted.emplace_back(name, payload); };
    // Near misses show that the id is compared exactly, including length, letter case and a
    // trailing blank.
    for (const char* other : {"app.quit", "check_for_update", "check_for_updates ", "Check_for_updates", ""}) {
        EXPECT_FALSE(handle_menu_event(other, emit)) << other;
    }
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(handle_menu_event("check_for_updates", emit));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "menu://check-for-updates");
    EXPECT_TRUE(emitted[0].second.is_null());
}

}  // namespace
}  // namespace qorvi::desktop
