#pragma once
// Small helpers of the Bluetooth tests: running a coroutine on a runtime and
// reaching a fleet's peripherals through the central interface, as the back
// end does.

#include "platform/ble/central.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/ble/fleet.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace qorvi::testing {

/// Runs `task` on the runtime's workers and waits (real time) for its result.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

/// Starts `task`; the future holds its result.
template <class T>
std::future<T> start(runtime::Runtime& rt, asio::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

/// A fleet from its text; fails the test when the text is not a fleet.
inline sim::Fleet fleet_of(const std::string& json) {
    auto fleet = sim::Fleet::from_json(json);
    EXPECT_TRUE(fleet) << fleet.error();
    return fleet ? *fleet : *sim::Fleet::from_json("{}");
}

/// The characteristic of the peripheral's last discovery with that UUID.
inline ble::Characteristic characteristic(const ble::Peripheral& p, const ble::Uuid& uuid) {
    for (const auto& c : p.characteristics())
        if (c.uuid == uuid) return c;
    ADD_FAILURE() << "no characteristic " << uuid.text();
    return {};
}

/// The error text of a failed outcome, or "ok".
template <class T>
std::string error_of(const core::Outcome<T>& outcome) {
    return outcome ? std::string("ok") : outcome.error();
}

}  // namespace qorvi::testing
