/*
 * Implements the back end's cryptographic primitives as one-shot calls on OpenSSL 3, plus an
 * incremental SHA-256. A typical call creates an OpenSSL object held by an owning pointer, runs
 * the operation, compares the reported length with the fixed size of the result, and answers the
 * value or a text made by openssl_error. The key generators fill a secret with random bytes and
 * derive the public half from it. Between calls the code keeps the fetched HKDF and HMAC
 * algorithms and the state inside a Sha256Stream. The AES-256-GCM variants that answer buffers
 * size them and call the span versions.
 */
#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/proverr.h>

#include <climits>
#include <memory>
#include <string_view>

namespace qorvi::crypto {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every early return. Being empty types,
// they normally add nothing to the pointer's size, unlike a stored function pointer.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

/// "<step>: <OpenSSL's reason>", emptying this thread's error queue so that a
/// stale entry never explains a later failure.
std::string openssl_error(std::string_view step) {
    // ERR_get_error takes the oldest entry, usually the one closest to the cause; it must be read
    // before the clear drops the rest. With an empty queue the text is just the step, such as
    // "HMAC-SHA256 failed".
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fmt::format("{} failed", step);
    char buf[256];
    // Truncates to the buffer and always terminates it, so a long reason is cut rather than
    // overrun.
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", step, buf);
}

// Call this directly after the step that failed: another OpenSSL call on this thread in between
// could change the queue the reason is read from.
std::unexpected<std::string> failed(std::string_view step) { return core::fail(openssl_error(step)); }

// The EVP cipher updates take their lengths as int. With a 32-bit int, 2147483647 bytes fit and
// 2147483648 do not; a cast without this check would turn the latter negative.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

/// OSSL_PARAM wants mutable pointers for octet strings it only reads.
void* unconst(const void* p) { return const_cast<void*>(p); }

// Fetched once, on first use, and shared by all threads; the static's initialisation is
// thread-safe. A failed fetch is kept as well, so the caller has to check for null. The pointer
// stays owned here and must not be freed.
EVP_KDF* hkdf_algorithm() {
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    return kdf.get();
}

// Kept and owned in the same way as hkdf_algorithm's result, null included.
EVP_MAC* hmac_algorithm() {
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    return mac.get();
}

// Null when OpenSSL refuses; the reason is then still in the error queue for the caller's
// failed().
Pkey x25519_private(const Secret<kX25519KeySize>& secret) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.span().data(), secret.size()));
}

// ORs all the bytes together instead of stopping at the first non-zero one, so the loop does not
// branch on secret data. An empty span counts as all zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
    std::uint8_t acc = 0;
    for (std::uint8_t b : bytes) acc |= b;
    return acc == 0;
}

// N must be the digest size of `md` (32 for SHA-256, 16 for MD5). EVP_Digest writes the whole
// digest before `len` can be compared, so a smaller N would overrun `out`.
template <std::size_t N>
core::Outcome<std::array<std::uint8_t, N>> digest(const EVP_MD* md, std::span<const std::uint8_t> data,
                                                  std::string_view step) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) return failed(step);
    return out;
}

}  // namespace

// An empty span may carry a null pointer, so it is not passed on.
void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void cleanse(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Different lengths answer at once, so only the contents are protected by the timing, not the
// length. Two empty inputs are equal and never reach CRYPTO_memcmp with pointers that may be null.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Outcome<void> random_bytes(std::span<std::uint8_t> out) { return core::os_random(out); }

core::Outcome<X25519Public> x25519_public_key(const Secret<kX25519KeySize>& secret) {
    Pkey key = x25519_private(secret);
    if (!key) return failed("X25519 key");
    X25519Public out{};
    // `len` goes in as the room available and comes back as the bytes written, so it is checked
    // again after the call.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        return failed("X25519 public key");
    return out;
}

namespace {
Pkey ed25519_private(const Secret<kEd25519KeySize>& secret) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.span().data(), secret.size()));
}
}  // namespace

core::Outcome<Ed25519Public> ed25519_public_key(const Secret<kEd25519KeySize>& secret) {
    Pkey key = ed25519_private(secret);
    if (!key) return failed("Ed25519 key");
    Ed25519Public out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        return failed("Ed25519 public key");
    return out;
}

// Any 32 bytes are a valid Ed25519 seed, so random bytes need no filtering or retry. If the public
// key cannot be computed, the error is passed on unprefixed, as it already names its step, and the
// unused secret is wiped when `pair` goes out of scope.
core::Outcome<Ed25519KeyPair> ed25519_generate() {
    Ed25519KeyPair pair;
    if (auto r = random_bytes(pair.secret.mutable_span()); !r) return core::fail("Ed25519 key: " + r.error());
    auto pub = ed25519_public_key(pair.secret);
    if (!pub) return core::fail(pub.error());
    pair.public_key = *pub;
    return pair;
}

