#pragma once
// The one place where program state is created, once, on the main thread,
// when the main loop starts.

#include "app/command.hpp"

#include <functional>

namespace qorvi::app {

inline constexpr const char* kManagedDevicesFile = "managed-ble-devices.json";
inline constexpr const char* kEnrollmentKeysFile = "ble-enrollment-keys.json";

/// Builds and installs the application menu; a host without a window has none.
using MenuBuilder = std::function<core::Outcome<void>()>;

/// Resolves the data directory (twice: the back end's enrollment-key store is
/// opened on the second answer before the service is built from the first),
/// removes the leftover temporary files of the data directory's stores, builds
/// the DeviceService from managed-ble-devices.json, registers it (a service
/// registered earlier stays), attaches the application handle and the
/// enrollment keys, then builds the menu. The menu's error is the hook's error.
core::Outcome<void> setup_hook(Services& services, const MenuBuilder& build_menu = {});

}  // namespace qorvi::app
