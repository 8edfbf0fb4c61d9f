#include "device_service/text_replies.hpp"

namespace qorvi::device_service {

// The text reply handling comes with the legacy text command path; until
// then the dispatcher's calls change nothing.

void handle_status_notification(DeviceServiceState&, std::string_view, std::string_view) {}

void handle_data_notification(DeviceServiceState&, std::string_view, std::string_view) {}

void record_response_payload(std::vector<BleDeviceSnapshot>&, std::string_view) {}

}  // namespace qorvi::device_service
