// The OpenSSL wrappers against published vectors (RFC 7748, RFC 8032,
// RFC 5869, RFC 4231, FIPS 180, RFC 1321), for AES-256-GCM a vector made with
// the Python `cryptography` package, and for Ed25519 one signature made with
// the openssl command line (genpkey -algorithm ed25519; pkeyutl -sign -rawin).

#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <string>
#include <string_view>

namespace qorvi::crypto {
namespace {

// Spaces are dropped first because from_hex refuses them. Bad hex fails the test but does not stop
// it, since a function that returns a value cannot use ASSERT; the caller goes on with empty
// bytes.
Bytes bytes(std::string_view spaced_hex) {
    std::string digits;
    for (char c : spaced_hex)
        if (c != ' ') digits += c;
    auto out = core::from_hex(digits);
    EXPECT_TRUE(out) << "bad hex in test: " << spaced_hex;
    return out.value_or(Bytes{});
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An error becomes "ERR" and its text, which can never equal a string of hex digits. A comparison
// with the expected digest then fails and shows the reason at once, with no separate check for
// success.
template <class Digest>
std::string hex_of(const core::Outcome<Digest>& d) {
    return d ? core::hex(*d) : "ERR " + d.error();
}

Secret<32> secret32(std::string_view hex_text) {
    const Bytes b = bytes(hex_text);
    // A wrong length is reported here but does not stop the function, so the copy below is limited
    // to the bytes that exist.
    EXPECT_EQ(b.size(), 32u);
    Secret<32> out;
    std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), out.mutable_span().begin());
    return out;
}

// Also used for Ed25519 public keys, which are 32 bytes too. The array starts as zeros, so a text
// that is too short fails the size check and leaves zeros at the end.
X25519Public public32(std::string_view hex_text) {
    X25519Public out{};
    const Bytes b = bytes(hex_text);
    EXPECT_EQ(b.size(), 32u);
    std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), out.begin());
    return out;
}

// RFC 7748, section 6.1.
constexpr std::string_view kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Each public key is first computed from its secret, then each secret is combined with the other
// side's public key. Both directions are compared with the published value and not just with each
// other, since two equal but wrong results would agree as well.
TEST(X25519, Rfc7748KeysAndSharedSecretBothWays) {
    auto alice_pub = x25519_public_key(secret32(kAliceSecret));
    auto bob_pub = x25519_public_key(secret32(kBobSecret));
    ASSERT_TRUE(alice_pub && bob_pub);
    EXPECT_EQ(core::hex(*alice_pub), kAlicePublic);
    EXPECT_EQ(core::hex(*bob_pub), kBobPublic);

    auto ab = x25519_derive(secret32(kAliceSecret), public32(kBobPublic));
    auto ba = x25519_derive(secret32(kBobSecret), public32(kAlicePublic));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(core::hex(ab->span()), kShared);
    EXPECT_EQ(core::hex(ba->span()), kShared);
}

TEST(X25519, LowOrderPeerKeysAreDegenerateNotFailures) {
    // Points whose product with any scalar is the all-zero secret: 0, 1, the
    // two points of order 8, and p - 1, p, p + 1.
    const std::string_view points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // Keys are little-endian, so the one starting with ed is p = 2^255 - 19 itself, a second
    // spelling of 0, and the one starting with ee is a second spelling of 1. Looking for the plain
    // bytes of 0 and 1 would miss both.
    for (auto point : points) {
        SCOPED_TRACE(point);
        auto shared = x25519_derive(secret32(kAliceSecret), public32(point));
        ASSERT_FALSE(shared);
        // The kind is what callers can branch on: a degenerate result must be told apart from
        // other failures. The detail is printed only if the kind differs.
        EXPECT_EQ(shared.error().kind, X25519Error::Kind::DegenerateSharedSecret) << shared.error().detail;
    }
    // The refusal leaves nothing behind that a later derive would trip over.
    EXPECT_TRUE(x25519_derive(secret32(kAliceSecret), public32(kBobPublic)));
}

TEST(X25519, GeneratedPairsAreFreshAndConsistent) {
    auto a = x25519_generate();
    auto b = x25519_generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key, b->public_key);
    // Compared inside EXPECT_FALSE, which prints the expression when it fails and not the bytes of
    // the two secrets.
    EXPECT_FALSE(a->secret == b->secret);
    // Deriving the public key again from the secret shows that the two halves of the generated
    // pair belong together.
    auto pub = x25519_public_key(a->secret);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, a->public_key);
    // The two ends agree.
    auto ab = x25519_derive(a->secret, b->public_key);
    auto ba = x25519_derive(b->secret, a->public_key);
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(*ab == *ba);
}

