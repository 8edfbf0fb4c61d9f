#pragma once
// The back end as a host without a window holds it: the runtime, the managed
// state, the services with the host's event sink, the setup hook and the
// dispatch of one page call. qorvi-harness and qorvi-testhost share it, and
// with it the options that choose what the back end runs against.

#include "app/command.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "lan_client/settings.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/ble/fleet.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvi::tools {

struct BackendOptions {
    /// The per-user data directory; the XDG one when absent.
    std::optional<std::filesystem::path> data_dir;
    /// The simulated controllers the back end's radio reaches (--sim FILE,
    /// read when the option is); without them it has no Bluetooth adapter.
    std::optional<sim::Fleet> fleet{};
    /// The system's Bluetooth stack (BlueZ on the system D-Bus) in place of
    /// the simulated controllers (--ble system).
    bool system_ble = false;
    /// Where the LAN status listener binds and where mDNS questions go
    /// (--lan-status-listen ADDR:PORT, --mdns-target ADDR:PORT); the
    /// application's own places when absent.
    std::optional<lan_client::UdpPlace> lan_status_listen{};
    std::optional<lan_client::UdpPlace> mdns_target{};
    /// Where the serial ports are listed (--sysfs-root DIR) and where their
    /// device nodes are (--dev-dir DIR); /sys and /dev when absent.
    std::optional<std::filesystem::path> sysfs_root{};
    std::optional<std::filesystem::path> dev_dir{};
    /// The application's resource directory, which holds firmware/
    /// (--resource-dir DIR); the installed one when absent.
    std::optional<std::filesystem::path> resource_dir{};
    /// Outside services at stand-in addresses (--origin NAME=URL, NAME one of
    /// cloud, storage, sound) and a CA the HTTPS client trusts besides its
    /// roots (--ca-file FILE).
    std::vector<std::pair<std::string, std::string>> origins{};
    std::optional<std::filesystem::path> ca_file{};
    /// The answers of the file dialogs, taken in order (--dialogs FILE: a
    /// JSON array of {"path": "…"} or {"cancel": true}); none left cancels.
    std::vector<core::DialogChoice> dialogs{};
    /// Told of every dialog shown, as one {"dialog": {…}} line.
    std::function<void(const core::Value&)> dialog_shown{};
};

/// The usage text of the options below.
inline constexpr const char* kBackendUsage =
    "[--data-dir DIR] [--sim FLEET.json | --ble system] [--lan-status-listen ADDR:PORT] [--mdns-target ADDR:PORT] "
    "[--sysfs-root DIR] [--dev-dir DIR] [--resource-dir DIR]"
    " [--origin cloud|storage|sound=URL] [--ca-file FILE] [--dialogs FILE]";

enum class OptionRead { not_mine, read, bad };

/// Reads the option at args[i] when it is one of the back end's, moving `i`
/// past its value; a bad value sets `error`.
OptionRead read_backend_option(const std::vector<std::string>& args, std::size_t& i, BackendOptions& options,
                               std::string& error);

class BackendHost {
public:
    BackendHost(const BackendOptions& options, std::shared_ptr<core::EventSink> events);
    BackendHost(const BackendHost&) = delete;
    BackendHost& operator=(const BackendHost&) = delete;
    /// Stops the runtime's threads and drops its unfinished tasks (a dropped
    /// call is answered "the command ended without an answer") while the
    /// services and the managed state they use are still there.
    ~BackendHost();

    /// Runs the setup hook, on the host's main thread. An error in it is
    /// fatal: one line on standard error and exit code 101.
    void setup();

    /// Dispatches one page call, on the host's main thread; a name that is no
    /// command is rejected with "Command {} not found".
    void call(std::string_view name, core::Value args, app::Reply reply);

    app::Services& services() { return services_; }

private:
    // Made first and ended first (by the destructor): the services hold a
    // reference to it, and its tasks use the services and the state.
    std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>();
    app::ManagedState state_;
    app::Services services_;
    const app::Dispatcher& dispatcher_;
};

}  // namespace qorvi::tools
