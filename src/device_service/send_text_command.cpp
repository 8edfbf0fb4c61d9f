// One device command text to one device: the adapter and peripheral lookups,
// the session, and the route by what the device offers and by the command
// name. It records its steps in the service state and leaves the
// "ble://snapshot" event to its callers.

#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/persistence.hpp"
#include "device_service/request_body.hpp"
#include "device_service/text_command.hpp"
#include "device_service/text_route.hpp"
#include "v1_transport/requests.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace qorvi::device_service {

using core::fail;

namespace {

/// A SAVE_FILE text this long or shorter goes to a legacy device as one line.
constexpr std::size_t kLargestPlainSave = 512;

// The placeholders take the command name, then the device id. The text is formatted through
// fmt::runtime, so the compiler does not check them against the arguments, and a mismatch would
// throw when the refusal is built.
constexpr std::string_view kGeneralV1Only =
    "{} requires the secure (v1) connection — device {} does not expose it, or this build of Duzuzoz Urarud does "
    "not know the opcode. Restart the app; if it persists, update the device firmware.";

/// The device list refreshed from a read of the adapter, as it is: lastEvent
/// stays, and no connect is started from here.
void store_read_devices(const DeviceService& service, DiscoveredDeviceRead read) {
    // Only the devices of the read are handed on; its sample names and peripheral count are not
    // used here.
    service.with_state([&](DeviceServiceState& s) { replace_discovered_devices(s, std::move(read.devices)); });
}

/// One DMX frame, written without response; the snapshot read afresh.
Task<BleServiceStatus> send_dmx_frame(DeviceService service, const std::string& device_id, const std::string& name,
                                      ble::PeripheralHandle peripheral, const ble::Characteristic& command,
                                      core::Bytes frame) {
    auto bytes = seal_command_frame(service.channel_for_device(device_id), frame);
    if (!bytes) co_return fail(fmt::format("could not seal {}: {}", name, bytes.error()));
    // A write without response brings no confirmation from the device, so success here does not
    // show that the frame was acted on.
    auto written = co_await peripheral->write(command, *bytes, ble::WriteType::WithoutResponse);
    if (!written) {
        // The size reported is that of the frame before sealing, not of the bytes written.
        std::string failure = fmt::format("Unable to send {} command ({} byte(s), without-response write): {}", name,
                                          frame.size(), written.error());
        // The failure is noted before the next line moves the string away.
        note_send_failed(service, failure);
        co_return fail(std::move(failure));
    }
    co_return co_await current_snapshot(service);
}

}  // namespace

// Gives the refusal for commands that have no legacy form, and nothing for names that may go on to
// the legacy route. Names are compared exactly, in the upper case that command_name_of produces.
std::optional<std::string> v1_only_refusal(std::string_view name, std::string_view device_id) {
    if (name == "SET_LAN_KEY") {
        return fmt::format(
            "SET_LAN_KEY requires the secure (v1) connection — device {} does not expose it. Update the device "
            "firmware to use the WiFi route without internet access.",
            device_id);
    }
    if (name == "SET_HARDWARE_TOKEN") {
        return fmt::format(
            "SET_HARDWARE_TOKEN requires the secure (v1) connection — device {} does not expose it. Update the "
            "device firmware to register it to the cloud over Bluetooth.",
            device_id);
    }
    if (name == "DELETE_FILE" || name == "DELETE_MEDIA" || name == "ACK_FAULTS" || name == "RESET_FAULT_COUNTS")
        return fmt::format(fmt::runtime(kGeneralV1Only), name, device_id);
    return std::nullopt;
}

