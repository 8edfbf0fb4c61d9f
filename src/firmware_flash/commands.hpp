#pragma once
// The USB console's commands as the dispatcher calls them.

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

}  // namespace qorvi::firmware_flash
