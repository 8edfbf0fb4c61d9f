/*
 * Looks up the latest firmware record of one variant without a bearer header, going through send,
 * status check and decoding step by step because one status needs an error text of its own.
 */
#include "cloud/firmware.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "platform/http/encoding.hpp"

namespace qorvi::cloud {

asio::awaitable<core::Outcome<core::Value>> cloud_get_firmware_latest(std::string variant, Settings settings) {
    http::Request request{.method = "GET",
                          .url = settings.api_base + "/firmware/latest?variant=" + http::percent_encode(variant)};
    auto response = co_await send(settings, std::move(request));
    if (!response) co_return core::fail(std::move(response.error()));
    // Must come before check_status, which would report a 404 as "HTTP ..." instead.
    if (response->status() == 404) co_return core::fail("not_found");
    if (auto ok = check_status(*response); !ok) co_return core::fail(std::move(ok.error()));
    auto latest = co_await read_answer<FirmwareLatest>(*response);
    if (!latest) co_return core::fail(std::move(latest.error()));
    co_return to_value(*latest);
}

}  // namespace qorvi::cloud
