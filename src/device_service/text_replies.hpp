#pragma once
// The replies of the legacy text protocol on the data and status
// characteristics, and the binary reply bytes of a pending command. The
// dispatcher calls these with the state lock held; none of them waits.

#include "device_service/state.hpp"

#include <string_view>
#include <vector>

namespace qorvi::device_service {

/// A trimmed status line of the device.
void handle_status_notification(DeviceServiceState& state, std::string_view device_id, std::string_view text);
/// A data notification that is valid text.
void handle_data_notification(DeviceServiceState& state, std::string_view device_id, std::string_view text);
/// Binary data has been buffered for the device: it belongs to the pending
/// command, or is early data when none is pending.
void record_response_payload(std::vector<BleDeviceSnapshot>& devices, std::string_view device_id);

}  // namespace qorvi::device_service
