/*
 * Seals and opens texts with a storage key that comes from the keyring or from a key file. A
 * sealed text reads "qorvi-sealed:v1:", then the key's source, a colon, and Base64 of the nonce
 * followed by the sealed bytes. seal tries the keyring first and falls back to the file, creating
 * a key where none exists; unseal goes only to the source the text names and creates nothing. Keys
 * are cached per store after the first success, and the public methods hold the store's mutex
 * while they fetch and use them.
 */
#include "platform/desktop/secure_store.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace qorvi::desktop {

namespace {
constexpr std::string_view kPrefix = "qorvi-sealed:v1:";
constexpr std::string_view kKeyringName = "keyring";
constexpr std::string_view kFileName = "file";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

core::Outcome<crypto::Key32> fresh_key() {
    crypto::Key32 key;
    if (auto r = crypto::random_bytes(key.mutable_span()); !r) return core::fail(r.error());
    return key;
}

core::Outcome<crypto::Key32> key_from_bytes(std::span<const std::uint8_t> bytes) {
    // This test must precede first<32>(), which is undefined on a shorter span.
    if (bytes.size() != crypto::Key32::size()) return core::fail("the storage key has the wrong length");
    return crypto::Key32(bytes.first<32>());
}

core::Outcome<crypto::Key32> key_from_text(const std::string& text) {
    auto bytes = core::base64_decode(text);
    if (!bytes) return core::fail("the keyring's storage key is not Base64");
    auto key = key_from_bytes(*bytes);
    // The decoded bytes are wiped whether or not they had the right length; the key has its own
    // copy by now.
    crypto::cleanse(*bytes);
    return key;
}
}  // namespace

SecureStore::SecureStore(std::filesystem::path key_file, std::unique_ptr<Keyring> keyring)
    : key_file_(std::move(key_file)), keyring_(std::move(keyring)) {}

// Expects the caller to hold m_, since it reads and fills the cache.
core::Outcome<crypto::Key32> SecureStore::keyring_key(bool create) {
    if (keyring_cache_) return *keyring_cache_;
    if (!keyring_) return core::fail("no keyring");
    auto found = keyring_->lookup();
    // A failed lookup ends here even when creating is allowed. Only a keyring that answers and
    // holds nothing gets a new key, so an existing key that could not be read is not replaced.
    if (!found) return core::fail(found.error());
    if (*found) {
        auto key = key_from_text(**found);
        crypto::cleanse(**found);
        if (!key) return key;
        keyring_cache_ = *key;
        return *key;
    }
    if (!create) return core::fail("the keyring holds no storage key");
    auto key = fresh_key();
    if (!key) return key;
    std::string text = core::base64_encode(key->span());
    auto stored = keyring_->store(text);
    crypto::cleanse(text);
    if (!stored) return core::fail(stored.error());
    // Cached only after the keyring took the key. Otherwise records could be sealed under a key
    // that is gone when the process ends.
    keyring_cache_ = *key;
    return *key;
}

