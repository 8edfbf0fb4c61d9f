#pragma once
// The USB commands as the dispatcher calls them: the port listing, the
// console reads, and the factory images with their flash.

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/serial/access.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace qorvi::firmware_flash {

/// The USB serial ports as a JSON array of port entries; never fails.
core::Outcome<core::Value> usb_list_ports(serial::PortAccess ports);

/// The controller's serial number over its USB console, as a JSON string.
asio::awaitable<core::Outcome<core::Value>> usb_read_serial(std::string port, serial::PortAccess ports,
                                                            runtime::Runtime* runtime);

/// The controller's firmware information over its USB console.
asio::awaitable<core::Outcome<core::Value>> usb_read_fw_info(std::string port, serial::PortAccess ports,
                                                             runtime::Runtime* runtime);

/// The model keys whose factory image is present, in table order; never fails.
core::Outcome<core::Value> usb_bundled_firmware(core::AppHandle app);

/// Writes the factory image of `variant` to the controller on `port`,
/// emitting its progress; answers null.
asio::awaitable<core::Outcome<core::Value>> usb_flash_firmware(core::AppHandle app, std::string port,
                                                               std::string variant, serial::PortAccess ports,
                                                               runtime::Runtime* runtime);

}  // namespace qorvi::firmware_flash
