#include "device_service/device_service.hpp"

namespace qorvi::device_service {

std::shared_ptr<DeviceService> DeviceService::create(std::optional<std::filesystem::path> persistence_path) {
    return std::shared_ptr<DeviceService>(new DeviceService(std::move(persistence_path)));
}

void DeviceService::attach_app_handle(core::AppHandle app) {
    std::lock_guard lock(app_mutex_);
    app_ = std::move(app);
}

std::optional<core::AppHandle> DeviceService::app_handle() const {
    std::lock_guard lock(app_mutex_);
    return app_;
}

}  // namespace qorvi::device_service
