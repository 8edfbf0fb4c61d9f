#pragma once
// The ESP32-S3's serial boot loader as the chip runs it, for the flashing
// tests: it takes SLIP-framed commands and answers them, keeps a flash
// memory of a chosen size behind an SPI flash identity, inflates compressed
// writes into it, hashes it with MD5, and logs every command it received.
//
// Written from the chip's side: its framing and packet reading are its own,
// never the client's. It reaches the back end through a port that lives in
// the test's process (boot_loader_ports.hpp: LoaderPort) or through a
// pseudo-terminal (PtyBootLoader), and starts in the loader, since a
// pseudo-terminal carries no DTR or RTS to reset it with.
//
//   auto chip = std::make_shared<sim::usb::BootLoader>(sim::usb::ChipSetup{.flash_size = 4 << 20});
//   ... flash through a port of it ...
//   EXPECT_EQ(chip->flash_bytes(0, image.size()), image);

#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorvi::sim::usb {

struct LoaderFaults {
    /// SYNCs that go unanswered before the loader answers.
    int ignore_syncs = 0;
    /// The loader hears everything and answers nothing.
    bool silent = false;
    /// FLASH_DEFL_DATA with this sequence number (0 is the first block)
    /// answers a flash write error.
    std::optional<std::uint32_t> fail_block{};
    /// The link goes dead when the block with this sequence number arrives,
    /// before it is answered.
    std::optional<std::uint32_t> drop_at_block{};
    /// SPI_FLASH_MD5 answers a digest that is not the flash's.
    bool wrong_md5 = false;
    /// The flash does not answer its identity command (all ones).
    bool unreadable_flash_id = false;
    /// The loader knows no GET_SECURITY_INFO (the chip must be told by its
    /// magic register instead).
    bool no_security_info = false;
    /// Bytes the chip prints before every response (boot noise, which a
    /// client must skip).
    std::string noise_before_responses{};
};

struct ChipSetup {
    std::size_t flash_size = 4 << 20;
    /// The flash's JEDEC manufacturer and memory type; the capacity byte
    /// follows from `flash_size`.
    std::uint8_t manufacturer = 0xC8;
    std::uint8_t memory_type = 0x40;
    LoaderFaults faults{};
};

/// One command as the loader received it.
struct ReceivedCommand {
    std::uint8_t opcode = 0;
    /// The leading 32-bit words of its data (at most five).
    std::vector<std::uint32_t> words;
    std::size_t data_size = 0;
};

namespace opcode {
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
}  // namespace opcode

class BootLoader {
public:
    explicit BootLoader(ChipSetup setup);

    /// Takes bytes from the host; answers the bytes the chip sends back.
    core::Bytes receive(std::span<const std::uint8_t> bytes);
    /// Whether the link went dead (the drop fault).
    bool dropped() const;

    std::vector<ReceivedCommand> log() const;
    /// How many commands with this opcode arrived.
    std::size_t count(std::uint8_t opcode) const;
    core::Bytes flash_bytes(std::size_t offset, std::size_t length) const;
    std::uint32_t baud_rate() const;

private:
    void handle(const core::Bytes& packet, core::Bytes& out);
    void respond(core::Bytes& out, std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data,
                 std::uint8_t error = 0);
    std::uint8_t deflate_data(std::span<const std::uint8_t> data, std::uint32_t sum);
    std::uint32_t flash_identity() const;

    ChipSetup setup_;
    mutable std::mutex m_;
    core::Bytes flash_;
    std::vector<ReceivedCommand> log_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    core::Bytes frame_;
    bool in_frame_ = false;
    bool escape_ = false;
    int syncs_seen_ = 0;
    bool dropped_ = false;
    std::uint32_t baud_ = 115200;

    // The compressed write in progress.
    struct DeflateWrite;
    std::shared_ptr<DeflateWrite> write_;
};

}  // namespace qorvi::sim::usb
