/*
 * Plays the ESP32-S3 loader's side of the serial link against an in-memory flash and register map.
 * Bytes given to receive are cut into SLIP frames; handle checks and logs each command and acts on
 * it, and respond appends the framed answer to the buffer that receive returns. A compressed write
 * needs its begin command first, which erases the region and opens the inflate stream that
 * deflate_data then feeds block by block. The private methods run with the mutex already held, so
 * none of them may lock it again.
 */
#include "sim/usb/boot_loader.hpp"

#include "platform/crypto/crypto.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qorvi::sim::usb {

namespace {

constexpr std::uint8_t kEnd = 0xC0, kEsc = 0xDB;

// Error codes the chip puts after a failed status.
constexpr std::uint8_t kBadMessage = 0x05;
constexpr std::uint8_t kBadCrc = 0x07;
constexpr std::uint8_t kFlashWriteError = 0x08;
constexpr std::uint8_t kDeflateError = 0x0B;

constexpr std::uint32_t kMagicRegister = 0x40001000;
constexpr std::uint32_t kS3Magic = 0x9;
constexpr std::uint32_t kS3ChipId = 9;

// The SPI1 controller's registers, as far as the flash identity goes.
constexpr std::uint32_t kSpiCmd = 0x60002000;
constexpr std::uint32_t kSpiUser2 = 0x60002020;
constexpr std::uint32_t kSpiW0 = 0x60002058;
constexpr std::uint32_t kSpiUsrBit = 1u << 18;

// Reads word number `index` of a command's data. A word that runs past the end reads as 0: with 10
// bytes of data, index 2 wants bytes 8 to 11 and gives 0.
std::uint32_t word_at(std::span<const std::uint8_t> data, std::size_t index) {
    const std::size_t at = index * 4;
    if (at + 4 > data.size()) return 0;
    std::uint32_t v;
    std::memcpy(&v, data.data() + at, 4);  // the chip is little-endian, like the host of these tests
    return v;
}

// Escapes the two reserved bytes, so that 0xC0 never stands inside a frame: the packet 01 C0
// becomes C0 01 DB DC C0.
void append_framed(core::Bytes& out, std::span<const std::uint8_t> packet) {
    out.push_back(kEnd);
    for (std::uint8_t b : packet) {
        if (b == kEnd || b == kEsc) {
            out.push_back(kEsc);
            out.push_back(b == kEnd ? 0xDC : 0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kEnd);
}

}  // namespace

// zlib's state points back at `z`, so the object must stay where it was allocated and is held by
// pointer. `at` runs from `offset` to `end` and never beyond.
struct BootLoader::DeflateWrite {
    z_stream z{};
    std::size_t offset = 0;
    std::size_t end = 0;  // where this write must stop
    std::size_t at = 0;  // where the next inflated byte goes
    std::uint32_t next_seq = 0;
    bool open = false;
    ~DeflateWrite() {
        if (open) inflateEnd(&z);
    }
};

BootLoader::BootLoader(ChipSetup setup) : setup_(std::move(setup)), flash_(setup_.flash_size, 0xFF) {}

bool BootLoader::dropped() const {
    std::lock_guard lock(m_);
    return dropped_;
}

std::vector<ReceivedCommand> BootLoader::log() const {
    std::lock_guard lock(m_);
    return log_;
}

std::size_t BootLoader::count(std::uint8_t op) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const ReceivedCommand& c) { return c.opcode == op; }));
}

