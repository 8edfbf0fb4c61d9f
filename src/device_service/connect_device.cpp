// One connect run of a device, from the adapter lookup to the fresh entry in
// the snapshot. The protocol work is establish_session's; this wraps it with
// the lookups, the in-flight guard and the lastEvent texts.

#include "device_service/connection.hpp"

#include "core/compiler.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;
using core::Outcome;
using core::Value;

QORVI_FRAME_DELETE_WARNING_OFF
Task<BleServiceStatus> connect_device(DeviceService service, std::string device_id) {
    auto found = co_await current_adapter(service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return note_connect_without_adapter(service);
    ble::AdapterHandle adapter = **found;

    if (!begin_connect_in_flight(service, device_id)) co_return note_connect_in_flight(service, device_id);
    ConnectInFlightGuard guard(service, device_id);

    auto refreshed = co_await known_devices(service);
    if (!refreshed) co_return fail(std::move(refreshed.error()));

    // A listener of an earlier run is now stale, and the session is redone.
    begin_connect_generation(service, device_id);
    service.remove_v1_session(device_id);
    note_connecting(service, device_id);

    auto listed = co_await discovered_peripherals(*adapter, device_id);
    if (!listed) co_return fail(std::move(listed.error()));
    if (!*listed) co_return note_device_not_found(service, device_id);
    ble::PeripheralHandle peripheral = **listed;

    auto session = co_await establish_session(service, peripheral);
    if (!session) {
        note_connect_failed(service, device_id, session.error());
        co_return fail(std::move(session.error()));
    }
    if (session->subscribed) {
        // Normally the listener started by the session runs already; a new
        // one's ready signal is not waited for.
        const auto executor = co_await asio::this_coro::executor;
        auto ready = ensure_notification_listener(executor, service, peripheral, device_id, std::nullopt);
        (void)ready;
    }

    auto entry = co_await inspect_peripheral(*peripheral);
    if (!entry) co_return fail(std::move(entry.error()));
    co_return note_connected(service, std::move(*entry), session->subscribed);
}
QORVI_FRAME_DELETE_WARNING_ON

Connector device_connector() {
    return [](DeviceService service, std::string device_id) -> asio::awaitable<Outcome<void>> {
        auto outcome = co_await connect_device(std::move(service), std::move(device_id));
        if (!outcome) co_return fail(std::move(outcome.error()));
        co_return Outcome<void>{};
    };
}

Task<Value> connect_ble_device(std::string device_id, std::shared_ptr<DeviceService> service) {
    auto status = co_await connect_device(*service, std::move(device_id));
    service->emit_snapshot();
    if (!status) co_return fail(std::move(status.error()));
    co_return to_json(*status);
}

}  // namespace qorvi::device_service
