#pragma once
// The back end as a host holds it, in process: the dispatcher with its
// services, a recording event sink, a temporary data directory, and the setup
// hook already run. Calls are dispatched on the calling thread, which plays
// the main thread.

#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "device_service/device_service.hpp"
#include "lan_client/settings.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/serial/access.hpp"
#include "sim/ble/fleet.hpp"
#include "sim/dialogs/scripted_dialogs.hpp"
#include "support/log_capture.hpp"
#include "support/recording_events.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qorvi::testing {

/// The answer of one call.
struct CallResult {
    std::optional<core::Value> ok;
    std::optional<std::string> err;

    bool operator==(const CallResult&) const = default;
    static CallResult resolved(core::Value v) { return {std::move(v), std::nullopt}; }
    static CallResult rejected(std::string e) { return {std::nullopt, std::move(e)}; }
};
std::ostream& operator<<(std::ostream& os, const CallResult& r);

struct BackendOptions {
    /// Run without a data directory (the "cannot be determined" case).
    bool no_data_dir = false;
    /// Leave the setup hook out: calls meet a back end whose state is not
    /// set up yet.
    bool no_setup = false;
    /// Use this dispatcher instead of the application's.
    const app::Dispatcher* dispatcher = nullptr;
    /// The simulated controllers the back end's radio reaches; without a
    /// fleet it has no Bluetooth adapter.
    std::optional<sim::Fleet> fleet{};
    /// How the service connects devices; the application's when absent.
    std::optional<device_service::Connector> connector{};
    /// Where the LAN status listener binds and discovery asks.
    lan_client::Places lan{};
    /// Where the serial ports are listed and how one is opened (a
    /// fabricated sysfs tree, a directory of links to pseudo-terminals, a
    /// stand-in opener); the computer's own when absent.
    std::optional<serial::PortAccess> serial_ports{};
    /// The application's resource directory (where firmware/ lies); none
    /// when absent.
    std::optional<std::filesystem::path> resource_dir{};
    /// Outside services at stand-in addresses, by the names of the hosts'
    /// --origin option (cloud, storage, sound), and a CA trusted besides the
    /// client's roots.
    std::map<std::string, std::string> origins{};
    std::optional<std::filesystem::path> ca_file{};
    /// The answers of the file dialogs, taken in order (a path, or nothing
    /// for a cancel); when none is left a dialog is cancelled. More can be
    /// queued later through Backend::dialogs().
    std::vector<core::DialogChoice> dialogs{};
};

class Backend {
public:
    explicit Backend(BackendOptions options = {});
    ~Backend();

    /// Dispatches now; the future holds the answer when it comes.
    std::future<CallResult> call_async(std::string_view name, core::Value args = core::Value::object());
    /// Dispatches and waits (real time, at most `limit`: a bound for a call
    /// that is never answered, sized for a machine at load 40) for the
    /// answer; a call not answered by then fails the test, naming it.
    CallResult call(std::string_view name, core::Value args = core::Value::object(),
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

    const std::filesystem::path& data_dir() const { return data_.path(); }
    RecordingEventSink& events() { return *events_; }
    app::Services& services() { return *services_; }
    runtime::Runtime& runtime() { return *runtime_; }
    /// What the back end wrote to the console during this fixture's life.
    LogCapture& log() { return log_; }
    /// Secrets the test handed the back end. When the fixture ends, none of
    /// them may appear in what the back end wrote, nor any enrollment key a
    /// simulated controller holds, nor a token, LAN key or private key that a
    /// call's arguments or answer carried (by member name); the test fails
    /// otherwise.
    SecretWatch& secrets() { return secrets_; }
    /// The scripted user at the file dialogs: what was shown, more answers.
    sim::ScriptedDialogs& dialogs() { return *dialogs_; }

private:
    void check_no_secret_logged();

    LogCapture log_;
    std::mutex secrets_mutex_;
    SecretWatch secrets_;
    std::optional<sim::Fleet> fleet_;
    TempDir data_;
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<sim::ScriptedDialogs> dialogs_;
    std::unique_ptr<runtime::Runtime> runtime_;
    app::ManagedState state_;
    std::unique_ptr<app::Services> services_;
    const app::Dispatcher* dispatcher_;
};

}  // namespace qorvi::testing
