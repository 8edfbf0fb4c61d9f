#include "app/setup.hpp"

#include "core/files.hpp"
#include "device_service/connection.hpp"
#include "device_service/device_service.hpp"
#include "device_service/file_cache.hpp"
#include "media_upload/server_state.hpp"
#include "secure_channel/enrollment_store.hpp"

namespace qorvi::app {

core::Outcome<void> setup_hook(Services& services, const MenuBuilder& build_menu) {
    std::optional<std::filesystem::path> persistence;
    if (auto dir = services.app.app_data_dir()) persistence = *dir / kManagedDevicesFile;

    if (auto dir = services.app.app_data_dir()) {
        services.enrollment_keys = std::make_shared<secure_channel::EnrollmentStore>(*dir / kEnrollmentKeysFile);
        // The stores of the data directory open here: what a write killed
        // before its rename left beside them goes first (the key file's
        // leftovers hold keys).
        core::remove_stale_temporaries(*dir / kManagedDevicesFile);
        core::remove_stale_temporaries(*dir / kEnrollmentKeysFile);
        core::remove_stale_temporaries_in(*dir / device_service::kBleCacheDir);
    }

    services.state.manage(device_service::DeviceService::create(std::move(persistence)));
    const auto service = services.state.get<device_service::DeviceService>();
    service->attach_app_handle(services.app);
    service->attach_enrollment_store(services.enrollment_keys);
    service->attach_central(services.central);
    service->attach_connector(device_service::device_connector());
    // The slot of the one media server a device may be fetching from.
    services.state.manage(std::make_shared<media_upload::MediaServerState>());

    if (build_menu) return build_menu();
    return {};
}

}  // namespace qorvi::app