// Checks the text, finds the device, opens its session, then takes the first route that fits:
// staged v1 upload, DMX frame, single v1 request, refusal, staged legacy upload, plain text. The
// parameters are taken by value so that the coroutine owns them across its suspensions; the helper
// that borrows device_id and name is awaited here, which keeps them alive.
Task<BleServiceStatus> send_text_command(DeviceService service, std::string device_id, std::string raw_text) {
    const std::string text(core::trim_unicode_whitespace(raw_text));
    if (text.empty()) co_return fail("Enter a command before sending it to the device.");
    const std::string name = command_name_of(text);
    if (name.empty()) co_return fail("Unable to determine the command name from the supplied text.");

    auto found = co_await current_adapter(service);
    if (!found) co_return fail(std::move(found.error()));
    // Two layers: the outer result carries an adapter error, the inner optional says whether there
    // is an adapter at all. The peripheral lookup below has the same shape, hence the double
    // dereference in both places.
    if (!*found) co_return note_send_without_adapter(service);
    ble::AdapterHandle adapter = **found;

    auto read = co_await read_discovered_devices(*adapter);
    if (!read) co_return fail(std::move(read.error()));
    // Stored before the lookup of the target, so the device list is refreshed even when the device
    // turns out to be missing.
    store_read_devices(service, std::move(*read));

    auto listed = co_await discovered_peripherals(*adapter, device_id);
    if (!listed) co_return fail(std::move(listed.error()));
    if (!*listed) {
        note_send_device_missing(service, device_id);
        co_return fail(fmt::format(
            "{} was not sent: device {} is not on the BLE adapter. Either Bluetooth is not connected to it, or it "
            "rebooted and came back with a new address.",
            name, device_id));
    }
    ble::PeripheralHandle peripheral = **listed;

    auto session = co_await establish_session(service, peripheral);
    if (!session) co_return fail(std::move(session.error()));
    // From here on the session is known to be subscribed, so the flag passed to the legacy senders
    // below is true.
    if (!session->subscribed) {
        co_return fail(fmt::format(
            "Device {} is not ready for {} because Qorvi data/status notifications are unavailable.", device_id, name));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto ready = ensure_notification_listener(executor, service, peripheral, device_id, std::nullopt);
    (void)ready;  // the command does not wait for a listener's start

    const ResolvedCharacteristics& roles = session->characteristics;
    // A command that fits none of the three v1 routes falls out of this block and is tried on the
    // legacy path.
    if (roles.v1_command) {
        const ble::Characteristic& command = *roles.v1_command;
        if (auto opcodes = staged_upload_opcodes(name)) {
            // A staged upload needs the JSON object inside the text. "SAVE_FILE:/a.json:{}" is
            // uploaded here, whereas "SAVE_FILE:BEGIN:..." parses to nothing and goes on to the
            // routes below.
            if (auto upload = parse_inline_upload(name, text)) {
                co_return co_await send_staged_v1_upload(service, device_id, std::move(*upload), *opcodes, peripheral,
                                                         command);
            }
        }
        // Tried before the opcode lookup, so a text that converts to a frame leaves as a write
        // without response even if its name also has an opcode.
        if (auto frame = v1_transport::text_to_request(name, text))
            co_return co_await send_dmx_frame(service, device_id, name, peripheral, command, std::move(*frame));
        if (auto opcode = v1_transport::opcode_for_command(name))
            co_return co_await send_v1_request(service, device_id, name, text, peripheral, command, *opcode);
    }
    // Reached when the device has no v1 characteristic or when no v1 route took the name. It
    // stands before the characteristic check so that a v1-only command gets its own message even
    // if the legacy characteristic is missing too.
    if (auto refusal = v1_only_refusal(name, device_id)) co_return fail(std::move(*refusal));
    if (!roles.command) {
        co_return fail(
            fmt::format("Device {} is missing the Qorvi command characteristic. {} cannot continue.", device_id, name));
    }
    std::optional<InlineUpload> upload;
    // SET_SHOW is tried as an upload at any size. For SAVE_FILE the size of the whole text counts,
    // name included: 512 bytes go plain, 513 are tried as an upload.
    if (name == "SET_SHOW") {
        upload = parse_inline_upload("SET_SHOW", text);
    } else if (name == "SAVE_FILE" && text.size() >= kLargestPlainSave + 1) {
        // 10 is the length of "SAVE_FILE:".
        const std::string_view rest = text.starts_with("SAVE_FILE:") ? std::string_view(text).substr(10) : text;
        // The text is rewritten under the other name because the parser insists on the prefix of
        // the name it is given: "SAVE_FILE:/a.json:{}" is parsed as "SET_SHOW:/a.json:{}" and
        // keeps its path.
        upload = parse_inline_upload("SET_SHOW", fmt::format("SET_SHOW:{}", rest));
    }
    if (upload) {
        // Logged before the upload is moved into the sender, as the path is read from it.
        core::log_out("ble-send", "routing {} ({} bytes) through SET_SHOW staged upload for {}", name, text.size(),
                      upload->path);
        co_return co_await send_staged_text_upload(service, device_id, std::move(*upload), peripheral, *roles.command,
                                                   session->subscribed);
    }
    // Also takes a long SAVE_FILE whose text holds no inline JSON object; size alone does not
    // force an upload.
    co_return co_await send_plain_text(service, device_id, name, text, peripheral, *roles.command, session->subscribed);
}

}  // namespace qorvi::device_service
