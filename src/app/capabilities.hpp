#pragma once
// The shell's own small commands: the debug line and what the application
// and its transports can do.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/device_service.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace qorvi::app {

/// Prints the message and one newline on standard output, unchanged; answers null.
core::Outcome<core::Value> debug_log(std::string message);

/// The application's name, version and transports; never fails. Whether
/// Bluetooth is ready is asked of the device service's adapter, which keeps
/// the answer for its snapshot.
asio::awaitable<core::Outcome<core::Value>> get_app_capabilities(
    std::shared_ptr<device_service::DeviceService> service);

}  // namespace qorvi::app
