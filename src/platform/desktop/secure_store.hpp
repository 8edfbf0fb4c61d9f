#pragma once
// Sealing of the page's credential records at rest. A record's text is
// sealed with AES-256-GCM under a 32-byte storage key, with a fresh nonce and
// the record's key name as additional data, so that a sealed text moved to
// another record does not open. The storage key lives in the desktop's
// keyring when one answers, else in a key file under the data directory
// (0600, made once). A sealed text names which key sealed it, so records stay
// readable when a keyring appears or goes away. Nothing here logs a text or a
// key.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::desktop {

/// A place outside the data directory that keeps the storage key for the user.
class Keyring {
public:
    virtual ~Keyring() = default;
    /// The stored key text; none when the keyring holds none; an error when no keyring answers.
    virtual core::Outcome<std::optional<std::string>> lookup() = 0;
    virtual core::Outcome<void> store(const std::string& key_text) = 0;
};

/// The key file's name in the data directory.
inline constexpr std::string_view kStorageKeyFile = "secure-store.key";

class SecureStore {
public:
    /// Keys in `key_file` and, when given, in `keyring` (preferred for new seals).
    explicit SecureStore(std::filesystem::path key_file, std::unique_ptr<Keyring> keyring = nullptr);

    core::Outcome<std::string> seal(std::string_view key_name, std::string_view text);
    core::Outcome<std::string> unseal(std::string_view key_name, std::string_view sealed);

private:
    enum class Source { Keyring, File };
    core::Outcome<crypto::Key32> key_of(Source source, bool create);
    core::Outcome<crypto::Key32> keyring_key(bool create);
    core::Outcome<crypto::Key32> file_key(bool create);

    std::filesystem::path key_file_;
    std::unique_ptr<Keyring> keyring_;
    std::mutex m_;
    std::optional<crypto::Key32> keyring_cache_;
    std::optional<crypto::Key32> file_cache_;
    bool leftovers_removed_ = false;
};

/// The keyring of the desktop session (the Secret Service over D-Bus), or
/// null when no session bus is there to ask.
std::unique_ptr<Keyring> session_keyring();

}  // namespace qorvi::desktop
