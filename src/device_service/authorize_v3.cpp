// The Auth v3 step of a connect: prove to a v3 device that this computer holds
// the enrollment key it was given at adoption, and keep the fresh channel.
// It never fails towards the connect: a refusal leaves the device without a
// channel, its frames go out unsealed, and the device's answer to the
// Session::Start decides.

#include "core/log.hpp"
#include "device_service/connection.hpp"
#include "secure_channel/device_info.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "secure_channel/exchange.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;
using core::Outcome;

namespace {

Task<void> prove_on_connect(const DeviceService& service, ble::PeripheralHandle peripheral,
                            const std::string& device_id) {
    if (service.channel_for_device(device_id)) co_return Outcome<void>{};

    auto info = co_await secure_channel::read_device_info(*peripheral);
    if (!info) {
        core::log_out("connect", "Auth v3: DeviceInfo read failed for {}: {}", device_id, info.error());
        co_return fail(fmt::format("could not read DeviceInfo: {}", info.error()));
    }
    if (auto supported = secure_channel::check_pairing_generation(info->auth_model); !supported)
        co_return fail(std::move(supported.error()));

    const auto keys = service.enrollment_store();
    auto key = keys->load(info->serial);
    if (!key) co_return fail(fmt::format("keychain read failed: {}", key.error()));
    if (!*key) co_return fail("no enrollment key on this machine — put the device in pairing mode and pair it again");

    // This step's own stream, closed when the step ends; a running listener
    // sees the same replies and drops them.
    auto stream = co_await peripheral->notifications();
    if (!stream) co_return fail(fmt::format("notifications: {}", stream.error()));

    auto channel = co_await secure_channel::open_secure_channel(*peripheral, *stream);
    if (!channel) co_return fail(std::move(channel.error()));
    if (auto sub = co_await secure_channel::subscribe_auth(*peripheral); !sub) co_return fail(std::move(sub.error()));

    auto proved = co_await secure_channel::v3_prove(*peripheral, *stream, *channel, (*key)->span());
    if (!proved) co_return fail(std::move(proved.error()));
    if (*proved == secure_channel::ProveReply::NotAuthorized) {
        auto removed = keys->remove(info->serial);
        (void)removed;  // the refusal is what the user has to act on
        co_return fail("the device no longer recognises this computer — pair it again");
    }

    service.store_device_channel(device_id, std::move(*channel));
    core::log_out("connect", "Auth v3: {} authorized, data plane sealed", device_id);
    co_return Outcome<void>{};
}

}  // namespace

asio::awaitable<void> authorize_v3(DeviceService service, ble::PeripheralHandle peripheral, std::string device_id) {
    auto outcome = co_await prove_on_connect(service, std::move(peripheral), device_id);
    if (outcome) co_return;
    core::log_out("connect", "Auth v3: {} not authorized — {}", device_id, outcome.error());
    service.forget_device_session(device_id);
}

}  // namespace qorvi::device_service
