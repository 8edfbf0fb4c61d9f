#pragma once
// The update key and signature files. Both are two lines of text handed
// around as one Base64 text:
//
//   public key  "qorvi update public key <key id in hex>\n" then Base64 of
//               the 8-byte key id and the 32-byte Ed25519 public key, "\n"
//   signature   "qorvi update signature by key <key id in hex>\n" then Base64
//               of the key id and the 64-byte Ed25519 signature of the file's
//               bytes, "\n"
//   secret key  "qorvi update secret key <key id in hex>\n" then Base64 of the
//               key id and the 32-byte Ed25519 seed, "\n" (a file of mode
//               0600, never handed around)
//
// The first line is a comment for people: only the second is read. The key id
// says which key signed, so that a file signed with another key is told apart
// from one that was changed.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::desktop::updater {

inline constexpr std::size_t kKeyIdSize = 8;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct PublicKey {
    KeyId id{};
    crypto::Ed25519Public key{};
};

struct Signature {
    KeyId id{};
    crypto::Ed25519Signature bytes{};
};

struct SecretKey {
    KeyId id{};
    crypto::Secret<crypto::kEd25519KeySize> seed;
};

/// The Base64 texts, as the build setting and the feed carry them.
std::string public_key_text(const PublicKey& key);
std::string signature_text(const Signature& signature);
/// The secret key file's contents (not Base64 as a whole).
std::string secret_key_file(const SecretKey& key);

/// None when the text is not Base64 of a two-line file whose second line is
/// Base64 of exactly the id and the key or signature.
std::optional<PublicKey> read_public_key(std::string_view text);
std::optional<Signature> read_signature(std::string_view text);
std::optional<SecretKey> read_secret_key(std::string_view file);

/// A fresh key with a random key id.
core::Outcome<SecretKey> generate_key();
core::Outcome<PublicKey> public_key_of(const SecretKey& key);
core::Outcome<Signature> sign(const SecretKey& key, std::span<const std::uint8_t> bytes);

enum class Verdict { valid, other_key, mismatch };

/// Checks `signature` (its Base64 text) against `key` over a file handed in
/// pieces as it is written, so that the file is never held whole. A text
/// that does not read is a mismatch.
class SignatureCheck {
public:
    SignatureCheck(const PublicKey& key, std::string_view signature);
    void update(std::span<const std::uint8_t> piece);
    /// The verdict over everything given; an error when the check itself
    /// could not be made.
    core::Outcome<Verdict> finish();

private:
    /// What the signature's text already decides (another key, no signature).
    std::optional<Verdict> decided_;
    std::optional<crypto::Ed25519VerifyStream> stream_;
};

}  // namespace qorvi::desktop::updater
