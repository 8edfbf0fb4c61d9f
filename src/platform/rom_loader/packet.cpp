/*
 * Builds the loader's command packets and takes its replies apart, as plain bytes without framing.
 * Link::command passes what encode_command returns through slip_encode, and hands each packet the
 * SLIP decoder closes to parse_response. The rest supplies the parts: little-endian words, the
 * payload checksum, and readable names for opcodes and error codes in failure texts. No state is
 * kept between calls.
 */
#include "platform/rom_loader/packet.hpp"

#include <fmt/format.h>

namespace qorvi::rom_loader {

std::string opcode_name(std::uint8_t opcode) {
    switch (opcode) {
        case op::kFlashBegin:
            return "FLASH_BEGIN";
        case op::kFlashData:
            return "FLASH_DATA";
        case op::kFlashEnd:
            return "FLASH_END";
        case op::kMemBegin:
            return "MEM_BEGIN";
        case op::kMemEnd:
            return "MEM_END";
        case op::kMemData:
            return "MEM_DATA";
        case op::kSync:
            return "SYNC";
        case op::kWriteReg:
            return "WRITE_REG";
        case op::kReadReg:
            return "READ_REG";
        case op::kSpiSetParams:
            return "SPI_SET_PARAMS";
        case op::kSpiAttach:
            return "SPI_ATTACH";
        case op::kChangeBaudrate:
            return "CHANGE_BAUDRATE";
        case op::kFlashDeflBegin:
            return "FLASH_DEFL_BEGIN";
        case op::kFlashDeflData:
            return "FLASH_DEFL_DATA";
        case op::kFlashDeflEnd:
            return "FLASH_DEFL_END";
        case op::kSpiFlashMd5:
            return "SPI_FLASH_MD5";
        case op::kGetSecurityInfo:
            return "GET_SECURITY_INFO";
        default:
            return fmt::format("0x{:02X}", opcode);
    }
}

// The running XOR stays within the low byte, so the upper 24 bits of the result are zero. A
// payload of 01 02 gives EF ^ 01 = EE, then EE ^ 02 = EC; an empty one gives the seed itself.
// Connection::write sums the compressed chunk alone, without the four words it puts in front.
std::uint32_t checksum(std::span<const std::uint8_t> payload) {
    std::uint32_t sum = kChecksumSeed;
    for (std::uint8_t b : payload) sum ^= b;
    return sum;
}

void put_u32(core::Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Checks no bounds: the caller makes sure that four bytes exist from `at` on, as parse_response
// does with its minimum of 8. It starts at the highest byte, so 09 00 00 00 reads as 9.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

core::Bytes encode_command(std::uint8_t opcode, std::span<const std::uint8_t> data, std::uint32_t sum) {
    core::Bytes out;
    out.reserve(8 + data.size());
    out.push_back(0x00);
    out.push_back(opcode);
    // The size field has 16 bits, so `data` may hold at most 65535 bytes. A full flash block is 16
    // bytes of words plus 1024 of payload: 1040, or 0x0410, sent as 10 04.
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    put_u32(out, sum);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Response> parse_response(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != 0x01) return std::nullopt;
    const std::size_t size = packet[2] | (static_cast<std::size_t>(packet[3]) << 8);
    // The size must also cover the status, or the subtraction for `body` would wrap around. A
    // reply without data of its own has size 4 and is 12 bytes long.
    if (packet.size() != 8 + size || size < kRomStatusSize) return std::nullopt;
    Response r;
    r.opcode = packet[1];
    r.value = get_u32(packet, 4);
    const auto data = packet.subspan(8);
    const std::size_t body = data.size() - kRomStatusSize;
    r.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(body));
    r.status = data[body];
    r.error = data[body + 1];
    return r;
}

std::string error_text(std::uint8_t error) {
    const char* words = nullptr;
    switch (error) {
        case 0x05:
            words = "Received message is invalid";
            break;
        case 0x06:
            words = "Failed to act on received message";
            break;
        case 0x07:
            words = "Invalid CRC in message";
            break;
        case 0x08:
            words = "Flash write error";
            break;
        case 0x09:
            words = "Flash read error";
            break;
        case 0x0A:
            words = "Flash read length error";
            break;
        case 0x0B:
            words = "Deflate error";
            break;
        default:
            // Returns at once, so `words` is set whenever the line after the switch is reached.
            return fmt::format("error 0x{:02X}", error);
    }
    return fmt::format("{} (0x{:02X})", words, error);
}

}  // namespace qorvi::rom_loader
