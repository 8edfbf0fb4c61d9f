// One short write for momentary controls (an output button pressed or
// released): no connect, no session, no bookkeeping, no reply wait. The
// device must be connected and its services discovered already.

#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/request_body.hpp"
#include "device_service/text_command.hpp"
#include "v1_transport/requests.hpp"

#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;
using core::Value;

namespace {

/// The pieces of an arguments text split at every ':'.
std::vector<std::string_view> pieces_of(std::string_view text) {
    // An empty text still gives one empty piece, so the result is never empty; "2:" gives "2" and
    // an empty second piece. The pieces are views into the caller's text and must not outlive it.
    std::vector<std::string_view> out;
    for (;;) {
        const auto colon = text.find(':');
        // Without a colon left, the count is npos and substr takes the whole rest, which makes it
        // the last piece.
        out.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        text.remove_prefix(colon + 1);
    }
}

std::string quick_output_body(std::string_view args, std::string_view second_key, std::string_view second_missing,
                              std::uint32_t second_default) {
    const auto pieces = pieces_of(args);
    const std::string_view first = args.empty() ? std::string_view("1") : pieces[0];
    const std::string_view second = pieces.size() > 1 ? pieces[1] : second_missing;
    const std::uint32_t output = read_output_number(first).value_or(1);
    const std::uint32_t value = read_u32(core::trim_unicode_whitespace(second)).value_or(second_default);
    return fmt::format(R"({{"output":{},"{}":{}}})", output, second_key, value);
}

/// The body of a quick frame by the opcode of its name.
std::optional<std::string> quick_body(std::uint8_t opcode, std::string_view args) {
    // The opcodes listed here get a JSON body with defaults, so a bare command name is enough for
    // them.
    switch (opcode) {
        case 0x3B:
        case 0x3C:
            return fmt::format(R"({{"output":{}}})", read_output_number(args).value_or(1));
        case 0x3D:
            return quick_output_body(args, "duration_ms", "500", 500);
        case 0x5A:
            return quick_output_body(args, "freq_hz", "1", 1);
        default:
            // Other commands send their arguments unchanged as the body. Empty arguments mean a
            // frame without a body, which is not the same as an empty body.
            if (args.empty()) return std::nullopt;
            return std::string(args);
    }
}

// Commands whose arguments must stay out of logs and error texts. The match is exact; a new
// command with a secret argument has to be added here, or its full text ends up in the label
// below.
bool names_a_secret(std::string_view name) {
    return name == "CHANGE_PIN" || name == "SET_WIFI" || name == "SET_LAN_KEY" || name == "SET_HARDWARE_TOKEN";
}

}  // namespace

// Id and text are taken by value because the coroutine suspends and a reference could dangle by
// then. Success answers a null value on both routes, legacy and v1.
Task<Value> send_ble_command_quick(std::string device_id, std::string command_text,
                                   std::shared_ptr<DeviceService> service) {
    const std::string text(core::trim_unicode_whitespace(command_text));
    if (text.empty()) co_return fail("Quick BLE command was empty.");
    auto found = co_await current_adapter(*service);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail("No system BLE adapter available for quick command.");
    auto peripheral = co_await listed_peripheral(***found, device_id);
    if (!peripheral) co_return fail(fmt::format("Quick BLE: unable to enumerate peripherals: {}", peripheral.error()));
    if (!*peripheral) co_return fail(fmt::format("Quick BLE: device {} not found on adapter.", device_id));
    ble::Peripheral& device = ***peripheral;
    const ResolvedCharacteristics roles = resolve_characteristics(device);

    // On this route the trimmed text goes out as it is, arguments included, with no opcode lookup,
    // frame or sealing.
    if (roles.command) {
        // The legacy characteristic wins, written without response whenever it offers that.
        const auto type = roles.command->properties & ble::property::kWriteWithoutResponse
                              ? ble::WriteType::WithoutResponse
                              : ble::WriteType::WithResponse;
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        auto written = co_await write_within(device, *roles.command, bytes, type);
        if (written.kind == BoundedWrite::Kind::TimedOut)
            co_return fail(fmt::format("Quick BLE write timed out after {}s.", kWriteLimit.count()));
        if (written.kind == BoundedWrite::Kind::Failed)
            co_return fail(fmt::format("Quick BLE write failed: {}", written.error));
        co_return Value(nullptr);
    }

    // Only the first colon separates name from arguments: "NAME:a:b" gives "NAME" and "a:b".
    // Without a colon the whole text is the name.
    const std::string_view name = std::string_view(text).substr(0, text.find(':'));
    const auto opcode = v1_transport::opcode_for_command(name);
    if (!roles.v1_command || !opcode)
        co_return fail(fmt::format("Quick BLE: device {} is missing the Qorvi command characteristic.", device_id));

    const auto colon = text.find(':');
    const std::string_view args = colon == std::string::npos
                                      ? std::string_view()
                                      : core::trim_unicode_whitespace(std::string_view(text).substr(colon + 1));
    const auto body = quick_body(*opcode, args);
    std::optional<std::span<const std::uint8_t>> body_bytes;
    // The span points into body, which therefore has to stay alive and unchanged until the frame
    // is built.
    if (body) body_bytes = std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    auto frame = v1_transport::build_request(*opcode, body_bytes);
    if (!frame) co_return fail(std::move(frame.error()));
    const std::string_view label = names_a_secret(name) ? name : std::string_view(text);

    ChannelHandle channel = service->channel_for_device(device_id);
    auto bytes = seal_command_frame(channel, *frame);
    if (!bytes) co_return fail(fmt::format("Quick BLE: could not seal {}: {}", label, bytes.error()));
    // Logged before the write, so the line appears even when the write then fails.
    if (channel) {
        core::log_out("v3-tx", "{} {}: quick sealed {} B -> {} B", device_id, label, frame->size(), bytes->size());
    } else {
        core::log_out("v3-tx", "{} {}: NO CHANNEL — quick write {} B in the clear", device_id, label, frame->size());
    }
    // The response awaited here is the link's acknowledgement of the write, not the device's
    // answer to the command.
    auto written = co_await device.write(*roles.v1_command, *bytes, ble::WriteType::WithResponse);
    if (!written) co_return fail(fmt::format("Quick BLE v1 write failed: {}", written.error()));
    co_return Value(nullptr);
}

}  // namespace qorvi::device_service
