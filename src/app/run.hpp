#pragma once

namespace qorvi::app {

/// The process's whole life: reads the start-up environment file, builds the
/// application context, runs the setup hook and the main loop. Never returns:
/// the process ends with the main loop's exit code, or with 101 when start-up
/// cannot continue.
[[noreturn]] void run();

}  // namespace qorvi::app