core::Outcome<Ed25519Signature> ed25519_sign(const Secret<kEd25519KeySize>& secret,
                                             std::span<const std::uint8_t> message) {
    Pkey key = ed25519_private(secret);
    if (!key) return failed("Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; naming a digest makes
    // the init fail. For the same reason the message goes through the one-shot EVP_DigestSign
    // instead of separate updates.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return failed("Ed25519 sign");
    Ed25519Signature out{};
    std::size_t len = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 || len != out.size())
        return failed("Ed25519 sign");
    return out;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519KeySize> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // EVP_DigestVerify answers 1 for a match, 0 for a mismatch and possibly a negative value for
    // other errors. Comparing with 1 matters: a plain truth test would accept the negative ones.
    const bool ok =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected signature can leave entries in the error queue. They are dropped here because
    // this function answers only a bool, and a later openssl_error would otherwise report them as
    // its own cause.
    ERR_clear_error();
    return ok;
}

// Works like ed25519_generate. The secret is stored as drawn; X25519 itself clamps the scalar
// whenever the key is used, so no bits are adjusted here.
core::Outcome<X25519KeyPair> x25519_generate() {
    X25519KeyPair pair;
    if (auto r = random_bytes(pair.secret.mutable_span()); !r) return core::fail("X25519 key: " + r.error());
    auto pub = x25519_public_key(pair.secret);
    if (!pub) return core::fail(pub.error());
    pair.public_key = *pub;
    return pair;
}

// Keeps two outcomes apart: a degenerate shared secret, which comes from the peer's key and has an
// empty detail, and every other failure, which carries OpenSSL's text.
std::expected<Secret<kX25519KeySize>, X25519Error> x25519_derive(const Secret<kX25519KeySize>& secret,
                                                                 std::span<const std::uint8_t, kX25519KeySize> peer) {
    auto failure = [](std::string_view step) {
        return std::unexpected(X25519Error{X25519Error::Kind::Failed, openssl_error(step)});
    };
    const auto degenerate = std::unexpected(X25519Error{X25519Error::Kind::DegenerateSharedSecret, {}});

    Pkey own = x25519_private(secret);
    if (!own) return failure("X25519 key");
    Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!theirs) return failure("X25519 peer key");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return failure("X25519 derive");
    // Peer validation is left to the derive itself, which is where OpenSSL
    // notices a low-order point (by its all-zero result).
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1) return failure("X25519 derive");

    // Being a Secret, it is wiped on each return below, including those after the derive has
    // already written to it.
    Secret<kX25519KeySize> shared;
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.mutable_span().data(), &len) != 1) {
        // OpenSSL refuses to answer an all-zero shared secret and says so
        // with this reason; anything else is an ordinary failure.
        if (ERR_GET_REASON(ERR_peek_last_error()) == PROV_R_FAILED_DURING_DERIVATION) {
            ERR_clear_error();
            return degenerate;
        }
        return failure("X25519 derive");
    }
    // A shorter result would leave the tail of `shared` at its initial zeros, so only the full 32
    // bytes are accepted.
    if (len != shared.size()) return failure("X25519 derive");
    // Not every OpenSSL build checks; the rule holds whatever the build.
    if (all_zero(shared.span())) return degenerate;
    return shared;
}

// Passes the digest, key material, salt and info to OpenSSL as one parameter list. The list holds
// pointers, not copies, so the inputs must stay alive until the derive returns. The length of
// `out` decides how much is expanded: 64 bytes take two SHA-256 blocks, for example.
core::Outcome<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    EVP_KDF* kdf = hkdf_algorithm();
    if (!kdf) return failed("HKDF-SHA256");
    KdfCtx ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return failed("HKDF-SHA256");
    static const char kDigest[] = "SHA256";
    // An empty octet string still needs a non-null pointer.
    static const std::uint8_t kEmpty = 0;
    auto ptr = [](std::span<const std::uint8_t> s) { return unconst(s.empty() ? &kEmpty : s.data()); };
    // The length 0 given for the digest name makes OpenSSL measure the string itself; the end
    // marker is what terminates the list.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(kDigest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // Part of the key may already have been written, so a caller that ignores the error finds
        // zeros instead of partial key bytes.
        cleanse(out);
        return failed("HKDF-SHA256");
    }
    return {};
}

core::Outcome<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    EVP_MAC* mac = hmac_algorithm();
    if (!mac) return failed("HMAC-SHA256");
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return failed("HMAC-SHA256");
    static const char kDigest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigest), 0),
        OSSL_PARAM_construct_end(),
    };
    // To EVP_MAC_init a null key means that no key is being supplied, which differs from an empty
    // one. An empty span therefore gets a valid address along with its length of 0.
    static const std::uint8_t kEmpty = 0;
    Sha256Digest out{};
    std::size_t len = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
        return failed("HMAC-SHA256");
    return out;
}

