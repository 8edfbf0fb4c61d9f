#pragma once
// The roles of the controller's characteristics, and the lookups with which
// the connection code picks its characteristics out of a connected
// peripheral. The characteristics themselves are the GATT table's.

#include "platform/ble/central.hpp"
#include "v1_transport/gatt.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qorvi::device_service {

namespace gatt = v1_transport::gatt;

// ---- roles ----

/// The characteristics the connection code speaks through, each a full copy.
struct ResolvedCharacteristics {
    std::optional<ble::Characteristic> command;  // legacy
    std::optional<ble::Characteristic> data;  // legacy
    std::optional<ble::Characteristic> status;  // legacy
    std::optional<ble::Characteristic> v1_command;
    std::optional<ble::Characteristic> v1_event;

    /// The device speaks the legacy text protocol (the command role is not
    /// needed for it).
    bool legacy_ready() const { return data && status; }
    /// The device speaks v1; this wins over the legacy roles.
    bool v1_ready() const { return v1_command && v1_event; }

    bool operator==(const ResolvedCharacteristics&) const = default;
};

/// The roles among the characteristics the peripheral's last discovery found
/// (none before any). No radio traffic; never fails. When two services carry
/// the same characteristic UUID, the one under the greater service UUID wins.
ResolvedCharacteristics resolve_characteristics(const ble::Peripheral& peripheral);
ResolvedCharacteristics resolve_characteristics(std::vector<ble::Characteristic> set);

/// The Session characteristic of the set; when two services carry it, the one
/// under the smaller service UUID.
std::optional<ble::Characteristic> find_session_characteristic(std::vector<ble::Characteristic> set);

/// The characteristic readiness of a device's snapshot entry, as an
/// inspection of the peripheral finds it.
struct ReadinessFlags {
    bool command_characteristic_ready = false;
    bool data_characteristic_ready = false;
    bool status_characteristic_ready = false;
    bool v1_command_characteristic_ready = false;
    bool v1_event_characteristic_ready = false;
    /// The legacy service is among the discovered services …
    bool service_discovered = false;
    /// … with this many characteristics (0 without it, also for a v1-only
    /// controller that works).
    std::uint64_t characteristic_count = 0;
    /// Set from the connect's outcome, never by an inspection.
    bool notifications_subscribed = false;

    bool operator==(const ReadinessFlags&) const = default;
};

ReadinessFlags readiness_flags(const ResolvedCharacteristics& roles, const std::vector<ble::Service>& discovered);

}  // namespace qorvi::device_service
