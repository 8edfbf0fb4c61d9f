/*
 * Formats a UUID's 16 bytes as lower-case hexadecimal, with a hyphen before bytes 4, 6, 8 and 10
 * to give 8-4-4-4-12.
 */
#include "platform/ble/uuid.hpp"

namespace qorvi::ble {

std::string Uuid::text() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < octets_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[octets_[i] >> 4];
        out += kDigits[octets_[i] & 0x0f];
    }
    return out;
}

}  // namespace qorvi::ble
