#pragma once
// Synthetic factory images for the flash tests: the ESP image magic, the
// header's flash-size byte, and a partition table at 0x8000 of the entries
// given, each 32 bytes (AA 50, type, subtype, offset, size, name, flags).

#include "core/text.hpp"

#include <cstdint>
#include <vector>

namespace qorvi::firmware_flash::images {

struct Partition {
    std::uint32_t offset;
    std::uint32_t size;
    bool magic = true;
};

inline void put_le32(core::Bytes& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

/// An image of `length` bytes (grown to hold the table when one is given).
inline core::Bytes esp_image(std::size_t length, std::uint8_t size_byte, const std::vector<Partition>& table) {
    if (!table.empty()) length = std::max(length, 0x8000 + 32 * table.size());
    core::Bytes image(length, 0);
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    image[0] = 0xE9;
    if (length > 3) image[3] = size_byte;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::size_t at = 0x8000 + 32 * i;
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 32),
                  0);
        image[at] = table[i].magic ? 0xAA : 0xFF;
        image[at + 1] = table[i].magic ? 0x50 : 0xFF;
        put_le32(image, at + 4, table[i].offset);
        put_le32(image, at + 8, table[i].size);
    }
    // What follows the table is not an entry.
    const std::size_t after = 0x8000 + 32 * table.size();
    if (!table.empty() && after + 1 < image.size()) image[after] = image[after + 1] = 0xFF;
    return image;
}

}  // namespace qorvi::firmware_flash::images
