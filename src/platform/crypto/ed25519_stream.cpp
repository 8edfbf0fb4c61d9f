// Ed25519 verification over a message handed in pieces (RFC 8032, 5.1.7).
// OpenSSL verifies Ed25519 only over a message held whole, so the curve's
// arithmetic is done here with its big numbers: twisted Edwards coordinates
// (X:Y:Z) with the unified addition of "Twisted Edwards Curves Revisited"
// (a = -1), which also doubles. Everything here is public (the key, the
// signature, the message), so nothing needs to run in constant time.

#include "platform/crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>

namespace qorvi::crypto {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

/// OpenSSL could not do a step (it is out of memory): the check ends with
/// an error, never with a verdict.
struct ArithmeticFailed {};

void check(bool ok) {
    if (!ok) throw ArithmeticFailed{};
}

Bn bn() {
    Bn b(BN_new());
    check(b != nullptr);
    return b;
}

Bn from_le(std::span<const std::uint8_t> bytes) {
    Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    check(b != nullptr);
    return b;
}

struct Point {
    Bn x = bn(), y = bn(), z = bn();
};

/// The field of 2^255 - 19, the curve's constant d and the group's order L.
class Curve {
public:
    Curve() : ctx_(BN_CTX_new()) {
        check(ctx_ != nullptr);
        check(BN_set_bit(p_.get(), 255) && BN_sub_word(p_.get(), 19));
        // d = -121665 / 121666
        Bn num = bn(), den = bn();
        check(BN_set_word(num.get(), 121665) && BN_set_word(den.get(), 121666));
        check(BN_mod_sub(num.get(), p_.get(), num.get(), p_.get(), ctx()));
        inverse(den.get(), den.get());
        mul(d_.get(), num.get(), den.get());
        BIGNUM* order = l_.get();
        check(BN_hex2bn(&order, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed") != 0);
    }

    const BIGNUM* order() const { return l_.get(); }
    BN_CTX* ctx() const { return ctx_.get(); }

    /// The point a 32-byte encoding names; none for a y not below p or no
    /// point of the curve.
    std::optional<Point> decode(std::span<const std::uint8_t, 32> encoded) const {
        std::array<std::uint8_t, 32> bytes{};
        std::copy(encoded.begin(), encoded.end(), bytes.begin());
        const bool x_odd = (bytes[31] & 0x80) != 0;
        bytes[31] &= 0x7f;
        Point point;
        check(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), point.y.get()) != nullptr);
        if (BN_cmp(point.y.get(), p_.get()) >= 0) return std::nullopt;
        // x^2 = (y^2 - 1) / (d y^2 + 1)
        Bn y2 = bn(), u = bn(), v = bn(), x2 = bn();
        mul(y2.get(), point.y.get(), point.y.get());
        check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), p_.get(), ctx()));
        mul(v.get(), d_.get(), y2.get());
        check(BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx()));
        inverse(v.get(), v.get());
        mul(x2.get(), u.get(), v.get());
        if (BN_is_zero(x2.get())) {
            if (x_odd) return std::nullopt;
            BN_zero(point.x.get());
        } else {
            if (!BN_mod_sqrt(point.x.get(), x2.get(), p_.get(), ctx())) {
                ERR_clear_error();
                return std::nullopt;
            }
            Bn square = bn();
            mul(square.get(), point.x.get(), point.x.get());
            if (BN_cmp(square.get(), x2.get()) != 0) return std::nullopt;
            if (BN_is_odd(point.x.get()) != x_odd) check(BN_sub(point.x.get(), p_.get(), point.x.get()));
        }
        check(BN_one(point.z.get()));
        return point;
    }

    std::array<std::uint8_t, 32> encode(const Point& point) const {
        Bn z_inv = bn(), x = bn(), y = bn();
        inverse(z_inv.get(), point.z.get());
        mul(x.get(), point.x.get(), z_inv.get());
        mul(y.get(), point.y.get(), z_inv.get());
        std::array<std::uint8_t, 32> out{};
        check(BN_bn2lebinpad(y.get(), out.data(), static_cast<int>(out.size())) == 32);
        if (BN_is_odd(x.get())) out[31] |= 0x80;
        return out;
    }

    Point identity() const {
        Point point;
        BN_zero(point.x.get());
        check(BN_one(point.y.get()) && BN_one(point.z.get()));
        return point;
    }

    void negate(Point& point) const {
        if (!BN_is_zero(point.x.get())) check(BN_sub(point.x.get(), p_.get(), point.x.get()));
    }

    /// P + Q, for any two points of the curve (doubling too).
    Point add(const Point& P, const Point& Q) const {
        Bn a = bn(), b = bn(), c = bn(), d = bn(), e = bn(), f = bn(), g = bn(), t = bn(), s = bn();
        mul(a.get(), P.z.get(), Q.z.get());  // A = Z1 Z2
        mul(b.get(), a.get(), a.get());  // B = A^2
        mul(c.get(), P.x.get(), Q.x.get());  // C = X1 X2
        mul(d.get(), P.y.get(), Q.y.get());  // D = Y1 Y2
        mul(e.get(), d_.get(), c.get());
        mul(e.get(), e.get(), d.get());  // E = d C D
        sub(f.get(), b.get(), e.get());  // F = B - E
        add(g.get(), b.get(), e.get());  // G = B + E
        Point R;
        // X3 = A F ((X1 + Y1)(X2 + Y2) - C - D)
        add(t.get(), P.x.get(), P.y.get());
        add(s.get(), Q.x.get(), Q.y.get());
        mul(t.get(), t.get(), s.get());
        sub(t.get(), t.get(), c.get());
        sub(t.get(), t.get(), d.get());
        mul(R.x.get(), a.get(), f.get());
        mul(R.x.get(), R.x.get(), t.get());
        // Y3 = A G (D - aC), a = -1
        add(t.get(), d.get(), c.get());
        mul(R.y.get(), a.get(), g.get());
        mul(R.y.get(), R.y.get(), t.get());
        // Z3 = F G
        mul(R.z.get(), f.get(), g.get());
        return R;
    }

    /// [k]P by doubling and adding from the top bit.
    Point times(const BIGNUM* k, const Point& P) const {
        Point R = identity();
        for (int bit = BN_num_bits(k) - 1; bit >= 0; --bit) {
            R = add(R, R);
            if (BN_is_bit_set(k, bit)) R = add(R, P);
        }
        return R;
    }

