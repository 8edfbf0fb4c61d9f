/*
 * Packs show text into an authenticated container and unpacks it again, with a key derived from
 * the salt in the file. Sealing fills the header first and encrypts behind it; opening reads the
 * header back by the same offsets, so the two functions must change together. Key pieces, label
 * and layout all enter the result, so altering one of them makes existing files unreadable.
 */
#include "show_container/container.hpp"

#include "show_container/key_material.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::show_container {

namespace {

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::span<const std::uint8_t> label_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(kKeyLabel.data()), kKeyLabel.size()};
}

}  // namespace

std::string version_error(std::uint8_t version) {
    return fmt::format(
        "This show file uses container version {}, which this version of Duzuzoz Urarud cannot read. Update the app.",
        version);
}

core::Outcome<crypto::Key32> derive_show_key(std::span<const std::uint8_t, kSaltSize> salt) {
    crypto::Secret<32> material;
    auto bytes = material.mutable_span();
    for (std::size_t piece = 0; piece < 4; ++piece) {
        for (std::size_t i = 0; i < 8; ++i) {
            // Most significant byte first, whatever the machine's byte order: piece 1 fills bytes
            // 8 to 15, byte 8 with a shift of 56 and byte 15 with a shift of 0.
            bytes[piece * 8 + i] = static_cast<std::uint8_t>(build::kKeyPieces[piece] >> (56 - 8 * i));
        }
    }
    return crypto::hkdf_sha256<32>(salt, material.span(), label_bytes());
}

core::Outcome<core::Bytes> seal_show_container(std::span<const std::uint8_t> plaintext, const Salt& salt,
                                               const crypto::GcmNonce& nonce) {
    // A 100-byte text gives 37 + 100 + 16 = 153 bytes; an empty one gives 53, the smallest size
    // that opening accepts.
    core::Bytes file(kHeaderSize + plaintext.size() + crypto::kGcmTagSize);
    std::copy(kMagic.begin(), kMagic.end(), file.begin());
    file[8] = kVersion;
    std::copy(salt.begin(), salt.end(), file.begin() + 9);
    std::copy(nonce.begin(), nonce.end(), file.begin() + 9 + kSaltSize);
    auto key = derive_show_key(salt);
    if (!key) return core::fail(std::string(kEncryptFailed));
    // The header has to be complete at this point: it is authenticated with the text, so a later
    // change to it would make opening fail.
    const auto header = std::span<const std::uint8_t>(file).first(kHeaderSize);
    if (!crypto::aes256gcm_seal(key->span(), nonce, header, plaintext, std::span(file).subspan(kHeaderSize))) {
        return core::fail(std::string(kEncryptFailed));
    }
    return file;
}

core::Outcome<std::string> open_show_container(std::span<const std::uint8_t> file) {
    // The size test comes first because std::equal reads eight bytes of the file.
    const bool has_magic = file.size() >= kMagic.size() &&
                           std::equal(kMagic.begin(), kMagic.end(), file.begin(),
                                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
    if (!has_magic) {
        if (!core::is_valid_utf8(file)) return core::fail(std::string(kNeither));
        return as_text(file);
    }
    // Needed before the steps below: it keeps file[8], the fixed-size views and the subtraction of
    // the tag size in range.
    if (file.size() < kSmallestFile) return core::fail(std::string(kTruncated));
    if (file[8] != kVersion) return core::fail(version_error(file[8]));

    const auto salt = file.subspan<9, kSaltSize>();
    const auto nonce = file.subspan<9 + kSaltSize, crypto::kGcmNonceSize>();
    auto key = derive_show_key(salt);
    if (!key) return core::fail(std::string(kDamaged));
    // Decrypted straight into the text that is answered: no zeroed buffer
    // first and no copy afterwards.
    const auto sealed = file.subspan(kHeaderSize);
    std::string text;
    bool opened = false;
    // The length handed to the operation is not the length asked for: a
    // library may hand the whole capacity it allocated. The text is exactly
    // the sealed bytes less the tag, whatever the string offers.
    const std::size_t length = sealed.size() - crypto::kGcmTagSize;
    text.resize_and_overwrite(length, [&](char* out, std::size_t) {
        // On failure the wrapper has wiped what it wrote.
        opened = crypto::aes256gcm_open(key->span(), nonce, file.first(kHeaderSize), sealed,
                                        std::span(reinterpret_cast<std::uint8_t*>(out), length))
                     .has_value();
        // The returned count becomes the string's size, so a failed decryption leaves the text
        // empty.
        return opened ? length : 0;
    });
    if (!opened) return core::fail(std::string(kDamaged));
    // The tag shows that the bytes are unchanged, not that they are text: sealing does not check
    // its input for UTF-8.
    if (!core::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        crypto::cleanse(text);
        return core::fail(std::string(kBadUtf8));
    }
    return text;
}

}  // namespace qorvi::show_container
