/*
 * Turns each adoption command into one HTTP request to the v1 service and the answer into a JSON
 * value. A command builds its request, with a bearer token where the caller gives one, and the
 * shared exchange step sends it, makes an error text of a failing status and reads the body into a
 * typed record, which is then written out again as JSON. The event command runs the send and
 * status steps itself, having no record to read. The commands take their strings and settings by
 * value, so that these live in the coroutine's frame across every suspension.
 */
#include "adoption/cloud/calls.hpp"

#include "adoption/cloud/records.hpp"
#include "cloud/frame.hpp"
#include "core/clock.hpp"
#include "core/compiler.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

namespace qorvi::adoption {

namespace {

// The parts are joined as they stand: path must begin with a slash and have its variable segments
// encoded already. "/devices" becomes the API base followed by "/v1/devices".
std::string v1_url(const cloud::Settings& settings, std::string_view path) {
    return fmt::format("{}/v1{}", settings.api_base, path);
}

/// Sends, passes the answer through v1_api_error and reads it as R.
template <class R>
asio::awaitable<core::Outcome<R>> exchange(const cloud::Settings& settings, http::Request request) {
    // settings is only a reference here and is used after suspensions; the callers await this at
    // once, so the copy in their own frame outlives it.
    auto sent = co_await cloud::send(settings, std::move(request));
    if (!sent) co_return core::fail(std::move(sent.error()));
    auto response = co_await v1_api_error(std::move(*sent));
    if (!response) co_return core::fail(std::move(response.error()));
    // The body is still unread at this point, because v1_api_error takes it only when the status
    // is a failure.
    co_return co_await cloud::read_answer<R>(*response);
}

// Writing the typed record out again, instead of handing on the received JSON, limits the answer
// to the members its schema names. An error passes through with its text unchanged.
template <class R>
core::Outcome<core::Value> answer(core::Outcome<R> record) {
    if (!record) return core::fail(std::move(record.error()));
    return cloud::to_value(*record);
}

}  // namespace

asio::awaitable<core::Outcome<http::Response>> v1_api_error(http::Response response) {
    if (cloud::success(response.status())) co_return std::move(response);
    const std::string body = co_await cloud::body_text(response);
    co_return core::fail(fmt::format("V1 API error {}: {}", http::status_text(response.status()), body));
}

std::string occurred_at_stamp(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // The sign is tested first, since a negative count cast to unsigned would wrap to a huge
    // number. The cast to milliseconds drops the fraction: 1.5009 s after the epoch gives
    // "1500ms".
    const std::uint64_t ms =
        since.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    return fmt::format("{}ms", ms);
}

asio::awaitable<core::Outcome<core::Value>> adoption_get_claim_info(std::string claim_code, cloud::Settings settings) {
    // The code is encoded to stay a single path segment. This request alone carries no bearer
    // header.
    http::Request request{.method = "GET", .url = v1_url(settings, "/claims/" + http::percent_encode(claim_code))};
    co_return answer(co_await exchange<ClaimInfo>(settings, std::move(request)));
}

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<core::Value>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                                  std::string access_token, cloud::Settings settings) {
    auto request = cloud::json_request(
        "POST", v1_url(settings, fmt::format("/claims/{}/redeem", http::percent_encode(claim_code))),
        core::Json{{"label", label}});
    request.headers.push_back(cloud::bearer(access_token));
    co_return answer(co_await exchange<DeviceRecord>(settings, std::move(request)));
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<core::Outcome<core::Value>> adoption_register_device(std::string serial_number,
                                                                     std::string provisioning_id, std::string model,
                                                                     std::string label, std::string access_token,
                                                                     cloud::Settings settings) {
    // The four members are sent as given, an empty one as an empty string; nothing is checked on
    // this side.
    core::Json body = core::Json::object();
    body["serial_number"] = serial_number;
    body["provisioning_id"] = provisioning_id;
    body["model"] = model;
    body["label"] = label;
    auto request = cloud::json_request("POST", v1_url(settings, "/devices"), body);
    request.headers.push_back(cloud::bearer(access_token));
    co_return answer(co_await exchange<DeviceRecord>(settings, std::move(request)));
}

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<core::Value>> adoption_get_iot_credentials_public(std::string device_id,
                                                                                std::string access_token,
                                                                                cloud::Settings settings) {
    // The path alone names the device, so the POST is given no body.
    http::Request request{
        .method = "POST",
        .url = v1_url(settings, fmt::format("/devices/{}/iot-credentials", http::percent_encode(device_id))),
        .headers = {cloud::bearer(access_token)}};
    // Declared outside the block so that the public members outlast the full record, which is
    // destroyed before the answer is built.
    PublicIotCredentials shown;
    {
        // The private key lives only in this scope.
        auto full = co_await exchange<AdoptionIotCredentials>(settings, std::move(request));
        if (!full) co_return core::fail(std::move(full.error()));
        // Filled by position, so the order must follow the declaration of PublicIotCredentials:
        // the first four are all strings, and a swapped pair would still compile.
        shown = {std::move(full->thing_name), std::move(full->certificate_pem), std::move(full->ca_cert_pem),
                 std::move(full->endpoint), full->port};
    }
    co_return cloud::to_value(shown);
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<core::Outcome<core::Value>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                                std::string access_token, cloud::Settings settings) {
    core::Json body = core::Json::object();
    // Without a device the member is left out altogether, not sent as null.
    if (device_id) body["device_id"] = *device_id;
    body["event"] = event;
    // Read from this computer's clock while the request is built, so it does not include the time
    // spent sending.
    body["occurred_at"] = occurred_at_stamp(core::wall_now());
    auto request = cloud::json_request("POST", v1_url(settings, "/telemetry/event"), body);
    request.headers.push_back(cloud::bearer(access_token));
    auto sent = co_await cloud::send(settings, std::move(request));
    if (!sent) co_return core::fail(std::move(sent.error()));
    auto response = co_await v1_api_error(std::move(*sent));
    // A failing status still fails the command, although the content of a successful answer does
    // not matter.
    if (!response) co_return core::fail(std::move(response.error()));
    // The answer's body is dropped unread.
    co_return core::Value(nullptr);
}

}  // namespace qorvi::adoption
