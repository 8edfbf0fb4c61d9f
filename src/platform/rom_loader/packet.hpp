#pragma once
// Command and response packets of the ESP32 serial boot loader, inside their
// SLIP frames. All fields are little-endian.
//
//   command:  00 | opcode | size (2) | checksum (4) | data (size)
//   response: 01 | opcode | size (2) | value (4)    | data (size)
//
// The checksum is only meaningful for the data-carrying commands: the XOR of
// the payload bytes, seeded with 0xEF. A response's data ends with its
// status: the ROM loader sends four bytes (status, error code, two
// reserved), status 0 meaning success.

#include "core/text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qorvi::rom_loader {

namespace op {
inline constexpr std::uint8_t kFlashBegin = 0x02;
inline constexpr std::uint8_t kFlashData = 0x03;
inline constexpr std::uint8_t kFlashEnd = 0x04;
inline constexpr std::uint8_t kMemBegin = 0x05;
inline constexpr std::uint8_t kMemEnd = 0x06;
inline constexpr std::uint8_t kMemData = 0x07;
inline constexpr std::uint8_t kSync = 0x08;
inline constexpr std::uint8_t kWriteReg = 0x09;
inline constexpr std::uint8_t kReadReg = 0x0A;
inline constexpr std::uint8_t kSpiSetParams = 0x0B;
inline constexpr std::uint8_t kSpiAttach = 0x0D;
inline constexpr std::uint8_t kChangeBaudrate = 0x0F;
inline constexpr std::uint8_t kFlashDeflBegin = 0x10;
inline constexpr std::uint8_t kFlashDeflData = 0x11;
inline constexpr std::uint8_t kFlashDeflEnd = 0x12;
inline constexpr std::uint8_t kSpiFlashMd5 = 0x13;
inline constexpr std::uint8_t kGetSecurityInfo = 0x14;
}  // namespace op

/// "SYNC", "FLASH_DEFL_DATA", or "0x2A" for an opcode without a name.
std::string opcode_name(std::uint8_t opcode);

inline constexpr std::uint8_t kChecksumSeed = 0xEF;
/// The XOR of `payload`'s bytes, seeded with 0xEF.
std::uint32_t checksum(std::span<const std::uint8_t> payload);

/// A command packet, not framed yet.
core::Bytes encode_command(std::uint8_t opcode, std::span<const std::uint8_t> data, std::uint32_t checksum = 0);

/// The ROM loader's status field length.
inline constexpr std::size_t kRomStatusSize = 4;

struct Response {
    std::uint8_t opcode = 0;
    std::uint32_t value = 0;
    /// The data before the status bytes.
    core::Bytes data;
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    bool ok() const { return status == 0; }
};

/// A response out of one decoded packet; nothing for anything else (a
/// command, a packet whose size field disagrees with its length, or one too
/// short to hold the status).
std::optional<Response> parse_response(std::span<const std::uint8_t> packet);

/// "Invalid CRC in message (0x07)": the boot loader's error code in words.
std::string error_text(std::uint8_t error);

/// Appends a 32-bit little-endian word.
void put_u32(core::Bytes& out, std::uint32_t value);
/// The 32-bit little-endian word at `at`.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at);

}  // namespace qorvi::rom_loader
