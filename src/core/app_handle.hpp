#pragma once
// The handle to the running application that subsystems are given: it sends
// events to the interface and resolves the application's directories (its
// per-user data and its installed resources). The
// host that runs the back end (the window, the harness, a test) provides it.

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qorvi::core {

/// Receives every event the back end emits, from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const Value& payload) = 0;
};

class AppHandle {
public:
    using DirResolver = std::function<std::optional<std::filesystem::path>()>;

    AppHandle(std::shared_ptr<EventSink> events, DirResolver data_dir, DirResolver resource_dir = {})
        : events_(std::move(events)), data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

    /// Sends one of the back end's events to every listener of the page. A
    /// host that cannot deliver it does not fail the work that sent it: the
    /// scan, the listener or the flash goes on.
    void emit(const events::Event& event, const Value& payload) const noexcept {
        if (!events_) return;
        try {
            events_->emit(event.name, payload);
        } catch (...) {}
    }

    /// The per-user application data directory, or "unknown path" when it
    /// cannot be determined. It need not exist yet.
    Outcome<std::filesystem::path> app_data_dir() const {
        if (auto dir = data_dir_ ? data_dir_() : std::nullopt) return *dir;
        return fail("unknown path");
    }

    /// The application's resource directory (its installed data folder, or
    /// the one a test host names); a failure when the host gives none.
    Outcome<std::filesystem::path> resource_dir() const {
        if (auto dir = resource_dir_ ? resource_dir_() : std::nullopt) return *dir;
        return fail("the application has no resource directory");
    }

private:
    std::shared_ptr<EventSink> events_;
    DirResolver data_dir_;
    DirResolver resource_dir_;
};

}  // namespace qorvi::core
