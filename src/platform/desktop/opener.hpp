#pragma once

#include "core/outcome.hpp"

#include <string>

namespace qorvi::desktop {

/// Hands a URL to the desktop's URL handler (xdg-open), started directly:
/// no shell ever sees the URL.
core::Outcome<void> open_with_desktop(const std::string& url);

}  // namespace qorvi::desktop
