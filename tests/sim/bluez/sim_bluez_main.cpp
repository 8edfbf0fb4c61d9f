// qorvi-sim-bluez --sim FLEET.json: the fleet's simulated controllers as
// org.bluez on the system bus (DBUS_SYSTEM_BUS_ADDRESS), until ended.

#include "sim/bluez/sim_bluez.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--sim") {
        std::fprintf(stderr, "usage: qorvi-sim-bluez --sim FLEET.json\n");
        return 2;
    }
    auto fleet = qorvi::sim::Fleet::load(argv[2]);
    if (!fleet) {
        std::fprintf(stderr, "%s\n", fleet.error().c_str());
        return 2;
    }
    return qorvi::sim::bluez::serve(std::move(*fleet));
}
