#pragma once
// Everything a command may be given besides its page arguments: the runtime,
// the managed state, the application handle, and the places outside the back
// end that it reaches. A host fills the places from its options, the
// application from its build settings; nothing else sets them, so no two
// back ends in one process (the tests run many) ever share one by accident.

#include "app/build_settings.hpp"
#include "app/managed_state.hpp"
#include "cloud/settings.hpp"
#include "core/app_handle.hpp"
#include "core/file_dialog.hpp"
#include "lan_client/settings.hpp"
#include "platform/ble/central.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/serial/access.hpp"
#include "secure_channel/enrollment_store.hpp"

#include <memory>

namespace qorvi::app {

struct Services {
    runtime::Runtime& runtime;
    ManagedState& state;
    core::AppHandle app;
    /// The Bluetooth central the device service finds its adapter through;
    /// without a Bluetooth stack of its own a host has none.
    std::shared_ptr<ble::Central> central = ble::no_adapter_central();
    /// Where the LAN status listener binds and where discovery asks.
    lan_client::Places lan{};
    /// Where the serial ports are listed and how one is opened; the
    /// computer's own (/sys, /dev) unless the host says otherwise.
    serial::PortAccess serial_ports{};
    /// The open and save dialogs: the window's native ones, a test host's
    /// scripted answers; a host without either cancels every dialog.
    std::shared_ptr<core::FileDialogs> dialogs = core::no_file_dialogs();
    /// The enrollment keys of this back end: the setup gives it the data
    /// directory's file; without one, a store that keeps no key.
    std::shared_ptr<secure_channel::EnrollmentStore> enrollment_keys =
        std::make_shared<secure_channel::EnrollmentStore>();

    // The cloud, object-storage and sound origins and the HTTPS client's
    // trust: the build settings, or what a test host's options say.
    cloud::Settings cloud{.api_base = build::kCloudApiBase,
                          .object_store_base = build::kObjectStoreBase,
                          .sound_api_base = build::kSoundApiBase,
                          .trust = {.ca_bundle = build::kCaBundle}};
};

}  // namespace qorvi::app
