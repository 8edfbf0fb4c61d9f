/*
 * Makes a raw pseudo-terminal pair for a simulated device to hold.
 */
#include "sim/usb/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace qorvi::sim::usb {

std::string open_raw_pty(int& master, int& slave) {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw mode is set through the slave but belongs to the terminal, so a client that opens the
    // path later finds it.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return name;
}

}  // namespace qorvi::sim::usb
