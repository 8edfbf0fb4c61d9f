#pragma once
// The adoption link: the radio steps the adoption commands take on a
// controller outside the device service's own connection handling.
//
//   connect_adoption_peripheral   3 s scan on the management service, the
//                                 peripheral whose id contains the given text,
//                                 connect (15 s) and discovery (10 s)
//   read_device_info              the identity record of a discovered peripheral
//   await_notification            the next value notified on one characteristic
//   scan_for_qorvi                the adoption scan's window and its list
//
// Everything runs inside the calling task and holds no lock. The scans start
// and stop the adapter the device service scans with, without touching the
// service's scan state: a scan of the service that ran before is stopped too.

#include "core/clock.hpp"
#include "core/outcome.hpp"
#include "platform/ble/central.hpp"
#include "secure_channel/device_info.hpp"
#include "secure_channel/exchange.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::adoption {

using secure_channel::await_notification;
using secure_channel::DeviceInfo;
using secure_channel::find_characteristic;
using secure_channel::read_device_info;
using secure_channel::Task;

inline constexpr std::chrono::seconds kLinkScanWindow{3};
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kDiscoveryLimit{10};

inline constexpr std::string_view kConnectTimedOut =
    "Connect timed out. The device may be out of range or connected elsewhere.";
inline constexpr std::string_view kDiscoveryStalled = "Service discovery stalled. Try again.";

/// A connected peripheral whose services are discovered: the first listed
/// peripheral whose id contains `peripheral_id` (case-sensitive; an empty
/// text takes the first one). A peripheral linked already is not connected
/// again, only discovered again. The caller owns the link and disconnects it.
Task<ble::PeripheralHandle> connect_adoption_peripheral(ble::AdapterHandle adapter, std::string peripheral_id);

/// Disconnects and waits for it; the result is of no interest.
asio::awaitable<void> disconnect_quietly(ble::Peripheral& peripheral);

/// One peripheral the adoption scan lists.
struct AdoptablePeripheral {
    std::string peripheral_id;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;

    bool operator==(const AdoptablePeripheral&) const = default;
};

/// Scans on the management service for `window_secs` seconds (a window too
/// long for the clock waits until the end of time rather than wrapping), then
/// lists every peripheral the adapter knows, logging each step under "[scan]"
/// on standard error.
Task<std::vector<AdoptablePeripheral>> scan_for_qorvi(ble::Adapter& adapter, std::uint64_t window_secs);

}  // namespace qorvi::adoption
