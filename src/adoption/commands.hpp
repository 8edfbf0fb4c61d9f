#pragma once
// The adoption commands as the dispatcher calls them: each is one task that
// answers a JSON value or fails with one error text, and logs its whole
// result once on standard error.
//
// The probe, the adoption and the unlock open a link of their own and close
// it before they answer; only the reset uses the channel the connection code
// keeps in the device service.

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/device_service.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::adoption {

/// The no-adapter text of the adoption scan, the probe, adopt and unlock.
inline constexpr std::string_view kNoAdapter = "No BLE adapter available";
/// The no-adapter text of the reset.
inline constexpr std::string_view kNoAdapterReset = "No BLE adapter available.";
inline constexpr std::string_view kResetNeedsChannel =
    "Connect and pair with the device before resetting it — the reset command must be sent over a secure channel.";

/// Every peripheral the adapter knows after a scan of `timeoutSecs` seconds
/// (4 when absent): [{"peripheral_id":…,"name":…,"rssi":…}, …].
asio::awaitable<core::Outcome<core::Value>> adoption_scan(std::optional<std::uint64_t> timeout_secs,
                                                          std::shared_ptr<device_service::DeviceService> service);

/// The device's serial, model and pairing generation when we can pair with it.
asio::awaitable<core::Outcome<core::Value>> probe_device_auth(std::string peripheral_id,
                                                              std::shared_ptr<device_service::DeviceService> service);

/// Adopts a device in pairing mode; an enrolled device becomes managed under
/// `peer_label` (no name when it is empty) and a snapshot is emitted.
asio::awaitable<core::Outcome<core::Value>> adopt_v3(std::string peripheral_id, std::string peer_label,
                                                     std::shared_ptr<device_service::DeviceService> service);

/// Whether an adopted device still accepts this computer.
asio::awaitable<core::Outcome<core::Value>> unlock_v3(std::string peripheral_id,
                                                      std::shared_ptr<device_service::DeviceService> service);

/// Sends the reset request over the device's open channel, then forgets the
/// device: its channel, its enrollment key, its file cache and its managed
/// registration. Answers null.
asio::awaitable<core::Outcome<core::Value>> adoption_reset_device(std::string peripheral_id,
                                                                  std::shared_ptr<device_service::DeviceService> ble,
                                                                  core::AppHandle app);

}  // namespace qorvi::adoption
