#pragma once
// Which of the host's built-in operations the page may call. Operations are
// named "group:operation" (the page calls them as "plugin:group|operation").
// Only the window `main`, showing the application's own page, holds grants;
// the application's commands carry no permission entries and pass unchecked.

#include "core/outcome.hpp"

#include <span>
#include <string_view>

namespace qorvi::desktop {

inline constexpr std::string_view kMainWindow = "main";

/// The 96 operations granted to the window `main`.
std::span<const std::string_view> granted_operations();

/// Allows the call, or refuses it with "{operation} not allowed on window {label}".
core::Outcome<void> check_permission(std::string_view window_label, std::string_view operation);

/// URLs the opener may open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace qorvi::desktop
