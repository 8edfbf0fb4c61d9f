#pragma once
// The application's logo, as the About dialog shows it: the picture carried
// with the interface's embedded files, at the size the dialog draws it.

#include "platform/desktop/assets.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>
#include <string_view>

namespace qorvi::desktop {

/// Where the embedded files hold the logo.
inline constexpr std::string_view kAppLogoKey = "/qorvi_app_logo.png";

/// The logo decoded at `size` x `size` pixels, a reference the caller owns;
/// null when the table holds no logo or its bytes are no picture.
GdkPixbuf* app_logo(std::span<const EmbeddedAsset> assets, int size);

}  // namespace qorvi::desktop