// The values are hex, with an empty message_hex for the empty message. The secret is the 32-byte
// seed of RFC 8032, from which the signing scalar is derived, and the signature is R followed by
// S, 32 bytes each.
struct Ed25519Vector {
    const char* name;
    std::string_view secret, public_key, message_hex, signature;
};

// Other tests use these entries by index and take one as the foreign key for the other, so there
// must be at least two, made with different keys.
constexpr Ed25519Vector kEd25519Vectors[] = {
    // RFC 8032, section 7.1, test 1: the empty message.
    {"rfc8032-test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    // openssl: the text "firmware 0.1.26 for linux x86_64\n".
    {"openssl", "efc9bf5e4f2ec368b7a89593e1520a1ebeca7635f234f54c3c09f565dc4f92dc",
     "d27e5ef415daf073ecdf7d395879830ec003c1db65a4e4da6ce274278b25e05e",
     "6669726d7761726520302e312e323620666f72206c696e7578207838365f36340a",
     "6b4e1b08c185b32811de648bede4863f5bb9e805e6ddbd32298c7c3dd0504b11ab017b48fdce42d62616c63e04352aad5acbf91fcd93ee"
     "f6d20258cd8e51c304"},
};

TEST(Ed25519, IndependentVectorsSignAndVerify) {
    for (const auto& v : kEd25519Vectors) {
        SCOPED_TRACE(v.name);
        const Secret<32> secret = secret32(v.secret);
        const Bytes message = bytes(v.message_hex);
        EXPECT_EQ(hex_of(ed25519_public_key(secret)), v.public_key);
        // Ed25519 signing uses no randomness, so the signature itself can be compared with the
        // vector and not only verified.
        EXPECT_EQ(hex_of(ed25519_sign(secret, message)), v.signature);

        const auto pub = public32(v.public_key);
        Bytes sig = bytes(v.signature);
        // The fixed-size spans below read 64 bytes whatever the vector holds, so a wrong length
        // has to end the test here.
        ASSERT_EQ(sig.size(), kEd25519SignatureSize);
        EXPECT_TRUE(ed25519_verify(pub, message, std::span<const std::uint8_t, 64>(sig.data(), 64)));

        // One changed bit anywhere fails: in the message, in the signature.
        Bytes longer = message;
        // Appending a zero byte changes the length and no existing byte, and the signature must
        // cover that as well.
        longer.push_back(0);
        EXPECT_FALSE(ed25519_verify(pub, longer, std::span<const std::uint8_t, 64>(sig.data(), 64)));
        // Byte 40 lies in S, which fills bytes 32 to 63. The signature is changed in place, so
        // this has to come after the checks that need it intact.
        sig[40] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(pub, message, std::span<const std::uint8_t, 64>(sig.data(), 64)));
    }
}

// Both refusals use a message and signature that are valid under their own key, so only the key
// can be the cause.
TEST(Ed25519, KeyThatIsNoPointAndAnotherKeyFail) {
    const auto& v = kEd25519Vectors[1];
    const Bytes message = bytes(v.message_hex);
    const Bytes sig = bytes(v.signature);
    const std::span<const std::uint8_t, 64> signature(sig.data(), 64);
    // The RFC's key did not make this signature.
    EXPECT_FALSE(ed25519_verify(public32(kEd25519Vectors[0].public_key), message, signature));
    // y = 2 has no x on the curve: the key does not decode.
    EXPECT_FALSE(ed25519_verify(public32("0200000000000000000000000000000000000000000000000000000000000000"), message,
                                signature));
}

// The fixed vectors never touch key generation. Here a new pair has its public half recomputed
// from the secret and is then used for signing and verifying.
TEST(Ed25519, GeneratedPairSignsWhatItsPublicKeyVerifies) {
    auto pair = ed25519_generate();
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(hex_of(ed25519_public_key(pair->secret)), core::hex(pair->public_key));
    const Bytes message = text("an update");
    auto sig = ed25519_sign(pair->secret, message);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519_verify(pair->public_key, message, *sig));
}

/// The streamed check over `message` handed in pieces of `piece` bytes.
bool streamed_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 64> signature, std::size_t piece) {
    // The key and signature are fixed when the stream is made, then the message follows in order,
    // and finish comes last to give the answer.
    Ed25519VerifyStream stream(key, signature);
    // The last piece may be shorter: 1000 bytes in pieces of 7 make 142 full ones and one of 6. An
    // empty message makes no update call at all. The piece size must not be 0, or the loop would
    // never advance.
    for (std::size_t at = 0; at < message.size(); at += piece)
        stream.update(message.subspan(at, std::min(piece, message.size() - at)));
    auto valid = stream.finish();
    // This asks whether the check could be carried out, not whether the signature is good: a bad
    // signature is a result holding false, and just an error fails here.
    EXPECT_TRUE(valid) << valid.error();
    return valid.value_or(false);
}

