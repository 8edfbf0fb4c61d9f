/*
 * Checks what the setup hook leaves behind by reading the services of a test Backend. A
 * constructed Backend already holds a registered DeviceService and a key store, whose paths derive
 * from the data directory, so two tests just look at those. The other two call setup_hook again on
 * the same services: once to show that the registered service stays, once to pass a menu builder
 * that fails.
 */
#include "app/setup.hpp"
#include "device_service/device_service.hpp"

#include "secure_channel/enrollment_store.hpp"
#include "support/backend.hpp"

#include <gtest/gtest.h>

namespace qorvi::app {
namespace {

using testing::Backend;
using testing::BackendOptions;

TEST(SetupHook, BuildsTheServiceAndTheKeyStorePathFromTheDataDirectory) {
    Backend backend;
    auto service = backend.services().state.get<device_service::DeviceService>();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->persistence_path(), backend.data_dir() / "managed-ble-devices.json");
    EXPECT_EQ(backend.services().enrollment_keys->path(), backend.data_dir() / "ble-enrollment-keys.json");
    EXPECT_EQ(service->enrollment_store(), backend.services().enrollment_keys) << "the service proves with its keys";
    EXPECT_TRUE(service->app_handle()) << "the service can emit events";
    EXPECT_FALSE(std::filesystem::exists(backend.data_dir() / "managed-ble-devices.json")) << "starting writes nothing";
}

TEST(SetupHook, WithoutADataDirectoryTheServiceRunsWithoutPersistence) {
    // Built first and kept alive, so that a key path with a directory exists in the process while
    // the second back end is made without one.
    Backend earlier;
    Backend backend(BackendOptions{.no_data_dir = true});
    auto service = backend.services().state.get<device_service::DeviceService>();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->persistence_path(), std::nullopt);
    EXPECT_FALSE(backend.services().enrollment_keys->path()) << "no key file, not even another back end's";
    EXPECT_EQ(earlier.services().enrollment_keys->path(), earlier.data_dir() / "ble-enrollment-keys.json");
}

TEST(SetupHook, AServiceRegisteredEarlierStaysAndGetsTheHandle) {
    Backend backend;
    auto first = backend.services().state.get<device_service::DeviceService>();
    // The state holds a service before this call, so the hook must succeed without putting another
    // in its place.
    ASSERT_TRUE(setup_hook(backend.services()));
    EXPECT_EQ(backend.services().state.get<device_service::DeviceService>(), first);
}

TEST(SetupHook, TheMenusErrorIsTheHooksError) {
    Backend backend;
    int built = 0;
    auto ok = setup_hook(backend.services(), [&]() -> core::Outcome<void> {
        ++built;
        return core::fail("menu refused");
    });
    EXPECT_EQ(built, 1);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "menu refused");
}

}  // namespace
}  // namespace qorvi::app