core::Outcome<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
    return digest<kSha256Size>(EVP_sha256(), data, "SHA-256");
}

// Can fail where the active OpenSSL providers do not offer MD5, so the result has to be checked
// like any other.
core::Outcome<Md5Digest> md5(std::span<const std::uint8_t> data) { return digest<kMd5Size>(EVP_md5(), data, "MD5"); }

// Defined here because the header only forward-declares the context type and does not include
// OpenSSL.
void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// A constructor cannot answer an Outcome, so a failed setup is remembered in `ok_` and reported by
// the first update or finish. While `ok_` is false, the context, which may be null, is not
// touched.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

core::Outcome<void> Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (!ok_ || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        // The failure sticks: after a lost piece, finish must not answer the digest of incomplete
        // data.
        ok_ = false;
        return failed("SHA-256");
    }
    return {};
}

core::Outcome<Sha256Digest> Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    const bool done = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == kSha256Size;
    // Cleared on success too, since a finalised context cannot take more data. A second finish, or
    // an update after it, fails instead of answering a wrong digest.
    ok_ = false;
    if (!done) return failed("SHA-256");
    return out;
}

// The output size is exact: 20 plaintext bytes need 36, with ciphertext at 0 to 19 and the tag at
// 20 to 35. An empty plaintext yields the tag alone. The caller must not use a nonce twice under
// one key, as that breaks GCM's protection; nothing here tracks nonces.
core::Outcome<void> aes256gcm_seal(std::span<const std::uint8_t, kAes256KeySize> key,
                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                                   std::span<std::uint8_t> out) {
    if (out.size() != plaintext.size() + kGcmTagSize) return core::fail("AES-256-GCM seal: wrong output size");
    if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return core::fail("AES-256-GCM seal: input too large");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto fail_wiped = [&] {
        cleanse(out);
        return failed("AES-256-GCM seal");
    };
    // No nonce length is set because GCM's default in OpenSSL is 12 bytes, which equals
    // kGcmNonceSize.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1)
        return fail_wiped();
    // A null output marks the input as additional data: it is authenticated but not encrypted. It
    // has to go in before the plaintext. `len` is not added to `written`, since nothing reaches
    // `out`.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail_wiped();
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return fail_wiped();
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return fail_wiped();
    // The tag exists only once the final call has succeeded, so this order is fixed.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1)
        return fail_wiped();
    return {};
}

core::Outcome<void> aes256gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                                   std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out) {
    // Must come before the subtraction: with 15 bytes, 15 - 16 would wrap to a huge size_t.
    if (sealed.size() < kGcmTagSize) return core::fail("AES-256-GCM open: input shorter than the tag");
    const std::size_t n = sealed.size() - kGcmTagSize;
    if (out.size() != n) return core::fail("AES-256-GCM open: wrong output size");
    if (!fits_int(n) || !fits_int(aad.size())) return core::fail("AES-256-GCM open: input too large");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // GCM decryption writes plaintext to `out` before the tag is checked, so failures from here on
    // clear it.
    auto fail_wiped = [&](std::string_view step) {
        cleanse(out);
        return failed(step);
    };
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1)
        return fail_wiped("AES-256-GCM open");
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail_wiped("AES-256-GCM open");
    int written = 0;
    if (n > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
            return fail_wiped("AES-256-GCM open");
        written = len;
    }
    // The expected tag is the last 16 bytes of `sealed` and must be set before the final call,
    // which does the comparison. The control call takes a mutable pointer but only reads the tag;
    // hence the const_cast.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + n)) != 1)
        return fail_wiped("AES-256-GCM open");
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
        // The expected way to fail here: the tag did not verify.
        ERR_clear_error();
        cleanse(out);
        return core::fail("AES-256-GCM open: authentication failed");
    }
    return {};
}

core::Outcome<Bytes> aes256gcm_seal(std::span<const std::uint8_t, kAes256KeySize> key,
                                    std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
    Bytes out(plaintext.size() + kGcmTagSize);
    if (auto r = aes256gcm_seal(key, nonce, aad, plaintext, out); !r) return core::fail(r.error());
    return out;
}

core::Outcome<Bytes> aes256gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                                    std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    // Repeats the span version's check because the buffer size is computed here first and would
    // wrap in the same way.
    if (sealed.size() < kGcmTagSize) return core::fail("AES-256-GCM open: input shorter than the tag");
    Bytes out(sealed.size() - kGcmTagSize);
    if (auto r = aes256gcm_open(key, nonce, aad, sealed, out); !r) return core::fail(r.error());
    return out;
}

}  // namespace qorvi::crypto