/// S + L: the same signature with its S not reduced, which RFC 8032 refuses.
Bytes with_unreduced_s(Bytes sig) {
    // The order L of the base point's group, little-endian like S itself. Adding it leaves the
    // product with the base point unchanged, so the verification equation would still hold, and
    // only a check that S is below L can refuse the signature.
    const Bytes order = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Adds byte by byte from the lowest, passing the carry on. For the RFC vector S starts with 5f
    // b8: 0x5f + 0xed = 0x14c stores 4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 8c and
    // carries 1. Nothing is lost at the top, because S is below L and twice L still fits in 32
    // bytes.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return sig;
}

// The check over a message in pieces says what the check over the whole
// message says (OpenSSL's), for valid signatures and for every way of
// spoiling one, whatever the pieces' size.
TEST(Ed25519, TheStreamedCheckAgreesWithTheWholeMessageCheck) {
    struct Case {
        std::string name;
        Bytes key, message, signature;
    };
    // Valid cases are put in first and spoiled ones after them, so a case's index alone tells what
    // result to expect.
    std::vector<Case> cases;
    for (const auto& v : kEd25519Vectors)
        cases.push_back({v.name, bytes(v.public_key), bytes(v.message_hex), bytes(v.signature)});
    auto pair = ed25519_generate();
    ASSERT_TRUE(pair) << pair.error();
    // The message is hashed behind 64 bytes of R and public key. A message of 64 bytes therefore
    // fills the first 128-byte SHA-512 block exactly, and one of 63 stops a byte short. The
    // largest size needs many updates even in pieces of 4096.
    for (std::size_t size : {1u, 63u, 64u, 1000u, 100000u}) {
        Bytes message(size);
        ASSERT_TRUE(random_bytes(message));
        auto sig = ed25519_sign(pair->secret, message);
        ASSERT_TRUE(sig);
        cases.push_back({fmt::format("{} random bytes", size), Bytes(pair->public_key.begin(), pair->public_key.end()),
                         message, Bytes(sig->begin(), sig->end())});
    }
    // Taken before any spoiled case is added: it bounds the loop that appends to the same vector
    // and later separates the good cases from the bad.
    const std::size_t valid = cases.size();
    for (std::size_t i = 0; i < valid; ++i) {
        // A copy, not a reference: spoiled() appends to cases, which may move its elements while c
        // is still being read.
        const Case c = cases[i];
        auto spoiled = [&](std::string how, Case s) {
            s.name = c.name + ", " + how;
            cases.push_back(std::move(s));
        };
        Case changed = c;
        // The empty message has no bit to change. Its case is left out on the next line, since it
        // would be an unspoiled signature among those expected to fail.
        if (!changed.message.empty()) changed.message[changed.message.size() / 2] ^= 0x20;
        if (!c.message.empty()) spoiled("a message bit changed", changed);
        Case longer = c;
        longer.message.push_back(0);
        spoiled("a byte more", longer);
        Case r = c;
        // Byte 3 lies in R, the first half of the signature; byte 40, changed further down, lies
        // in S.
        r.signature[3] ^= 0x01;
        spoiled("a bit of R changed", r);
        Case s_bit = c;
        s_bit.signature[40] ^= 0x01;
        spoiled("a bit of S changed", s_bit);
        spoiled("S not reduced", Case{c.name, c.key, c.message, with_unreduced_s(c.signature)});
        Case other = c;
        // Picks a vector key that is not the case's own: the first vector gets the second's key,
        // and the others get the first's, generated pairs included.
        other.key = bytes(kEd25519Vectors[i == 0 ? 1 : 0].public_key);
        spoiled("another key", other);
        Case no_point = c;
        // The encoding of y = 2, for which the curve has no x, so the key already fails to decode.
        no_point.key = bytes("0200000000000000000000000000000000000000000000000000000000000000");
        spoiled("a key that is no point", no_point);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // These spans point into the case's own buffers, which stay in place because nothing is
        // added to cases any more.
        const std::span<const std::uint8_t, 32> key(c.key.data(), 32);
        const std::span<const std::uint8_t, 64> sig(c.signature.data(), 64);
        const bool whole = ed25519_verify(key, c.message, sig);
        // Without this the two checks could agree by both being wrong. It ties the whole-message
        // check to the known answer, and the loop below ties the streamed one to it.
        EXPECT_EQ(whole, i < valid);
        // One byte at a time, a size that does not divide the hash block, a large size, and the
        // whole message in a single call. The added 1 in the last keeps the piece size above 0 for
        // the empty message.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.message.size() + 1}) {
            SCOPED_TRACE(fmt::format("pieces of {}", piece));
            EXPECT_EQ(streamed_verify(key, c.message, sig, piece), whole);
        }
    }
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
    const struct {
        const char* name;
        std::string_view ikm, salt, info;
        std::string_view okm;
    } cases[] = {
        {"test case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 3: empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length of the output span decides how much is derived. Both vectors ask for 42
        // bytes, more than one 32-byte SHA-256 block, so a second block is computed and cut.
        Bytes out(c.okm.size() / 2);
        // The salt goes in before the key material, the other way round from the table's fields.
        // Swapping two byte strings would still compile and would just give other output.
        ASSERT_TRUE(hkdf_sha256(bytes(c.salt), bytes(c.ikm), bytes(c.info), out));
        EXPECT_EQ(core::hex(out), c.okm);
    }
    auto fixed = hkdf_sha256<32>(bytes(cases[0].salt), bytes(cases[0].ikm), bytes(cases[0].info));
    ASSERT_TRUE(fixed);
    // The requested length does not enter the HKDF computation, so 32 bytes are simply the first
    // 32 of the 42: 64 hex digits of the vector.
    EXPECT_EQ(core::hex(fixed->span()), cases[0].okm.substr(0, 64));
}