private:
    void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { check(BN_mod_mul(r, a, b, p_.get(), ctx())); }
    void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { check(BN_mod_add(r, a, b, p_.get(), ctx())); }
    void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { check(BN_mod_sub(r, a, b, p_.get(), ctx())); }
    void inverse(BIGNUM* r, const BIGNUM* a) const { check(BN_mod_inverse(r, a, p_.get(), ctx()) != nullptr); }

    std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
    Bn p_ = bn(), d_ = bn(), l_ = bn();
};

/// The curve's base point, from its encoding in RFC 8032.
Point base_point(const Curve& curve) {
    std::array<std::uint8_t, 32> encoded{};
    encoded.fill(0x66);
    encoded[0] = 0x58;
    auto point = curve.decode(encoded);
    check(point.has_value());
    return std::move(*point);
}

/// RFC 8032's check once k = SHA-512(R || A || M) is known.
bool signature_holds(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                     std::span<const std::uint8_t, 64> digest) {
    const Curve curve;
    Bn s = from_le(signature.subspan<32, 32>());
    if (BN_cmp(s.get(), curve.order()) >= 0) return false;
    auto a = curve.decode(public_key);
    if (!a) return false;
    Bn k = from_le(digest);
    check(BN_nnmod(k.get(), k.get(), curve.order(), curve.ctx()));
    // R' = [S]B - [k]A must be R itself, as encoded.
    curve.negate(*a);
    const Point r = curve.add(curve.times(s.get(), base_point(curve)), curve.times(k.get(), *a));
    const auto encoded = curve.encode(r);
    return CRYPTO_memcmp(encoded.data(), signature.data(), encoded.size()) == 0;
}

}  // namespace

void Ed25519VerifyStream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Ed25519VerifyStream::Ed25519VerifyStream(std::span<const std::uint8_t, kEd25519KeySize> public_key,
                                         std::span<const std::uint8_t, kEd25519SignatureSize> signature)
    : ctx_(EVP_MD_CTX_new()) {
    std::copy(public_key.begin(), public_key.end(), key_.begin());
    std::copy(signature.begin(), signature.end(), signature_.begin());
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) == 1 &&
          EVP_DigestUpdate(ctx_.get(), signature_.data(), 32) == 1 &&
          EVP_DigestUpdate(ctx_.get(), key_.data(), key_.size()) == 1;
}

void Ed25519VerifyStream::update(std::span<const std::uint8_t> piece) {
    if (ok_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) ok_ = false;
}

core::Outcome<bool> Ed25519VerifyStream::finish() {
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    const bool hashed = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) == 1 && len == digest.size();
    ok_ = false;
    if (!hashed) {
        ERR_clear_error();
        return core::fail("Ed25519 verification: SHA-512 failed");
    }
    try {
        return signature_holds(key_, signature_, digest);
    } catch (const ArithmeticFailed&) {
        ERR_clear_error();
        return core::fail("Ed25519 verification: out of memory");
    }
}

}  // namespace qorvi::crypto
