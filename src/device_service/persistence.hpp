#pragma once
// The managed devices across restarts, in managed-ble-devices.json:
//
//   {
//     "managedDeviceIds": [ <ids, sorted by byte value> ],
//     "managedDeviceNames": { <device name>: <device id> }
//   }
//
// and the three operations that change the managed set. A managed device
// that reappears under a new id with the same name keeps its managed status;
// the move is recorded in the state's device_id_migrations.
//
// Every function here works on a state whose lock the caller holds. The file
// is replaced atomically, and under that lock, so two saves never interleave.
// A failed save never fails the operation: the in-memory change stays and
// last_event carries a persistence warning.

#include "core/outcome.hpp"
#include "device_service/state.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::device_service {

struct PersistedBleState {
    std::vector<std::string> managed_device_ids;
    std::map<std::string, std::string> managed_device_names;
};

/// Strict reading: the top level is an object with managedDeviceIds (an array
/// of texts, required) and managedDeviceNames (an object of texts, optional);
/// other members are ignored, either of the two given twice is an error.
core::Outcome<PersistedBleState> parse_persisted_state(std::string_view text);
/// The file's content, or nothing (no path, no file, unreadable or not a
/// valid file), without a word: a first start and a damaged file start alike.
std::optional<PersistedBleState> load_persisted_state(const std::optional<std::filesystem::path>& path);
/// The file's text for the managed devices of `state`.
std::string persisted_text(const DeviceServiceState& state);
/// Writes the managed devices to the persistence path; nothing to do without one.
core::Outcome<void> save_persisted_state(const DeviceServiceState& state);
/// last_event becomes "{} Persistence warning: {}" (the text before, the error).
void append_persistence_warning(DeviceServiceState& state, std::string_view error);

/// Adds the device to the managed set (and, with a name, makes it the name's
/// device) or removes it (and, with a name, that name's entry, whatever id it
/// holds); then saves, except when nothing can have changed: no name and the
/// id already was (or was not) managed.
void set_managed(DeviceServiceState& state, std::string_view device_id, const std::optional<std::string>& name,
                 bool managed);

/// Carries what the service knows about a device into a freshly inspected
/// record of it, and moves a managed device's status to a new id when it
/// reappears under the same name. Answers the record to store; the caller stores it.
BleDeviceSnapshot merge_discovered_device(DeviceServiceState& state, BleDeviceSnapshot fresh);

/// Replaces the device list with a fresh read, each record merged in order,
/// leaving out every id that has migrated away.
void replace_discovered_devices(DeviceServiceState& state, std::vector<BleDeviceSnapshot> fresh);

}  // namespace qorvi::device_service
