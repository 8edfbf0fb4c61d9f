/*
 * Adapts the port listing, the console exchanges and the flash to commands that answer in JSON.
 * The two listings answer directly on the calling thread; the three commands that talk to a
 * controller pack what they need by value into a job and await it on the blocking pool, through
 * one wrapper that turns an escaping exception into a failed outcome. The flash finds and reads
 * its image before the job starts, so an unknown variant or an unreadable image fails without the
 * port being opened.
 */
#include "firmware_flash/commands.hpp"

#include "core/files.hpp"
#include "firmware_flash/factory.hpp"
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
    // Holds a copy of the description, since the exception may be gone once its handler ends.
    std::string failure;
    try {
        // Awaiting inside the try is what brings the job's exception to the handlers; an ordinary
        // failed outcome passes through unchanged, without `failed_text`.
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
    // A failed listing arrives here as no entries, so the answer is then an empty array.
    for (const auto& entry : list_serial_ports(ports.places)) list.push_back(entry.to_json());
    return list;
}

asio::awaitable<core::Outcome<core::Value>> usb_read_serial(std::string port, serial::PortAccess ports,
                                                            runtime::Runtime* runtime) {
    // The job owns the port name and the opener, so nothing in it refers back to the coroutine's
    // parameters.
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

core::Outcome<core::Value> usb_bundled_firmware(core::AppHandle app) {
    core::Value keys = core::Value::array();
    for (auto& key : bundled_firmware_variants(app)) keys.push_back(std::move(key));
    return keys;
}

asio::awaitable<core::Outcome<core::Value>> usb_flash_firmware(core::AppHandle app, std::string port,
                                                               std::string variant, serial::PortAccess ports,
                                                               runtime::Runtime* runtime) {
    // Points into the constant table, so it stays valid across the suspension.
    const BundledImage* image = find_bundled(variant);
    if (!image) co_return core::fail(fmt::format("Unknown firmware variant: {}", variant));
    auto path = bundled_firmware_resource(app, *image);
    if (!path) co_return core::fail(fmt::format("resolve bundled firmware: {}", path.error()));
    auto contents = core::read_file(*path);
    // Every read failure gets this one text; the system's own reason is not passed on.
    if (!contents) co_return core::fail(fmt::format("No {} firmware is bundled in this app build yet.", variant));

    // The image bytes move into the job because the flash only views them and needs them until its
    // last write. `app` is copied in for the progress events, which are emitted from the pool's
    // thread.
    auto job = [app, port = std::move(port), ports = std::move(ports),
                bytes = std::move(*contents)]() -> core::Outcome<core::Value> {
        const auto image = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto flashed =
            flash_bundled_image(ports, port, image, [&](FlashStage stage, std::uint64_t current, std::uint64_t total) {
                emit_flash_progress(app, stage, current, total);
            });
        if (!flashed) return core::fail(std::move(flashed.error()));
        return core::Value(nullptr);
    };
    co_return co_await on_blocking_pool(runtime, std::move(job), "flash task failed to run");
}

}  // namespace qorvi::firmware_flash
