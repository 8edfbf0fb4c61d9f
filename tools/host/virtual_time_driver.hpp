#pragma once
// Virtual time for a host without a test to move it (qorvi-harness
// --virtual-time): the back end's clocks stand still, and whenever the back
// end is idle with only waits armed, the driver jumps to the earliest
// deadline. A scenario full of 3, 5 and 15 s waits then runs in milliseconds.
//
// Idle means: every other thread of the process asleep, and none of them run
// between two looks at them (core/at_rest.hpp). A limit on real I/O (a socket
// reply) is jumped to only once as much real time has passed, so a real peer
// is never outrun.

#include <thread>

namespace qorvi::tools {

class VirtualTimeDriver {
public:
    /// Switches the process to virtual time (the wall clock starts at the
    /// real one) and starts driving it.
    VirtualTimeDriver();
    VirtualTimeDriver(const VirtualTimeDriver&) = delete;
    VirtualTimeDriver& operator=(const VirtualTimeDriver&) = delete;
    /// Stops driving; the clocks stay virtual for what still runs.
    ~VirtualTimeDriver();

private:
    std::jthread thread_;
};

}  // namespace qorvi::tools
