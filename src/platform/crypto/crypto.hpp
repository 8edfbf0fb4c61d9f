#pragma once
// Thin wrappers over OpenSSL 3 (EVP) for the primitives the back end uses:
// X25519, Ed25519, HKDF-SHA256, HMAC-SHA256, AES-256-GCM, SHA-256, MD5 and
// the operating system's random source.
//
// Every operation answers core::Outcome: OpenSSL can fail (allocation, a
// provider missing), and such a failure is a text, never an exception or an
// abort. Secret material lives in Secret<N>, which wipes itself when it goes;
// buffers a caller owns are wiped with cleanse().

#include "core/outcome.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace qorvi::crypto {

using core::Bytes;

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using Md5Digest = std::array<std::uint8_t, kMd5Size>;
using X25519Public = std::array<std::uint8_t, kX25519KeySize>;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

/// Overwrites `bytes` with zeros in a way the compiler cannot elide.
void cleanse(std::span<std::uint8_t> bytes);
/// Wipes the bytes a text holds (its length stays).
void cleanse(std::string& text);
/// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

/// N secret bytes (a key, a shared secret) that are wiped when they go. A copy
/// is a second secret with its own wipe; nothing else of it is ever printed.
template <std::size_t N>
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret& operator=(const Secret& other) {
        bytes_ = other.bytes_;
        return *this;
    }
    ~Secret() { cleanse(bytes_); }

    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_span() { return bytes_; }

    friend bool operator==(const Secret& a, const Secret& b) { return constant_time_equal(a.bytes_, b.bytes_); }

private:
    std::array<std::uint8_t, N> bytes_{};
};

using Key32 = Secret<32>;

// ---- random ----

/// Fills `out` from the operating system's random source.
core::Outcome<void> random_bytes(std::span<std::uint8_t> out);

// ---- X25519 (RFC 7748) ----

struct X25519KeyPair {
    Secret<kX25519KeySize> secret;
    X25519Public public_key{};
};

/// A fresh ephemeral key pair: 32 secret bytes from the OS random source and
/// the public key computed from them.
core::Outcome<X25519KeyPair> x25519_generate();
/// The public key of a secret scalar.
core::Outcome<X25519Public> x25519_public_key(const Secret<kX25519KeySize>& secret);

struct X25519Error {
    enum class Kind {
        /// The shared secret came out all zero: the peer sent a low-order point.
        DegenerateSharedSecret,
        /// OpenSSL failed for another reason; `detail` says why.
        Failed,
    };
    Kind kind = Kind::Failed;
    std::string detail;
};

/// The shared secret of our secret and the peer's public key. An all-zero
/// result is always reported as DegenerateSharedSecret and never returned.
std::expected<Secret<kX25519KeySize>, X25519Error> x25519_derive(const Secret<kX25519KeySize>& secret,
                                                                 std::span<const std::uint8_t, kX25519KeySize> peer);

// ---- Ed25519 (RFC 8032, pure: the message itself is signed) ----

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Public = std::array<std::uint8_t, kEd25519KeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
    /// The 32-byte seed the private key is made from.
    Secret<kEd25519KeySize> secret;
    Ed25519Public public_key{};
};

/// A fresh key pair from the OS random source.
core::Outcome<Ed25519KeyPair> ed25519_generate();
core::Outcome<Ed25519Public> ed25519_public_key(const Secret<kEd25519KeySize>& secret);
core::Outcome<Ed25519Signature> ed25519_sign(const Secret<kEd25519KeySize>& secret,
                                             std::span<const std::uint8_t> message);
/// True only for a valid signature of `message` by `public_key`; a key that
/// is no curve point is a failure, like a signature that does not match.
bool ed25519_verify(std::span<const std::uint8_t, kEd25519KeySize> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature);

/// The same check over a message that arrives in pieces (a download written
/// to disk as it comes), without holding it: RFC 8032's verification hashes
/// the signature's R, the key and the message in one pass, then checks
/// [S]B = R + [k]A on the curve. It accepts and refuses exactly what
/// ed25519_verify does for a key in canonical form; a key that is not is
/// refused.
class Ed25519VerifyStream {
public:
    Ed25519VerifyStream(std::span<const std::uint8_t, kEd25519KeySize> public_key,
                        std::span<const std::uint8_t, kEd25519SignatureSize> signature);
    void update(std::span<const std::uint8_t> piece);
    /// True only for a valid signature of everything given; an error when
    /// OpenSSL could not do the check. The stream is spent afterwards.
    core::Outcome<bool> finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    Ed25519Public key_{};
    Ed25519Signature signature_{};
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool ok_ = false;
};

// ---- HKDF-SHA256 (RFC 5869), HMAC-SHA256 (RFC 2104) ----

/// Extract-and-expand into `out` (at most 255 * 32 bytes).
core::Outcome<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

template <std::size_t N>
core::Outcome<Secret<N>> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                     std::span<const std::uint8_t> info) {
    Secret<N> out;
    if (auto r = hkdf_sha256(salt, ikm, info, out.mutable_span()); !r) return core::fail(r.error());
    return out;
}

core::Outcome<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// ---- digests ----

core::Outcome<Sha256Digest> sha256(std::span<const std::uint8_t> data);
core::Outcome<Md5Digest> md5(std::span<const std::uint8_t> data);

/// SHA-256 over data that arrives in pieces (a file read chunk by chunk).
class Sha256Stream {
public:
    Sha256Stream();
    core::Outcome<void> update(std::span<const std::uint8_t> data);
    /// The digest of everything given; the stream is spent afterwards.
    core::Outcome<Sha256Digest> finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool ok_ = false;
};

// ---- AES-256-GCM (NIST SP 800-38D), 12-byte nonce, 16-byte tag ----

/// Encrypts `plaintext` into `out`, which must be exactly plaintext + 16 bytes
/// long: the ciphertext, then the tag.
core::Outcome<void> aes256gcm_seal(std::span<const std::uint8_t, kAes256KeySize> key,
                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                                   std::span<std::uint8_t> out);
/// Decrypts ciphertext-then-tag into `out` (exactly 16 bytes shorter) and
/// verifies the tag. On any failure `out` is wiped: no unauthenticated byte
/// reaches the caller.
core::Outcome<void> aes256gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out);

/// The same, answering fresh buffers.
core::Outcome<Bytes> aes256gcm_seal(std::span<const std::uint8_t, kAes256KeySize> key,
                                    std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
core::Outcome<Bytes> aes256gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                                    std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace qorvi::crypto
