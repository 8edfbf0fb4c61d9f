#include "app/setup.hpp"

#include "secure_channel/enrollment_store.hpp"

namespace qorvi::app {

core::Outcome<void> setup_hook(Services& services, const MenuBuilder& build_menu) {
    std::optional<std::filesystem::path> persistence;
    if (auto dir = services.app.app_data_dir()) persistence = *dir / kManagedDevicesFile;

    if (auto dir = services.app.app_data_dir()) secure_channel::set_enrollment_store_path(*dir / kEnrollmentKeysFile);

    services.state.manage(device_service::DeviceService::create(std::move(persistence)));
    services.state.get<device_service::DeviceService>()->attach_app_handle(services.app);
    services.state.get<device_service::DeviceService>()->attach_central(services.central);

    if (build_menu) return build_menu();
    return {};
}

}  // namespace qorvi::app
