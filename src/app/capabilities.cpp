/*
 * Builds the JSON answers of two shell commands. One writes a line to the console and returns
 * null. The other is a coroutine that first asks the device service for its current adapter, tells
 * the service whether one was found, and then puts together a description of the application. Of
 * that answer, only the Bluetooth entry's readiness and summary depend on the lookup; the rest is
 * fixed text.
 */
#include "app/capabilities.hpp"

#include "core/log.hpp"
#include "device_service/registry.hpp"

namespace qorvi::app {

core::Outcome<core::Value> debug_log(std::string message) {
    // The message was taken by value, so the newline is added to this function's own copy, and
    // text and newline go out in a single write.
    message += '\n';
    core::write_console(core::LogStream::out, message);
    return core::Value(nullptr);
}

asio::awaitable<core::Outcome<core::Value>> get_app_capabilities(
    std::shared_ptr<device_service::DeviceService> service) {
    bool ready = false;
    auto found = co_await device_service::current_adapter(*service);
    // Two levels are told apart here. A failed lookup leaves ready false, reports nothing to the
    // service and drops the error, so the command still succeeds. A lookup that succeeds but finds
    // no adapter also gives false, and that answer is passed on to the service.
    if (found) {
        ready = found->has_value();
        service->adapter_status_text(ready);
    }
    core::Value ble = core::Value::object();
    ble["kind"] = "ble";
    ble["label"] = "Bluetooth LE";
    ble["ready"] = ready;
    ble["phase"] = "now";
    // The text follows the same flag as "ready" above, so the page cannot read a summary that
    // contradicts it.
    ble["summary"] = ready ? "Native adapter detected. Scan start/stop now use the real BLE backend; connect/pair and "
                             "command flows are next."
                           : "BLE backend is wired to a real adapter layer, but no system adapter is currently "
                             "available.";
    core::Value http = core::Value::object();
    http["kind"] = "http";
    http["label"] = "Web API";
    http["ready"] = false;
    http["phase"] = "later";
    http["summary"] = "Future transport that will reuse the same device/session models once endpoints exist.";
    core::Value out = core::Value::object();
    out["appName"] = "Qorvi Duzuzoz Urarud";
    out["appVersion"] = "0.1.0";
    // The order is part of the answer: the Bluetooth entry comes first, the web one second.
    out["transports"] = core::Value::array({ble, http});
    out["nextMilestone"] =
        "Use the live BLE adapter to populate discovery events continuously, then add connect/pair and "
        "characteristic command flows.";
    co_return out;
}

}  // namespace qorvi::app
