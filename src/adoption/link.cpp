/*
 * Finds one peripheral by a scan, links to it and discovers its services, or lists what the
 * adapter knows after a scan window. Both paths start the scan with the same service filter, wait,
 * stop it and only then ask for the peripherals. The connecting path goes on to pick one handle
 * and bounds connect and discovery by separate deadlines. Failures come back as text, with a fixed
 * wording for a missed deadline. No state is kept here between calls.
 */
#include "adoption/link.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/ble/deadline.hpp"
#include "v1_transport/gatt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qorvi::adoption {

namespace {

using core::fail;
namespace gatt = v1_transport::gatt;

ble::ScanFilter management_filter() { return ble::ScanFilter{{gatt::kManagementService}}; }

/// The end of a window of `secs` seconds from now; the end of time when the
/// window is longer than the clock can count.
core::Clock::time_point window_end(std::uint64_t secs) {
    // The largest count that survives the conversion to milliseconds: 18446744073709551 s times
    // 1000 still fits in 64 bits, while one second more would wrap round to 384 ms.
    constexpr std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max() / 1000;
    if (secs > max_secs) return core::Clock::time_point::max();
    return core::deadline_after(secs * 1000);
}

}  // namespace

asio::awaitable<void> disconnect_quietly(ble::Peripheral& peripheral) {
    auto done = co_await peripheral.disconnect();
    (void)done;
}

Task<ble::PeripheralHandle> connect_adoption_peripheral(ble::AdapterHandle adapter, std::string peripheral_id) {
    if (auto started = co_await adapter->start_scan(management_filter()); !started)
        co_return fail(fmt::format("start_scan: {}", started.error()));
    co_await core::sleep_for(kLinkScanWindow);
    // A failed stop does not end the call: the list read next may hold the wanted peripheral all
    // the same.
    auto stopped = co_await adapter->stop_scan();
    (void)stopped;

    auto listed = co_await adapter->peripherals();
    if (!listed) co_return fail(fmt::format("peripherals: {}", listed.error()));
    auto found = std::ranges::find_if(
        *listed, [&](const ble::PeripheralHandle& p) { return p->id().find(peripheral_id) != std::string::npos; });
    if (found == listed->end()) co_return fail(fmt::format("peripheral not found: {}", peripheral_id));
    // Takes a handle of its own before the list is cleared, since `found` points into that list.
    // Clearing lets go of the list's other handles before the long waits below.
    ble::PeripheralHandle peripheral = *found;
    listed->clear();

    auto linked = co_await peripheral->is_connected();
    // A failed query counts as not linked, so a connect is tried.
    if (!linked.value_or(false)) {
        auto connected = co_await ble::with_deadline(peripheral->connect(), core::deadline_after(kConnectLimit));
        // The result has two layers: an empty outer one means the deadline passed, an inner error
        // is connect's own answer.
        if (!connected) {
            co_await disconnect_quietly(*peripheral);
            co_return fail(std::string(kConnectTimedOut));
        }
        if (!*connected) co_return fail(fmt::format("connect: {}", connected->error()));
    }

    auto discovered =
        co_await ble::with_deadline(peripheral->discover_services(), core::deadline_after(kDiscoveryLimit));
    if (!discovered) {
        co_await disconnect_quietly(*peripheral);
        co_return fail(std::string(kDiscoveryStalled));
    }
    if (!*discovered) {
        // The caller gets no handle on failure, so the link is dropped here, even one that was
        // already up before the call.
        co_await disconnect_quietly(*peripheral);
        co_return fail(fmt::format("discover_services: {}", discovered->error()));
    }
    co_return peripheral;
}

Task<std::vector<AdoptablePeripheral>> scan_for_qorvi(ble::Adapter& adapter, std::uint64_t window_secs) {
    core::log_err("scan", "starting BLE scan (filter=Qorvi svc {}, timeout={}s)", gatt::kManagementService.text(),
                  window_secs);
    if (auto started = co_await adapter.start_scan(management_filter()); !started) {
        core::log_err("scan", "start_scan ERR: {}", started.error());
        co_return fail(fmt::format("start_scan: {}", started.error()));
    }
    core::log_err("scan", "start_scan ok, waiting {}s for advertisements", window_secs);
    co_await core::sleep_until(window_end(window_secs));
    // Unlike in the connecting path, a scan that will not stop ends the call without a list.
    if (auto stopped = co_await adapter.stop_scan(); !stopped) {
        core::log_err("scan", "stop_scan ERR: {}", stopped.error());
        co_return fail(fmt::format("stop_scan: {}", stopped.error()));
    }

    core::log_err("scan", "stop_scan ok, enumerating peripherals");
    auto listed = co_await adapter.peripherals();
    if (!listed) {
        core::log_err("scan", "peripherals() ERR: {}", listed.error());
        co_return fail(fmt::format("peripherals: {}", listed.error()));
    }
    core::log_err("scan", "adapter reports {} peripheral(s) total", listed->size());

    std::vector<AdoptablePeripheral> found;
    for (const auto& peripheral : *listed) {
        auto read = co_await peripheral->properties();
        // A peripheral whose properties fail to read or are absent gets default ones and stays in
        // the list under its id.
        const ble::PeripheralProperties properties = read && *read ? std::move(**read) : ble::PeripheralProperties{};
        AdoptablePeripheral entry{peripheral->id(), properties.local_name, properties.rssi};
        // Goes to the log only and filters nothing: a peripheral without the service is returned
        // too.
        const bool advertised =
            std::ranges::find(properties.services, gatt::kManagementService) != properties.services.end();
        core::log_err("scan", "  peripheral id={} name={} rssi={} services={} qorvi_svc_advertised={}",
                      entry.peripheral_id, core::debug_opt_str(entry.name), core::debug_opt_int(entry.rssi),
                      properties.services.size(), advertised);
        found.push_back(std::move(entry));
    }
    core::log_err("scan", "returning {} candidate(s)", found.size());
    co_return found;
}

}  // namespace qorvi::adoption
