#include "platform/rom_loader/connection.hpp"

#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>

namespace qorvi::rom_loader {

using core::Clock;
using core::fail;
using namespace std::chrono_literals;

namespace {

/// How long the loader may take over an ordinary command.
constexpr auto kCommandLimit = 3s;
/// How long the loader may take over one SYNC before it is sent again.
constexpr auto kSyncLimit = 100ms;
/// How long one compressed block may take: its inflation and flash write.
constexpr auto kBlockLimit = 10s;
/// Erasing or hashing flash takes time by the megabyte.
constexpr auto kPerMegabyte = 8s;

/// The ROM loader takes blocks of this size.
constexpr std::uint32_t kBlockSize = 0x400;

/// The chip's data in the loader's answer to GET_SECURITY_INFO: the chip id
/// follows the flags (4), the crypt count (1) and the key purposes (7).
constexpr std::size_t kSecurityInfoChipIdAt = 12;
constexpr std::uint32_t kEsp32S3ChipId = 9;
/// Older loaders lack GET_SECURITY_INFO; their chip says what it is in a
/// magic value at this address.
constexpr std::uint32_t kChipMagicAddress = 0x40001000;
constexpr std::uint32_t kEsp32S3Magic = 0x9;

/// The SPI1 controller of the ESP32-S3, which the loader drives the flash
/// through; used to send the flash its read-identity command (0x9F).
namespace spi {
constexpr std::uint32_t kBase = 0x60002000;
constexpr std::uint32_t kCmd = kBase + 0x00;
constexpr std::uint32_t kUser = kBase + 0x18;
constexpr std::uint32_t kUser2 = kBase + 0x20;
constexpr std::uint32_t kMosiDlen = kBase + 0x24;
constexpr std::uint32_t kMisoDlen = kBase + 0x28;
constexpr std::uint32_t kW0 = kBase + 0x58;
constexpr std::uint32_t kCmdUsr = 1u << 18;
constexpr std::uint32_t kUserCommand = 1u << 31;
constexpr std::uint32_t kUserMiso = 1u << 28;
constexpr std::uint32_t kReadId = 0x9F;
}  // namespace spi

/// The JEDEC capacity byte of a 256 KB flash; each step up doubles it.
constexpr std::uint8_t kCapacity256K = 0x12;

Clock::duration by_size(std::uint64_t bytes) {
    const auto megabytes = static_cast<Clock::rep>((bytes + 0xFFFFF) / 0x100000);
    return kCommandLimit + kPerMegabyte * megabytes;
}

/// Words of a command's data.
core::Bytes words(std::initializer_list<std::uint32_t> values) {
    core::Bytes out;
    for (auto v : values) put_u32(out, v);
    return out;
}

std::string chip_of_magic(std::uint32_t magic) {
    switch (magic) {
        case 0x00F01D83:
            return "ESP32";
        case 0xFFF0C101:
            return "ESP8266";
        case 0x000007C6:
            return "ESP32-S2";
        default:
            return fmt::format("an unknown chip (magic 0x{:08X})", magic);
    }
}

/// Sets the modem lines; a port without them (a pseudo-terminal) refuses,
/// and then SYNC alone tells whether a loader listens.
void lines(serial::Port& port, std::optional<bool> dtr, std::optional<bool> rts) {
    if (dtr) (void)port.set_dtr(*dtr);
    if (rts) (void)port.set_rts(*rts);
}

void reset_into_loader(serial::Port& port, ResetKind kind) {
    if (kind == ResetKind::usb_uart_bridge) {
        // The bridge's transistors: RTS alone holds EN low, DTR alone IO0.
        lines(port, false, true);
        core::block_for(100ms);
        lines(port, true, false);  // EN rises while IO0 is low: the loader
        core::block_for(50ms);
        lines(port, false, std::nullopt);
        return;
    }
    // The USB-Serial/JTAG unit resets the chip when RTS rises with DTR
    // clear, and latches download mode from DTR as it does.
    lines(port, false, false);
    core::block_for(100ms);
    lines(port, true, false);
    core::block_for(100ms);
    lines(port, false, true);
    core::block_for(100ms);
    lines(port, false, false);
}

core::Outcome<std::string> detect_chip(Link& link) {
    if (auto info = link.command(op::kGetSecurityInfo, {}, 0, kCommandLimit);
        info && info->data.size() >= kSecurityInfoChipIdAt + 4) {
        const std::uint32_t id = get_u32(info->data, kSecurityInfoChipIdAt);
        if (id == kEsp32S3ChipId) return std::string("ESP32-S3");
        return fail(fmt::format("the chip (id {}) is not an ESP32-S3", id));
    }
    auto magic = link.command(op::kReadReg, words({kChipMagicAddress}), 0, kCommandLimit);
    if (!magic) return fail(fmt::format("could not tell the chip: {}", magic.error()));
    if (magic->value == kEsp32S3Magic) return std::string("ESP32-S3");
    return fail(fmt::format("the chip is {}, not an ESP32-S3", chip_of_magic(magic->value)));
}

core::Outcome<core::Bytes> deflate(std::span<const std::uint8_t> image) {
    uLongf size = compressBound(static_cast<uLong>(image.size()));
    core::Bytes out(size);
    if (compress2(out.data(), &size, image.data(), static_cast<uLong>(image.size()), Z_BEST_COMPRESSION) != Z_OK)
        return fail("could not compress the image");
    out.resize(size);
    return out;
}

}  // namespace

ResetKind reset_kind_for(const serial::UsbDetails& usb) {
    return usb.vid == 0x303A ? ResetKind::usb_serial_jtag : ResetKind::usb_uart_bridge;
}

std::optional<std::uint64_t> flash_size_bytes(std::uint8_t code) {
    if (code > 10) return std::nullopt;
    return std::uint64_t{256 * 1024} << code;
}

core::Outcome<Connection> Connection::connect(serial::Port& port, const serial::UsbDetails& usb,
                                              const ConnectOptions& options) {
    const ResetKind kind = reset_kind_for(usb);
    Link link(port);
    core::Bytes sync = {0x07, 0x07, 0x12, 0x20};
    sync.resize(sync.size() + 32, 0x55);

    bool synced = false;
    std::string last_error = "no attempt made";
    for (int attempt = 0; attempt < options.attempts && !synced; ++attempt) {
        reset_into_loader(port, kind);
        link.discard();
        for (int i = 0; i < options.syncs_per_attempt && !synced; ++i) {
            auto answer = link.command(op::kSync, sync, 0, kSyncLimit);
            if (answer) {
                synced = true;
            } else {
                last_error = answer.error();
            }
        }
    }
    if (!synced) {
        return fail(fmt::format("the boot loader did not answer after {} resets ({})", options.attempts, last_error));
    }

    auto chip = detect_chip(link);
    if (!chip) return fail(std::move(chip.error()));

    if (options.baud_rate != kRomBaudRate) {
        if (auto changed = link.command(op::kChangeBaudrate, words({options.baud_rate, 0}), 0, kCommandLimit); !changed)
            return fail(std::move(changed.error()));
        if (auto set = port.set_baud_rate(options.baud_rate); !set) {
            return fail(
                fmt::format("could not set the port to {} baud: {}", options.baud_rate, set.error().description));
        }
        // The loader switches once its answer is out; what came in between
        // is noise at the wrong speed.
        core::block_for(50ms);
        link.discard();
    }

    if (auto attached = link.command(op::kSpiAttach, words({0, 0}), 0, kCommandLimit); !attached)
        return fail(std::move(attached.error()));

    Connection connection(port, kind, std::move(*chip));
    return connection;
}

core::Outcome<std::uint32_t> Connection::read_reg(std::uint32_t address) {
    auto r = link_.command(op::kReadReg, words({address}), 0, kCommandLimit);
    if (!r) return fail(std::move(r.error()));
    return r->value;
}

core::Outcome<void> Connection::write_reg(std::uint32_t address, std::uint32_t value) {
    auto r = link_.command(op::kWriteReg, words({address, value, 0xFFFFFFFF, 0}), 0, kCommandLimit);
    if (!r) return fail(std::move(r.error()));
    return {};
}

core::Outcome<std::uint32_t> Connection::read_flash_id() {
    auto user = read_reg(spi::kUser);
    if (!user) return fail(std::move(user.error()));
    auto user2 = read_reg(spi::kUser2);
    if (!user2) return fail(std::move(user2.error()));
    const std::pair<std::uint32_t, std::uint32_t> setup[] = {
        {spi::kMosiDlen, 0},
        {spi::kMisoDlen, 24 - 1},
        {spi::kUser, spi::kUserCommand | spi::kUserMiso},
        {spi::kUser2, (7u << 28) | spi::kReadId},
        {spi::kW0, 0},
        {spi::kCmd, spi::kCmdUsr},
    };
    for (auto [address, value] : setup)
        if (auto w = write_reg(address, value); !w) return fail(std::move(w.error()));
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i) {
        auto cmd = read_reg(spi::kCmd);
        if (!cmd) return fail(std::move(cmd.error()));
        done = (*cmd & spi::kCmdUsr) == 0;
    }
    if (!done) return fail("the flash did not finish its identity command");
    auto id = read_reg(spi::kW0);
    if (!id) return fail(std::move(id.error()));
    (void)write_reg(spi::kUser, *user);
    (void)write_reg(spi::kUser2, *user2);
    return *id & 0xFFFFFF;
}