namespace {
/// ".secure-store.key.<16 hex digits>.new": the name a writer of the key file
/// gives its copy before linking it into place.
bool is_key_copy_name(std::string_view name, std::string_view key_file_name) {
    constexpr std::size_t kTagDigits = 16;
    constexpr std::string_view kSuffix = ".new";
    const std::string prefix = fmt::format(".{}.", key_file_name);
    // With the length fixed first, the part between prefix and suffix is exactly the 16 digits.
    // For "secure-store.key" the prefix has 18 characters, so a match has 18 + 16 + 4 = 38.
    if (name.size() != prefix.size() + kTagDigits + kSuffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
    return name.substr(prefix.size(), kTagDigits).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

/// Removes what a writer killed while making the key file left in its folder:
/// its copy of the key and the temporary file that copy was written through.
void remove_key_leftovers(const std::filesystem::path& key_file) {
    const auto dir = key_file.parent_path();
    const std::string key_name = key_file.filename().string();
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the sweep then just
    // ends early.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (is_key_copy_name(it->path().filename().string(), key_name) && it->is_regular_file(ignored))
            std::filesystem::remove(it->path(), ignored);
    }
    core::remove_stale_temporaries_in(dir);
}

/// Held by a store of this process while it clears leftovers or has its own
/// copy of a new key on disk, so that one store never takes another's copy
/// for a leftover.
std::mutex& key_copies_mutex() {
    // One mutex for all stores of the process, unlike m_, which belongs to a single store. It does
    // not reach other processes.
    static std::mutex m;
    return m;
}
}  // namespace

core::Outcome<crypto::Key32> SecureStore::file_key(bool create) {
    if (file_cache_) return *file_cache_;
    // Swept once per store, and before this store makes a copy of its own.
    if (!leftovers_removed_) {
        std::lock_guard copies(key_copies_mutex());
        leftovers_removed_ = true;
        remove_key_leftovers(key_file_);
    }
    auto read = core::read_file(key_file_);
    // Any failed read leads here, not just a missing file. If the file exists but could not be
    // read, link fails with EEXIST, the key in it stays, and the second read reports the error.
    if (!read && create) {
        // Made once: the new key is written beside the target and linked into
        // place, which fails when another writer got there first; that one's
        // key is then read.
        auto key = fresh_key();
        if (!key) return key;
        // A name of its own for each writer, in this process or another.
        std::array<std::uint8_t, 8> tag{};
        if (auto r = crypto::random_bytes(tag); !r) return core::fail(r.error());
        // The copy lies in the key file's own folder because a hard link cannot cross file
        // systems. The 8 random bytes give the 16 hex digits that is_key_copy_name looks for, so
        // change the two together.
        const auto temp =
            key_file_.parent_path() / fmt::format(".{}.{}.new", key_file_.filename().string(), core::hex(tag));
        // Held from before the write until the copy is unlinked. Without it, another store's sweep
        // could delete the copy before it is linked.
        std::unique_lock copies(key_copies_mutex());
        const std::string_view raw(reinterpret_cast<const char*>(key->span().data()), key->size());
        if (auto w = core::write_file_atomic(temp, raw, core::kPrivateFile); !w) {
            return core::fail(fmt::format("cannot write the storage key file: {}", w.error()));
        }
        const int linked = ::link(temp.c_str(), key_file_.c_str());
        // Saved at once, because the unlink below may overwrite errno.
        const int link_errno = errno;
        ::unlink(temp.c_str());
        copies.unlock();
        if (linked == 0) {
            file_cache_ = *key;
            return *key;
        }
        if (link_errno != EEXIST) {
            return core::fail(fmt::format("cannot place the storage key file: {}", std::strerror(link_errno)));
        }
        // Another writer's key is in place, so the fresh one is dropped and never cached; the code
        // below takes up the winner's.
        read = core::read_file(key_file_);
    }
    if (!read) return core::fail(fmt::format("cannot read the storage key file: {}", read.error()));
    auto key = key_from_bytes(bytes_of(*read));
    crypto::cleanse(*read);
    if (!key) return key;
    file_cache_ = *key;
    return *key;
}

core::Outcome<crypto::Key32> SecureStore::key_of(Source source, bool create) {
    return source == Source::Keyring ? keyring_key(create) : file_key(create);
}

core::Outcome<std::string> SecureStore::seal(std::string_view key_name, std::string_view text) {
    std::lock_guard lock(m_);
    Source source = Source::Keyring;
    auto key = keyring_ ? keyring_key(true) : core::Outcome<crypto::Key32>(core::fail("no keyring"));
    // Any keyring failure, not only a missing keyring, leads to the key file. The source is
    // switched along with the key, so that the text names the key that really sealed it.
    if (!key) {
        source = Source::File;
        key = file_key(true);
        if (!key) return core::fail(key.error());
    }
    crypto::GcmNonce nonce{};
    if (auto r = crypto::random_bytes(nonce); !r) return core::fail(r.error());
    auto sealed = crypto::aes256gcm_seal(key->span(), nonce, bytes_of(key_name), bytes_of(text));
    if (!sealed) return core::fail(sealed.error());
    // The nonce goes in front in the clear; unseal needs it to open the rest.
    core::Bytes blob(nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return fmt::format("{}{}:{}", kPrefix, source == Source::Keyring ? kKeyringName : kFileName,
                       core::base64_encode(blob));
}

core::Outcome<std::string> SecureStore::unseal(std::string_view key_name, std::string_view sealed) {
    if (!sealed.starts_with(kPrefix)) return core::fail("not a sealed record");
    const std::string_view rest = sealed.substr(kPrefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return core::fail("not a sealed record");
    const std::string_view name = rest.substr(0, colon);
    Source source;
    if (name == kKeyringName) {
        source = Source::Keyring;
    } else if (name == kFileName) {
        source = Source::File;
    } else {
        return core::fail("the record names an unknown storage key");
    }
    auto blob = core::base64_decode(rest.substr(colon + 1));
    // An empty text still yields a nonce and a tag, so anything shorter cannot be a record. The
    // test also keeps the copy and the subtraction below within the blob.
    if (!blob || blob->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return core::fail("not a sealed record");

    std::lock_guard lock(m_);
    // Never creates: a fresh key could not open a record sealed under an earlier one.
    auto key = key_of(source, false);
    if (!key) return core::fail(fmt::format("the record's storage key is not available: {}", key.error()));
    crypto::GcmNonce nonce{};
    std::copy_n(blob->begin(), nonce.size(), nonce.begin());
    const std::span<const std::uint8_t> body(blob->data() + nonce.size(), blob->size() - nonce.size());
    auto opened = crypto::aes256gcm_open(key->span(), nonce, bytes_of(key_name), body);
    // A wrong key, another key name and altered bytes all end here, as GCM's tag check does not
    // tell them apart.
    if (!opened) return core::fail("the sealed record does not open");
    std::string text(opened->begin(), opened->end());
    crypto::cleanse(*opened);
    return text;
}

}  // namespace qorvi::desktop
