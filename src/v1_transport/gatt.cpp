/*
 * Answers from constants and property bits alone which byte a sealed frame carries and how a write
 * is sent, without touching a connection.
 */
#include "v1_transport/gatt.hpp"

namespace qorvi::v1_transport::gatt {

std::optional<std::uint8_t> sealed_frame_kind(const ble::Uuid& characteristic) {
    for (const auto& sealed : {kSession, kCommand, kEvent, kDeviceMgmt, kDiagnostics, kAuth})
        if (characteristic == sealed) return sealed.last_byte();
    return std::nullopt;
}

ble::WriteType legacy_text_write_type(std::uint8_t properties) {
    // With both bits set the masked value is not equal to the one bit, so the write asks for a
    // response; with neither set it does too.
    const auto mask = ble::property::kWriteWithoutResponse | ble::property::kWrite;
    return (properties & mask) == ble::property::kWriteWithoutResponse ? ble::WriteType::WithoutResponse
                                                                       : ble::WriteType::WithResponse;
}

ble::WriteType quick_command_write_type(std::uint8_t properties) {
    // Unlike the legacy rule, both bits set gives WithoutResponse here.
    return (properties & ble::property::kWriteWithoutResponse) ? ble::WriteType::WithoutResponse
                                                               : ble::WriteType::WithResponse;
}

}  // namespace qorvi::v1_transport::gatt
