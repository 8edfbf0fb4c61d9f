#pragma once
// Everything a command may be given besides its page arguments: the runtime,
// the managed state, the application handle, and the places outside the back
// end that it reaches. A host fills the places from its options, the
// application from its build settings; nothing else sets them, so no two
// back ends in one process (the tests run many) ever share one by accident.

#include "app/managed_state.hpp"
#include "core/app_handle.hpp"
#include "lan_client/settings.hpp"
#include "platform/ble/central.hpp"
#include "platform/runtime/runtime.hpp"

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
};

}  // namespace qorvi::app
