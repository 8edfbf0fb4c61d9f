#pragma once

#include <string_view>

namespace qorvi::desktop {

/// The script the host puts into every page before the page's own scripts:
/// window.__QORVI__ with invoke, listen and the event delivery the host calls,
/// the counts of the key events and the mouse button presses and releases
/// the page receives, which the window's order of input waits on
/// (InputOrder), and the hand-off of external links to the opener.
std::string_view bridge_script();

}  // namespace qorvi::desktop
