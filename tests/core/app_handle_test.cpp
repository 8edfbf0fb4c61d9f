// The application handle's one road for events: every emitter names its event
// from the table, and a host that fails to deliver one fails nobody.

#include "core/app_handle.hpp"
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorvi::core {
namespace {

struct Sink final : EventSink {
    bool fails = false;
    std::vector<std::string> names;
    void emit(std::string_view name, const Value&) override {
        names.emplace_back(name);
        if (fails) throw std::runtime_error("the page went away");
    }
};

TEST(AppHandleEmit, SendsTheTablesNameAndSwallowsAFailingHost) {
    auto sink = std::make_shared<Sink>();
    const AppHandle app(sink, {});
    app.emit(events::kLanStatus, Value::object());
    sink->fails = true;
    EXPECT_NO_THROW(app.emit(events::kFlashProgress, Value::object()));
    EXPECT_EQ(sink->names, (std::vector<std::string>{"lan-status", "firmware-flash-progress"}));
    EXPECT_NO_THROW(AppHandle(nullptr, {}).emit(events::kSnapshot, Value::object()));
}

}  // namespace
}  // namespace qorvi::core
