#include "device_service/characteristics.hpp"

#include <algorithm>
#include <tuple>

namespace qorvi::device_service {

namespace {

/// The order the roles are picked in: ascending characteristic UUID as 16
/// big-endian bytes, then service UUID. It is fixed here rather than taken
/// from the library, so which of two equal UUIDs wins never depends on it.
void order_set(std::vector<ble::Characteristic>& set) {
    std::ranges::stable_sort(set, [](const ble::Characteristic& a, const ble::Characteristic& b) {
        return std::tie(a.uuid, a.service_uuid) < std::tie(b.uuid, b.service_uuid);
    });
}

}  // namespace

ResolvedCharacteristics resolve_characteristics(const ble::Peripheral& peripheral) {
    return resolve_characteristics(peripheral.characteristics());
}

ResolvedCharacteristics resolve_characteristics(std::vector<ble::Characteristic> set) {
    order_set(set);
    ResolvedCharacteristics roles;
    for (const auto& c : set) {
        // A later match replaces an earlier one: the greater service UUID wins.
        if (c.uuid == gatt::kLegacyCommand) {
            roles.command = c;
        } else if (c.uuid == gatt::kLegacyData) {
            roles.data = c;
        } else if (c.uuid == gatt::kLegacyStatus) {
            roles.status = c;
        } else if (c.uuid == gatt::kCommand) {
            roles.v1_command = c;
        } else if (c.uuid == gatt::kEvent) {
            roles.v1_event = c;
        }
    }
    return roles;
}

std::optional<ble::Characteristic> find_session_characteristic(std::vector<ble::Characteristic> set) {
    order_set(set);
    for (auto& c : set)
        if (c.uuid == gatt::kSession) return std::move(c);
    return std::nullopt;
}

ReadinessFlags readiness_flags(const ResolvedCharacteristics& roles, const std::vector<ble::Service>& discovered) {
    ReadinessFlags flags;
    flags.command_characteristic_ready = roles.command.has_value();
    flags.data_characteristic_ready = roles.data.has_value();
    flags.status_characteristic_ready = roles.status.has_value();
    flags.v1_command_characteristic_ready = roles.v1_command.has_value();
    flags.v1_event_characteristic_ready = roles.v1_event.has_value();
    auto legacy = std::ranges::find(discovered, gatt::kLegacyService, &ble::Service::uuid);
    if (legacy != discovered.end()) {
        flags.service_discovered = true;
        flags.characteristic_count = legacy->characteristics.size();
    }
    return flags;
}

}  // namespace qorvi::device_service
