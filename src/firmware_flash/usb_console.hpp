#pragma once
// The controller on a USB serial port: the listing of the USB serial ports
// and one question-and-answer exchange with the firmware's console.
//
// The console takes one request line, "QORVI <word>\n", and answers one
// line, "QORVI <reply word> <value>", or "QORVI ERR…" when it cannot. It may
// print anything else around that (boot messages, logs), and an older
// firmware does not know every word, so the exchange repeats its request,
// skips other lines and gives up after a fixed budget.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/serial/access.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::firmware_flash {

/// One listed port as the interface receives it.
struct UsbPortEntry {
    std::string port_name;
    std::optional<std::string> product;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool is_esp = false;

    /// {"portName", "product" (null when absent), "vid", "pid", "isEsp"}.
    core::Value to_json() const;
    bool operator==(const UsbPortEntry&) const = default;
};

/// The vendors whose USB serial bridges the controllers' boards carry.
bool is_esp_vendor(std::uint16_t vid);

/// The entry of an enumerated port; nothing for a port that is not USB.
std::optional<UsbPortEntry> to_serial_port_info(const serial::PortInfo& port);

/// The USB serial ports, those of the boards' vendors first, each group in
/// enumeration order; empty when the ports cannot be enumerated.
std::vector<UsbPortEntry> list_serial_ports(const serial::Places& places);

/// The port settings and limits of one console exchange.
namespace console {
inline constexpr std::uint32_t kBaudRate = 115200;
inline constexpr auto kReadTimeout = std::chrono::milliseconds(250);
inline constexpr std::size_t kReadSize = 512;
/// After DTR and RTS are set: the board may reset, and its boot output is
/// dropped once this has passed.
inline constexpr auto kSettle = std::chrono::milliseconds(400);
inline constexpr auto kRepeat = std::chrono::milliseconds(800);
inline constexpr auto kBudget = std::chrono::seconds(6);
inline constexpr std::size_t kLastLineChars = 60;
}  // namespace console

inline constexpr std::string_view kPortBusy =
    "PORT_BUSY: the USB port is already open in another program (a serial monitor, PlatformIO, or Arduino IDE). "
    "Close it and try again.";

/// Opens `port` (exactly as written), sends "QORVI <request_word>\n" and
/// answers the value of the first "QORVI <reply_word> <value>" line. Blocks
/// for up to the budget and one read time-out: blocking-pool work only.
core::Outcome<std::string> console_request(const serial::Opener& open, const std::string& port,
                                           std::string_view request_word, std::string_view reply_word);

/// The controller's serial number.
core::Outcome<std::string> read_device_serial(const serial::Opener& open, const std::string& port);

struct FirmwareInfo {
    std::string version;
    std::string variant;
    std::string serial;

    /// {"version", "variant", "serial"}.
    core::Value to_json() const;
    bool operator==(const FirmwareInfo&) const = default;
};

/// The controller's firmware version, variant and serial number.
core::Outcome<FirmwareInfo> read_firmware_info(const serial::Opener& open, const std::string& port);

}  // namespace qorvi::firmware_flash
