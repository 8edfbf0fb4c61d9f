#pragma once
// A client of the ESP32-S3 serial boot loader in the chip's ROM: it resets
// the chip into the loader through the port's DTR and RTS lines, finds the
// loader with SYNC, tells the chip, moves the link to a faster speed,
// attaches the SPI flash and reads its identity, and writes an image with
// compressed blocks, each acknowledged before the next goes, verified with
// the flash's MD5 afterwards; then it resets the chip into its firmware.
//
// Every wait goes through the core clock, so that a silent chip fails in
// virtual time in tests. The calls block: blocking-pool work only.

#include "core/clock.hpp"
#include "core/outcome.hpp"
#include "platform/rom_loader/link.hpp"
#include "platform/serial/enumerate.hpp"
#include "platform/serial/port.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qorvi::rom_loader {

/// How the chip is put into its boot loader, chosen from the port's USB
/// identity: a USB-UART bridge drives EN and IO0 through RTS and DTR; the
/// chip's own USB-Serial/JTAG (vendor 0x303A) reads the two lines itself.
enum class ResetKind { usb_uart_bridge, usb_serial_jtag };
ResetKind reset_kind_for(const serial::UsbDetails& usb);

struct ConnectOptions {
    /// The link's speed once the loader answers (it starts at the port's).
    std::uint32_t baud_rate = 921600;
    /// Resets into the loader, each followed by up to `syncs_per_attempt`
    /// SYNCs.
    int attempts = 3;
    int syncs_per_attempt = 5;
};

/// The speed the loader starts at.
inline constexpr std::uint32_t kRomBaudRate = 115200;

/// The chip's data as the loader gives it.
struct DeviceInfo {
    std::string chip;  // "ESP32-S3"
    /// The JEDEC identity of the SPI flash (manufacturer, type, capacity).
    std::uint32_t flash_id = 0;
    /// 0 to 10 for 256 KB up to 256 MB, doubling.
    std::uint8_t flash_size_code = 0;
};

/// The bytes a flash size code stands for; nothing outside 0 to 10.
std::optional<std::uint64_t> flash_size_bytes(std::uint8_t code);

/// Told how a write goes: begin (flash address, total), step (how much of
/// the total is done), end (written and verified). Units are bytes of the
/// compressed stream.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void begin(std::uint32_t address, std::uint64_t total) = 0;
    virtual void step(std::uint64_t current) = 0;
    virtual void end() = 0;
};

class Connection {
public:
    /// Resets the chip into its loader, syncs, detects the chip (an
    /// ESP32-S3 or nothing), changes the speed and attaches the flash.
    static core::Outcome<Connection> connect(serial::Port& port, const serial::UsbDetails& usb,
                                             const ConnectOptions& options = {});

    const std::string& chip() const { return chip_; }

    /// Reads the flash's identity; fails when it names no size of the table.
    core::Outcome<DeviceInfo> device_info();

    /// Writes `image` at `address`, checks the flash's MD5 against the
    /// image's and resets the chip into its firmware.
    core::Outcome<void> write(std::uint32_t address, std::span<const std::uint8_t> image, Progress& progress);

private:
    Connection(serial::Port& port, ResetKind reset, std::string chip)
        : link_(port), reset_(reset), chip_(std::move(chip)) {}

    core::Outcome<std::uint32_t> read_reg(std::uint32_t address);
    core::Outcome<void> write_reg(std::uint32_t address, std::uint32_t value);
    core::Outcome<std::uint32_t> read_flash_id();
    void hard_reset();

    Link link_;
    ResetKind reset_;
    std::string chip_;
    std::optional<std::uint64_t> flash_bytes_;
};

}  // namespace qorvi::rom_loader
