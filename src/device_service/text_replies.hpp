#pragma once
// The replies of the legacy text protocol on the data and status
// characteristics, and the binary reply bytes of a pending command. The
// dispatcher calls these with the state lock held; none of them waits.

#include "device_service/state.hpp"

#include <string>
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

/// "begin", "chunk 3", "end", "cancel".
std::string marker_kind_label(const MarkerKind& marker);
/// Commands whose reply may span several data notifications.
bool is_chunked_response_command(std::string_view name);
/// Commands answered with data, not only with a status line.
bool expects_data_response(std::string_view name);

}  // namespace qorvi::device_service
