#pragma once
// The per-device LAN key: 32 bytes shared by the computer and one controller,
// the AES-256 key of every sealed LAN frame. The interface keeps it as
// padded standard Base64 (44 characters) and hands it to each LAN command.
//
// A key is secret: it is held in a self-wiping buffer and never printed.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qorvi::lan_client {

using LanKey = crypto::Secret<32>;

/// Reads the `keyB64` argument of a LAN command: surrounding Unicode white
/// space removed, then strict Base64 that must hold exactly 32 bytes.
core::Outcome<LanKey> decode_lan_key(std::string_view text);

/// The key text that is sent to a device over Bluetooth: a given text checked
/// and answered in canonical form, or (given nothing) a fresh random key.
core::Outcome<std::string> resolve_lan_key(const std::optional<std::string>& text);

}  // namespace qorvi::lan_client
