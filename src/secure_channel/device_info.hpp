#pragma once
// The identity record every controller publishes in its DeviceInfo
// characteristic: one CBOR map with text keys. Of its fields the system acts
// on `model`, `serial` and `auth_model`; the others are carried as read.
//
// The pairing generation (`auth_model`) decides whether this application can
// pair with the device at all: it speaks exactly generation 3.

#include "core/outcome.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::secure_channel {

/// The pairing generation this application speaks.
inline constexpr std::uint8_t kPairingGeneration = 3;

inline constexpr std::string_view kFirmwareUpdateRequired = "FIRMWARE_UPDATE_REQUIRED:";
inline constexpr std::string_view kAppUpdateRequired = "APP_UPDATE_REQUIRED:";

struct DeviceInfo {
    std::string model;
    std::string hw_rev;
    std::string fw_ver;
    /// The key under which the device's enrollment key is stored.
    std::string serial;
    /// The provisioning identifier's bytes in lower-case hexadecimal.
    std::string prov_id;
    std::string region;
    std::uint64_t caps = 0;
    /// The pairing generation; 0 when the record does not say.
    std::uint8_t auth_model = 0;

    bool operator==(const DeviceInfo&) const = default;
};

/// Decodes the characteristic's value. Bytes after the first CBOR item are
/// ignored; entries with unknown keys or values of the wrong type are skipped,
/// so the only failures are an undecodable item and an item that is not a map.
core::Outcome<DeviceInfo> parse_device_info(std::span<const std::uint8_t> bytes);

/// Success for the generation this application speaks; otherwise the text
/// that tells the user whether the firmware or the application must be
/// updated (starting with kFirmwareUpdateRequired or kAppUpdateRequired).
core::Outcome<void> check_pairing_generation(std::uint8_t generation);

}  // namespace qorvi::secure_channel
