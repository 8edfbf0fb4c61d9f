// The back end as the hosts without a window hold it, in process.

#include "host/backend_host.hpp"

#include "support/eventually.hpp"
#include "support/recording_events.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

namespace qorvi::testing {
namespace {

TEST(BackendHost, EndsTheCallsInFlightWhileTheServicesTheyUseAreStillThere) {
    // A connect held by the device until the host ends: its task is dropped
    // with the runtime, and its reply answers as it goes.
    VirtualClock clock;
    TempDir dir;
    auto fleet = sim::Fleet::from_json(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","name":"Qorvi Lab",)"
                                       R"("layout":"v1","faults":{"connect":{"hang":true}}}]})");
    ASSERT_TRUE(fleet) << fleet.error();
    auto host = std::make_unique<tools::BackendHost>(tools::BackendOptions{.data_dir = dir.path(), .fleet = *fleet},
                                                     std::make_shared<RecordingEventSink>());
    host->setup();
    // Held by the services alone: it goes when they do.
    const std::weak_ptr<core::FileDialogs> services_part = host->services().dialogs;

    auto call = [&](std::string_view name, core::Value args, std::function<void()> at_answer = {}) {
        auto answer = std::make_shared<std::promise<core::Outcome<core::Value>>>();
        host->call(name, std::move(args), app::Reply([answer, at_answer](core::Outcome<core::Value> outcome) {
                       if (at_answer) at_answer();
                       answer->set_value(std::move(outcome));
                   }));
        return answer->get_future();
    };
    auto scanned = call("start_ble_scan", core::Value::object());
    ASSERT_EQ(scanned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto scan = scanned.get();
    ASSERT_TRUE(scan) << scan.error();

    bool services_there_at_answer = false;
    auto connected = call("connect_ble_device", core::Value{{"deviceId", "AA:BB:CC:00:00:01"}},
                          [&] { services_there_at_answer = !services_part.expired(); });
    ASSERT_TRUE(eventually([&] { return sim::count_calls(fleet->device(0).log(), sim::Op::Connect) == 1; }));
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    host.reset();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto outcome = connected.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the command ended without an answer");
    EXPECT_TRUE(services_there_at_answer);
    EXPECT_TRUE(services_part.expired());
}

}  // namespace
}  // namespace qorvi::testing
