#pragma once
// How the back end reaches the computer's serial ports: where it lists them
// and how it opens one. The hosts fill it from their options; tests point it
// at a fabricated sysfs tree and pseudo-terminals, or put a stand-in opener.

#include "platform/serial/enumerate.hpp"
#include "platform/serial/port.hpp"

namespace qorvi::serial {

struct PortAccess {
    Places places{};
    Opener open = &open_port;
};

}  // namespace qorvi::serial