// The results are turned into hex while the table is built, so a digest that failed shows up as
// its error text in the row it belongs to. The empty inputs check that a span without data is
// hashed like any other message.
TEST(Digests, PublishedVectors) {
    const struct {
        const char* name;
        std::string got;
        std::string_view want;
    } cases[] = {
        {"HMAC-SHA256, RFC 4231 case 2", hex_of(hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA-256 abc", hex_of(sha256(text("abc"))),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256 empty", hex_of(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"MD5 abc", hex_of(md5(text("abc"))), "900150983cd24fb0d6963f7d28e17f72"},
        {"MD5 empty", hex_of(md5({})), "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Key, nonce and additional data are constant, which makes the sealed bytes reproducible and lets
// them be compared with a vector from another implementation.
class AesGcm : public ::testing::Test {
protected:
    // Key 00..1f, nonce 00..0b, additional data "aad".
    const Bytes key_ = bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes nonce_ = bytes("000102030405060708090a0b");
    const Bytes aad_ = text("aad");
    // 27 bytes: the 11 bytes of "hello world" encrypted, then the 16-byte tag.
    static constexpr std::string_view kSealedHello = "2f67ba77aac5b574ff2df3c1863712ee84ff4f1eef62974dfe2dc3";

    // Gives the vector the fixed-size type that the functions take. The span only borrows key_, so
    // it must not outlive the fixture.
    std::span<const std::uint8_t, 32> key() const { return std::span<const std::uint8_t, 32>(key_.data(), 32); }
    std::span<const std::uint8_t, 12> nonce() const { return std::span<const std::uint8_t, 12>(nonce_.data(), 12); }
};

TEST_F(AesGcm, SealsToTheIndependentVectorAndOpensBack) {
    // The result is compared with the vector before it is opened, because a round trip alone would
    // also pass if seal and open shared the same mistake.
    auto sealed = aes256gcm_seal(key(), nonce(), aad_, text("hello world"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(core::hex(*sealed), kSealedHello);
    auto opened = aes256gcm_open(key(), nonce(), aad_, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text("hello world"));

    // With nothing to encrypt, the result is the tag alone, and opening it must still succeed.
    auto empty = aes256gcm_seal(key(), nonce(), {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), kGcmTagSize);
    EXPECT_TRUE(aes256gcm_open(key(), nonce(), {}, *empty));
}

TEST_F(AesGcm, AnyChangeFailsAndNothingUnauthenticatedIsLeftInTheOutput) {
    const Bytes sealed = bytes(kSealedHello);
    // The first and the last ciphertext byte, then the last byte of the tag: places 0, 10 and 26
    // of the 27.
    for (std::size_t i : {std::size_t{0}, std::size_t{10}, sealed.size() - 1}) {
        SCOPED_TRACE(i);
        Bytes tampered = sealed;
        tampered[i] ^= 0x01;
        // Filled with 0xAA so that the zeros expected below prove that the failed open cleared the
        // buffer, and did not merely leave it untouched.
        Bytes out(sealed.size() - kGcmTagSize, 0xAA);
        auto r = aes256gcm_open(key(), nonce(), aad_, tampered, out);
        ASSERT_FALSE(r);
        // The same message for a change in the ciphertext and in the tag, so the error does not
        // tell which part was altered.
        EXPECT_EQ(r.error(), "AES-256-GCM open: authentication failed");
        EXPECT_EQ(out, Bytes(out.size(), 0)) << "the output is wiped";
    }
    // The additional data is not part of the sealed bytes but is covered by the tag, so one
    // different letter is enough to refuse them.
    EXPECT_FALSE(aes256gcm_open(key(), nonce(), text("aae"), sealed)) << "other additional data";
    EXPECT_FALSE(aes256gcm_open(key(), nonce(), aad_, bytes("00112233"))) << "shorter than a tag";
}

}  // namespace
}  // namespace qorvi::crypto
