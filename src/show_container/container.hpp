#pragma once
// The encrypted show file: a 37-byte header ("QORVISHW", the version 1, a
// 16-byte salt, a 12-byte nonce) followed by the AES-256-GCM encryption of
// the show text and its 16-byte tag, with the whole header as associated
// data. The key is derived per file with HKDF-SHA256 from the salt and the
// application's key material. There is no length field: the text is as long
// as the file less 53 bytes.

#include "core/outcome.hpp"
#include "core/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::show_container {

inline constexpr std::string_view kMagic = "QORVISHW";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kHeaderSize = 8 + 1 + kSaltSize + crypto::kGcmNonceSize;  // 37
inline constexpr std::size_t kSmallestFile = kHeaderSize + crypto::kGcmTagSize;  // 53
/// The HKDF info: names the container format and its version.
inline constexpr std::string_view kKeyLabel = "qorvi-show-container-v1";

using Salt = std::array<std::uint8_t, kSaltSize>;

inline constexpr std::string_view kEncryptFailed = "Could not encrypt the show file.";
inline constexpr std::string_view kNeither = "This file is neither a Qorvi show file nor readable JSON.";
inline constexpr std::string_view kTruncated = "This Qorvi show file is truncated.";
inline constexpr std::string_view kDamaged =
    "This show file could not be opened — it is damaged or was not written by Qorvi Duzuzoz Urarud.";
inline constexpr std::string_view kBadUtf8 = "The show file decoded to invalid UTF-8.";
/// "This show file uses container version {}, …", the version in decimal.
std::string version_error(std::uint8_t version);

/// The file's key: HKDF-SHA256 with the salt, the key material (assembled for
/// this derivation only and wiped after) and the label. Only an internal
/// failure of the crypto library can make it fail.
core::Outcome<crypto::Key32> derive_show_key(std::span<const std::uint8_t, kSaltSize> salt);

/// The container of `plaintext`; kEncryptFailed when the cipher refuses it.
core::Outcome<core::Bytes> seal_show_container(std::span<const std::uint8_t> plaintext, const Salt& salt,
                                               const crypto::GcmNonce& nonce);

/// The show text of a file: a container decrypted, or a file without the
/// magic passed through when it is UTF-8 text. The checks run in this order:
/// the magic (else plain text or kNeither), the size (kTruncated), the
/// version (version_error), the tag (kDamaged), the text (kBadUtf8).
core::Outcome<std::string> open_show_container(std::span<const std::uint8_t> file);

}  // namespace qorvi::show_container
