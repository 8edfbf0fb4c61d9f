#pragma once
// The managed handle to the Bluetooth side of the application. This build
// holds where the managed-device list is kept and the application handle
// through which the service emits its events.

#include "core/app_handle.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace qorvi::device_service {

class DeviceService {
public:
    /// A service that keeps its managed devices in `persistence_path`
    /// (nothing: the devices are not remembered across restarts).
    static std::shared_ptr<DeviceService> create(std::optional<std::filesystem::path> persistence_path);

    const std::optional<std::filesystem::path>& persistence_path() const { return persistence_path_; }

    /// Gives the service the handle through which it emits events.
    void attach_app_handle(core::AppHandle app);
    std::optional<core::AppHandle> app_handle() const;

private:
    explicit DeviceService(std::optional<std::filesystem::path> persistence_path)
        : persistence_path_(std::move(persistence_path)) {}

    const std::optional<std::filesystem::path> persistence_path_;
    mutable std::mutex app_mutex_;
    std::optional<core::AppHandle> app_;
};

}  // namespace qorvi::device_service
