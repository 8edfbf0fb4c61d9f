/*
 * Keeps two process-wide UDP places, one for status listening and one for mDNS queries, in a
 * single static object behind one mutex. Readers get a copy made under the lock, so address and
 * port belong together, and a later change does not reach it.
 */
#include "lan_client/settings.hpp"

#include <mutex>

namespace qorvi::lan_client {

namespace {
struct Settings {
    std::mutex m;
    UdpPlace status{"0.0.0.0", 5888};
    UdpPlace mdns{"224.0.0.251", 5353};
};
Settings& settings() {
    static Settings s;
    return s;
}
}  // namespace

UdpPlace status_listen_place() {
    std::lock_guard lock(settings().m);
    return settings().status;
}
void set_status_listen_place(UdpPlace place) {
    std::lock_guard lock(settings().m);
    settings().status = std::move(place);
}
UdpPlace mdns_query_target() {
    std::lock_guard lock(settings().m);
    return settings().mdns;
}
void set_mdns_query_target(UdpPlace place) {
    std::lock_guard lock(settings().m);
    settings().mdns = std::move(place);
}

}  // namespace qorvi::lan_client
