#pragma once
// A pseudo-terminal for a simulated device: the device holds the master
// side; the slave side stays open as long as the device does, so that the
// terminal outlives every client that opens it by its path.

#include <string>

namespace qorvi::sim::usb {

/// Opens a pair in raw mode (no echo, no line-feed translation before a
/// client sets it up), the master non-blocking, both closed on exec.
/// Answers the slave's path; throws when the system has no terminal left.
std::string open_raw_pty(int& master, int& slave);

}  // namespace qorvi::sim::usb