core::Bytes BootLoader::flash_bytes(std::size_t offset, std::size_t length) const {
    std::lock_guard lock(m_);
    if (offset > flash_.size()) return {};
    length = std::min(length, flash_.size() - offset);
    return core::Bytes(flash_.begin() + static_cast<std::ptrdiff_t>(offset),
                       flash_.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

std::uint32_t BootLoader::baud_rate() const {
    std::lock_guard lock(m_);
    return baud_;
}

std::uint32_t BootLoader::flash_identity() const {
    // The capacity byte is the power of two that reaches the flash size: 4 MB is 1 << 22, so 22
    // (0x16), and with the default manufacturer 0xC8 and type 0x40 the identity is 0x1640C8.
    std::uint8_t capacity = 0;
    while ((std::size_t{1} << capacity) < setup_.flash_size) ++capacity;
    return setup_.manufacturer | static_cast<std::uint32_t>(setup_.memory_type) << 8 |
           static_cast<std::uint32_t>(capacity) << 16;
}

// The frame state lives in members, so a command may arrive split over several calls, even between
// an escape byte and its partner.
core::Bytes BootLoader::receive(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_);
    core::Bytes out;
    for (std::uint8_t b : bytes) {
        if (dropped_) break;
        if (b == kEnd) {
            // One delimiter both ends a frame and starts the next, so two in a row leave an empty
            // frame, which is skipped.
            if (in_frame_ && !frame_.empty()) handle(frame_, out);
            frame_.clear();
            in_frame_ = true;
            escape_ = false;
            continue;
        }
        if (!in_frame_) continue;
        if (escape_) {
            frame_.push_back(b == 0xDC ? kEnd : b == 0xDD ? kEsc : b);
            escape_ = false;
        } else if (b == kEsc) {
            escape_ = true;
        } else {
            frame_.push_back(b);
        }
    }
    return out;
}

void BootLoader::respond(core::Bytes& out, std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data,
                         std::uint8_t error) {
    out.insert(out.end(), setup_.faults.noise_before_responses.begin(), setup_.faults.noise_before_responses.end());
    core::Bytes packet = {0x01, op};
    // The size field also counts the four status bytes behind the data: an MD5 answer of 32
    // characters announces 36.
    const std::size_t size = data.size() + 4;
    packet.push_back(static_cast<std::uint8_t>(size));
    packet.push_back(static_cast<std::uint8_t>(size >> 8));
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    packet.insert(packet.end(), data.begin(), data.end());
    packet.push_back(error == 0 ? 0 : 1);
    packet.push_back(error);
    packet.push_back(0);
    packet.push_back(0);
    append_framed(out, packet);
}

void BootLoader::handle(const core::Bytes& packet, core::Bytes& out) {
    // direction 00, opcode, size (2), checksum (4), data
    if (packet.size() < 8 || packet[0] != 0x00) return;
    const std::size_t size = packet[2] | (std::size_t{packet[3]} << 8);
    // The size field leaves out the 8-byte header, so a SYNC with 36 data bytes makes a 44-byte
    // packet. A mismatch is neither logged nor answered.
    if (packet.size() != 8 + size) return;
    const std::uint8_t op = packet[1];
    std::uint32_t sum;
    std::memcpy(&sum, packet.data() + 4, 4);
    const auto data = std::span(packet).subspan(8);

    ReceivedCommand logged{op, {}, size};
    for (std::size_t i = 0; i < std::min<std::size_t>(5, size / 4); ++i) logged.words.push_back(word_at(data, i));
    // Logged before the faults and the checks of the contents, so commands that are refused or
    // meet a silent chip still count.
    log_.push_back(std::move(logged));

    if (setup_.faults.silent) return;
    const core::Bytes none;
    switch (op) {
        case opcode::kSync: {
            // The counter rises with malformed SYNCs too. With ignore_syncs at 2, the first two
            // see 0 and 1 and return; the third is answered.
            if (syncs_seen_++ < setup_.faults.ignore_syncs) return;
            static const std::uint8_t head[] = {0x07, 0x07, 0x12, 0x20};
            const bool good = data.size() == 36 && std::equal(head, head + 4, data.begin()) &&
                              std::all_of(data.begin() + 4, data.end(), [](std::uint8_t b) { return b == 0x55; });
            if (!good) return respond(out, op, 0, none, kBadMessage);
            // The ROM answers one SYNC several times over.
            for (int i = 0; i < 8; ++i) respond(out, op, 0x20120707, none);
            return;
        }
        case opcode::kGetSecurityInfo: {
            if (setup_.faults.no_security_info) return respond(out, op, 0, none, kBadMessage);
            core::Bytes info(20, 0);  // flags, crypt count, key purposes: all clear
            info[12] = static_cast<std::uint8_t>(kS3ChipId);
            return respond(out, op, 0, info);
        }
        case opcode::kReadReg: {
            const std::uint32_t address = word_at(data, 0);
            std::uint32_t value = 0;
            // Tested before the map, so a write to this register never changes what a read gives.
            // A register nobody wrote reads as 0.
            if (address == kMagicRegister) {
                value = kS3Magic;
            } else if (auto it = registers_.find(address); it != registers_.end()) {
                value = it->second;
            }
            return respond(out, op, value, none);
        }
        case opcode::kWriteReg: {
            const std::uint32_t address = word_at(data, 0);
            const std::uint32_t mask = word_at(data, 2);
            std::uint32_t& reg = registers_[address];
            // Only the bits set in the mask change: 0xF0 with value 0x0F and mask 0x3C becomes
            // 0xC0 | 0x0C = 0xCC.
            reg = (reg & ~mask) | (word_at(data, 1) & mask);
            if (address == kSpiCmd && (reg & kSpiUsrBit)) {
                // The user command runs at once; only read-identity is known.
                if ((registers_[kSpiUser2] & 0xFFFF) == 0x9F)
                    registers_[kSpiW0] = setup_.faults.unreadable_flash_id ? 0xFFFFFFFF : flash_identity();
                // The cleared bit tells a polling client that the command is done. `reg` is still
                // valid here, as a std::map keeps its references when entries are added.
                reg &= ~kSpiUsrBit;
            }
            return respond(out, op, 0, none);
        }
        case opcode::kChangeBaudrate:
            baud_ = word_at(data, 0);
            return respond(out, op, 0, none);
        case opcode::kSpiAttach:
        case opcode::kSpiSetParams:
        case opcode::kFlashDeflEnd:
            return respond(out, op, 0, none);
        case opcode::kFlashDeflBegin: {
            const std::size_t length = word_at(data, 0), offset = word_at(data, 3);
            if (size < 20 || offset > flash_.size() || length > flash_.size() - offset)
                return respond(out, op, 0, none, kBadMessage);
            // Erases whole 4 KB sectors over the region.
            const std::size_t erase_end = std::min(flash_.size(), (offset + length + 0xFFF) & ~std::size_t{0xFFF});
            // With offset 0x1000 and length 0x1001 the end rounds up from 0x2001 to 0x3000, or
            // stops at the end of the flash.
            std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(offset),
                      flash_.begin() + static_cast<std::ptrdiff_t>(erase_end), 0xFF);
            write_ = std::make_shared<DeflateWrite>();
            write_->offset = write_->at = offset;
            write_->end = offset + length;
            write_->open = inflateInit(&write_->z) == Z_OK;
            return respond(out, op, 0, none, write_->open ? 0 : kDeflateError);
        }
        case opcode::kFlashDeflData: {
            const std::uint32_t seq = word_at(data, 1);
            if (setup_.faults.drop_at_block == seq) {
                dropped_ = true;
                return;
            }
            // The block never reaches the inflater, so the expected sequence number stands still
            // and a resend fails the same way.
            if (setup_.faults.fail_block == seq) return respond(out, op, 0, none, kFlashWriteError);
            return respond(out, op, 0, none, deflate_data(data, sum));
        }
        case opcode::kSpiFlashMd5: {
            const std::size_t offset = word_at(data, 0), length = word_at(data, 1);
            if (offset > flash_.size() || length > flash_.size() - offset)
                return respond(out, op, 0, none, kBadMessage);
            auto digest = crypto::md5(std::span(flash_).subspan(offset, length));
            std::string text = digest ? core::hex(*digest) : std::string(32, '0');
            if (setup_.faults.wrong_md5) text[0] = text[0] == '0' ? '1' : '0';
            return respond(out, op, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }
        default:
            return respond(out, op, 0, none, kBadMessage);
    }
}

// Takes one block: four header words, of which the length and the sequence number are read, then
// the compressed payload. Returns 0 or the error code for the response.
std::uint8_t BootLoader::deflate_data(std::span<const std::uint8_t> data, std::uint32_t sum) {
    if (!write_ || !write_->open || data.size() < 16) return kBadMessage;
    const std::uint32_t length = word_at(data, 0), seq = word_at(data, 1);
    const auto payload = data.subspan(16);
    if (payload.size() != length || seq != write_->next_seq) return kBadMessage;
    std::uint32_t xor_sum = 0xEF;
    for (std::uint8_t b : payload) xor_sum ^= b;
    // The checksum starts at 0xEF and takes in the payload only, byte by byte: 01 02 gives 0xEE,
    // then 0xEC.
    if (xor_sum != sum) return kBadCrc;
    // Counted once the checksum matches, so a damaged block can be sent again under its number,
    // while a repeat of an accepted one is a bad message.
    ++write_->next_seq;

    auto& z = write_->z;
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    std::uint8_t chunk[4096];
    // Until the input is used up and the output no longer fills the
    // buffer: inflation may hold back output of input already taken.
    for (;;) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        const int r = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible, as when a block's output filled
        // the 4096 bytes exactly and the next round finds nothing left.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return kDeflateError;
        const std::size_t produced = sizeof chunk - z.avail_out;
        // Checked before the copy, so a stream that inflates to more than was announced stops here
        // and writes nothing past its region.
        if (produced > write_->end - write_->at) return kFlashWriteError;
        std::copy(chunk, chunk + produced, flash_.begin() + static_cast<std::ptrdiff_t>(write_->at));
        write_->at += produced;
        if (r == Z_STREAM_END || r == Z_BUF_ERROR) break;
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    return 0;
}

}  // namespace qorvi::sim::usb