core::Outcome<DeviceInfo> Connection::device_info() {
    auto id = read_flash_id();
    if (!id) return fail(fmt::format("could not read the flash identity: {}", id.error()));
    const std::uint8_t capacity = static_cast<std::uint8_t>(*id >> 16);
    if (capacity < kCapacity256K || capacity > kCapacity256K + 10)
        return fail(fmt::format("the flash identity {:06X} names no known size", *id));
    const auto code = static_cast<std::uint8_t>(capacity - kCapacity256K);
    flash_bytes_ = flash_size_bytes(code);
    return DeviceInfo{chip_, *id, code};
}

void Connection::hard_reset() {
    serial::Port& port = link_.port();
    if (reset_ == ResetKind::usb_serial_jtag) lines(port, false, std::nullopt);
    lines(port, std::nullopt, true);
    core::block_for(100ms);
    lines(port, std::nullopt, false);
}

core::Outcome<void> Connection::write(std::uint32_t address, std::span<const std::uint8_t> image, Progress& progress) {
    if (image.empty()) return fail("the image is empty");
    if (image.size() > 0xFFFFFFFFu - address) return fail("the image does not fit the flash's address space");
    auto compressed = deflate(image);
    if (!compressed) return fail(std::move(compressed.error()));
    const auto image_size = static_cast<std::uint32_t>(image.size());
    const auto blocks = static_cast<std::uint32_t>((compressed->size() + kBlockSize - 1) / kBlockSize);

    // Without the flash's identity, a size that holds the image: the loader
    // only checks writes against it.
    std::uint64_t flash_bytes = flash_bytes_.value_or(0);
    if (!flash_bytes_) {
        flash_bytes = 4u << 20;
        while (flash_bytes < std::uint64_t{address} + image_size) flash_bytes *= 2;
    }
    if (auto set = link_.command(op::kSpiSetParams,
                                 words({0, static_cast<std::uint32_t>(std::min<std::uint64_t>(flash_bytes, 0xFFFFFFFF)),
                                        64 * 1024, 4 * 1024, 256, 0xFFFF}),
                                 0, kCommandLimit);
        !set)
        return fail(std::move(set.error()));

    // The last word: the data is not to be encrypted on its way in.
    if (auto begun = link_.command(op::kFlashDeflBegin, words({image_size, blocks, kBlockSize, address, 0}), 0,
                                   by_size(image_size));
        !begun)
        return fail(std::move(begun.error()));

    progress.begin(address, compressed->size());
    std::uint64_t sent = 0;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const auto chunk =
            std::span<const std::uint8_t>(*compressed)
                .subspan(seq * std::size_t{kBlockSize}, std::min<std::size_t>(kBlockSize, compressed->size() - sent));
        core::Bytes data = words({static_cast<std::uint32_t>(chunk.size()), seq, 0, 0});
        data.insert(data.end(), chunk.begin(), chunk.end());
        if (auto written = link_.command(op::kFlashDeflData, data, checksum(chunk), kBlockLimit); !written)
            return fail(fmt::format("block {} of {}: {}", seq + 1, blocks, written.error()));
        sent += chunk.size();
        progress.step(sent);
    }

    auto digest = link_.command(op::kSpiFlashMd5, words({address, image_size, 0, 0}), 0, by_size(image_size));
    if (!digest) return fail(std::move(digest.error()));
    // The ROM loader answers the digest in hexadecimal digits, a loaded
    // stub as its 16 bytes.
    std::string flash_md5;
    if (digest->data.size() == 32) {
        flash_md5.reserve(digest->data.size());
        for (const std::uint8_t c : digest->data) flash_md5.push_back(static_cast<char>(std::tolower(c)));
    } else if (digest->data.size() == 16) {
        flash_md5 = core::hex(digest->data);
    } else {
        return fail(fmt::format("SPI_FLASH_MD5 answered {} bytes", digest->data.size()));
    }
    auto want = crypto::md5(image);
    if (!want) return fail(fmt::format("MD5 of the image: {}", want.error()));
    const std::string image_md5 = core::hex(*want);
    if (flash_md5 != image_md5) {
        return fail(fmt::format("verification failed: the flash holds MD5 {}, the image has {}",
                                core::debug_str(flash_md5), image_md5));
    }
    progress.end();
    hard_reset();
    return {};
}

}  // namespace qorvi::rom_loader
