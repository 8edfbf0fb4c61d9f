#pragma once
// The shell's own small commands.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <string>

namespace qorvi::app {

/// Prints the message and one newline on standard output, unchanged; answers null.
core::Outcome<core::Value> debug_log(std::string message);

}  // namespace qorvi::app
