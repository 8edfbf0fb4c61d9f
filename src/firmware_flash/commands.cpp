#include "firmware_flash/commands.hpp"

#include "firmware_flash/usb_console.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>

namespace qorvi::firmware_flash {

namespace {

/// Runs one exchange on the blocking pool; work that ends abnormally
/// (an exception out of it) fails with `failed_text` and its description.
template <class Job>
asio::awaitable<core::Outcome<core::Value>> on_blocking_pool(runtime::Runtime* runtime, Job job,
                                                             std::string_view failed_text) {
    std::string failure;
    try {
        co_return co_await runtime->run_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the blocking work ended abnormally";
    }
    co_return core::fail(fmt::format("{}: {}", failed_text, failure));
}

}  // namespace

core::Outcome<core::Value> usb_list_ports(serial::PortAccess ports) {
    core::Value list = core::Value::array();
    for (const auto& entry : list_serial_ports(ports.places)) list.push_back(entry.to_json());
    return list;
}

asio::awaitable<core::Outcome<core::Value>> usb_read_serial(std::string port, serial::PortAccess ports,
                                                            runtime::Runtime* runtime) {
    auto job = [port = std::move(port), open = std::move(ports.open)]() -> core::Outcome<core::Value> {
        auto serial = read_device_serial(open, port);
        if (!serial) return core::fail(std::move(serial.error()));
        return core::Value(std::move(*serial));
    };
    co_return co_await on_blocking_pool(runtime, std::move(job), "serial read task failed");
}

asio::awaitable<core::Outcome<core::Value>> usb_read_fw_info(std::string port, serial::PortAccess ports,
                                                             runtime::Runtime* runtime) {
    auto job = [port = std::move(port), open = std::move(ports.open)]() -> core::Outcome<core::Value> {
        auto info = read_firmware_info(open, port);
        if (!info) return core::fail(std::move(info.error()));
        return info->to_json();
    };
    co_return co_await on_blocking_pool(runtime, std::move(job), "fw-info read task failed");
}

}  // namespace qorvi::firmware_flash
