#pragma once

#include "app/contract.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qorvi::testing {

struct RecordedEvent {
    std::string name;
    core::Value payload;
};

/// Keeps every emitted event in order. An event that is not one of the
/// back end's table, or whose payload is not the record the table declares,
/// fails the test that sees it.
class RecordingEventSink final : public core::EventSink {
public:
    void emit(std::string_view name, const core::Value& payload) override {
        if (auto why = app::event_mismatch(name, payload)) ADD_FAILURE() << "event " << *why;
        {
            std::lock_guard lock(m_);
            events_.push_back({std::string(name), payload});
        }
        cv_.notify_all();
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_);
        return events_;
    }

    std::vector<core::Value> payloads(std::string_view name) const {
        std::lock_guard lock(m_);
        std::vector<core::Value> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    /// Waits (in real time, at most `limit`: a bound for a back end that
    /// never sends them, sized for a machine at load 40) until `count` events
    /// named `name` arrived.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

}  // namespace qorvi::testing
