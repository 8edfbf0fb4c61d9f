#pragma once
// The host's built-in operations that the page calls besides the
// application's commands: the application's identity, event subscriptions,
// the opener, the updater, process exit and restart, resource handles. Each
// call is checked against the window's grants first.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::desktop {

class SecureStore;
namespace updater {
class Updater;
}

/// What the operations need of the running host.
struct HostEffects {
    /// Ends the main loop with this exit code.
    std::function<void(int)> exit{};
    /// Replaces the process with a fresh start of the program.
    std::function<void()> restart{};
    /// Opens an allowed URL with the desktop's handler; the error is a text.
    std::function<core::Outcome<void>(const std::string&)> open_url{};
    /// Delivers an event to the page's listeners.
    std::function<void(std::string_view, const core::Value&)> deliver{};
    /// Seals the page's credential records; without it they cannot be kept.
    std::shared_ptr<SecureStore> secure_store{};
    /// The self-updater and where its transfers run; without it the updater's
    /// operations are not available.
    std::shared_ptr<updater::Updater> updater{};
    asio::any_io_executor background{};
};

struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
    std::string framework_version;
};

/// The listeners the page registered, by event name.
class ListenerRegistry {
public:
    void add(const std::string& event, std::int64_t id);
    void remove(const std::string& event, std::int64_t id);
    bool has_listeners(std::string_view event) const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::set<std::int64_t>, std::less<>> by_event_;
};

class BuiltIns {
public:
    BuiltIns(AppIdentity identity, HostEffects effects);

    /// True when `command` names a built-in operation ("plugin:group|operation").
    static bool is_builtin(std::string_view command);

    /// Runs one built-in operation called from the page of `window_label`.
    core::Outcome<core::Value> call(std::string_view window_label, std::string_view command, const core::Value& args);

    using Answer = std::move_only_function<void(core::Outcome<core::Value>)>;
    /// The same for operations that take time (the updater's): `answer` is
    /// called exactly once, from any thread; the others answer before it
    /// returns.
    void call_async(std::string_view window_label, std::string_view command, const core::Value& args, Answer answer);

    ListenerRegistry& listeners() { return listeners_; }

private:
    void updater_call(std::string operation, const core::Value& args, Answer answer);
    core::Outcome<core::Value> secure_store_call(std::string_view window_label, std::string_view operation,
                                                 const core::Value& args);

    AppIdentity identity_;
    HostEffects effects_;
    ListenerRegistry listeners_;
};

}  // namespace qorvi::desktop
