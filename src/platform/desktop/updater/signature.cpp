/*
 * Writes and reads the update key and signature texts, and makes and checks signatures. Public
 * keys and signatures are wrapped in Base64 a second time as whole files, while the secret key
 * file stays plain, so the readers start at different points and meet in second_line.
 * SignatureCheck settles what it can from the signature's text when constructed, then takes the
 * file's bytes in order through update and gives its answer in finish.
 */
#include "platform/desktop/updater/signature.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::desktop::updater {

namespace {

constexpr std::string_view kPublicComment = "qorvi update public key";
constexpr std::string_view kSignatureComment = "qorvi update signature by key";
constexpr std::string_view kSecretComment = "qorvi update secret key";

std::string two_lines(std::string_view comment, const KeyId& id, std::span<const std::uint8_t> payload) {
    // Id and payload are encoded as one run of bytes. The hex id in the first line is a copy that
    // the readers skip.
    core::Bytes line(id.begin(), id.end());
    line.insert(line.end(), payload.begin(), payload.end());
    return fmt::format("{} {}\n{}\n", comment, core::hex(id), core::base64_encode(line));
}

std::string as_base64(const std::string& text) {
    return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// The second line of a two-line file, decoded, when it is exactly `size` bytes.
std::optional<core::Bytes> second_line(std::string_view file, std::size_t size) {
    // A file without a line break has no second line and is refused; the content of the first line
    // does not matter.
    const auto first_end = file.find('\n');
    if (first_end == std::string_view::npos) return std::nullopt;
    std::string_view line = file.substr(first_end + 1);
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        // Nothing but the line break may follow the key line.
        if (end + 1 != line.size()) return std::nullopt;
        line = line.substr(0, end);
    }
    // Accepts a file saved with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto bytes = core::base64_decode(line);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::move(*bytes);
}

std::optional<core::Bytes> decoded_file(std::string_view text, std::size_t size) {
    // Surrounding whitespace is dropped first, so a text pasted with a final line break still
    // reads.
    auto file = core::base64_decode(core::trim_unicode_whitespace(text));
    if (!file) return std::nullopt;
    return second_line(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), size);
}

template <std::size_t N>
void split(const core::Bytes& line, KeyId& id, std::array<std::uint8_t, N>& rest) {
    // Needs a line of at least kKeyIdSize + N bytes and does not check; callers ask decoded_file
    // for exactly that size.
    std::copy_n(line.begin(), kKeyIdSize, id.begin());
    std::copy_n(line.begin() + kKeyIdSize, N, rest.begin());
}

}  // namespace

std::string public_key_text(const PublicKey& key) { return as_base64(two_lines(kPublicComment, key.id, key.key)); }

std::string signature_text(const Signature& signature) {
    return as_base64(two_lines(kSignatureComment, signature.id, signature.bytes));
}

std::string secret_key_file(const SecretKey& key) { return two_lines(kSecretComment, key.id, key.seed.span()); }

std::optional<PublicKey> read_public_key(std::string_view text) {
    auto line = decoded_file(text, kKeyIdSize + crypto::kEd25519KeySize);
    if (!line) return std::nullopt;
    PublicKey key;
    split(*line, key.id, key.key);
    return key;
}

std::optional<Signature> read_signature(std::string_view text) {
    auto line = decoded_file(text, kKeyIdSize + crypto::kEd25519SignatureSize);
    if (!line) return std::nullopt;
    Signature signature;
    split(*line, signature.id, signature.bytes);
    return signature;
}

std::optional<SecretKey> read_secret_key(std::string_view file) {
    auto line = second_line(file, kKeyIdSize + crypto::kEd25519KeySize);
    if (!line) return std::nullopt;
    SecretKey key;
    std::copy_n(line->begin(), kKeyIdSize, key.id.begin());
    // The seed is a Secret rather than a plain array, so split does not fit and the parts are
    // copied here.
    std::copy_n(line->begin() + kKeyIdSize, crypto::kEd25519KeySize, key.seed.mutable_span().begin());
    // The decoded line still holds the seed, so it is wiped before its memory is released.
    crypto::cleanse(*line);
    return key;
}

core::Outcome<SecretKey> generate_key() {
    SecretKey key;
    // The id is drawn independently of the seed and cannot be worked out from it, so it has to
    // travel with the key.
    if (auto r = crypto::random_bytes(key.id); !r) return core::fail(r.error());
    if (auto r = crypto::random_bytes(key.seed.mutable_span()); !r) return core::fail(r.error());
    return key;
}

core::Outcome<PublicKey> public_key_of(const SecretKey& key) {
    auto pub = crypto::ed25519_public_key(key.seed);
    if (!pub) return core::fail(pub.error());
    return PublicKey{key.id, *pub};
}

core::Outcome<Signature> sign(const SecretKey& key, std::span<const std::uint8_t> bytes) {
    auto sig = crypto::ed25519_sign(key.seed, bytes);
    if (!sig) return core::fail(sig.error());
    return Signature{key.id, *sig};
}

// Sets exactly one of decided_ and stream_; finish relies on this when it uses the stream
// unchecked.
SignatureCheck::SignatureCheck(const PublicKey& key, std::string_view signature) {
    auto read = read_signature(signature);
    if (!read) {
        decided_ = Verdict::mismatch;
    } else if (read->id != key.id) {
        // Differing ids settle the matter without any verification, which lets the caller report
        // another key rather than a changed file.
        decided_ = Verdict::other_key;
    } else {
        stream_.emplace(key.key, read->bytes);
    }
}

void SignatureCheck::update(std::span<const std::uint8_t> piece) {
    // Once the verdict is decided the pieces are ignored, so callers can feed the file without
    // asking.
    if (stream_) stream_->update(piece);
}

core::Outcome<Verdict> SignatureCheck::finish() {
    if (decided_) return *decided_;
    auto valid = stream_->finish();
    // An error means the check could not be carried out; a signature that does not fit is a
    // mismatch instead.
    if (!valid) return core::fail(valid.error());
    return *valid ? Verdict::valid : Verdict::mismatch;
}

}  // namespace qorvi::desktop::updater
