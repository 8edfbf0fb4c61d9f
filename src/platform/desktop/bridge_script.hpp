#pragma once

#include <string_view>

namespace qorvi::desktop {

/// The script the host puts into every page before the page's own scripts:
/// window.__QORVI__ with invoke, listen and the event delivery the host calls,
/// the count of the key events the page receives, which the window's hold of
/// a press waits on (InputOrder), and the hand-off of external links to the
/// opener.
std::string_view bridge_script();

}  // namespace qorvi::desktop
