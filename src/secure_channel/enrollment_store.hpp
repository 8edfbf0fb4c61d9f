#pragma once
// The enrollment-key store of one back end: the 32-byte key each adopted
// device handed this computer, by device serial, in ble-enrollment-keys.json
//
//   {
//     "<serial>": "<64 lower-case hexadecimal digits>"
//   }
//
// with an in-memory cache in front. A key once stored or loaded through a
// store is answered from its cache from then on, whatever happens to the
// file. Changes of the file (read, change, write) are serialised by one lock,
// so two adoptions at the same moment both keep their keys; the file is
// replaced atomically and is readable by its owner only. A file that cannot
// be read as a key file is never overwritten: a store moves it aside first.
// No key, in either form, reaches a log line.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::secure_channel {

inline constexpr std::size_t kStoredKeyLen = 32;

class EnrollmentStore {
public:
    /// A store without a file, as when the data directory cannot be
    /// determined: stores fail, loads answer nothing and removes succeed
    /// without touching a file.
    EnrollmentStore() = default;
    explicit EnrollmentStore(std::filesystem::path path);
    EnrollmentStore(const EnrollmentStore&) = delete;
    EnrollmentStore& operator=(const EnrollmentStore&) = delete;

    core::Outcome<void> store(std::string_view serial, std::span<const std::uint8_t, kStoredKeyLen> key);
    /// The key stored for `serial`, or nothing when there is none.
    core::Outcome<std::optional<crypto::Key32>> load(std::string_view serial);
    core::Outcome<void> remove(std::string_view serial);

    // ---- the parts the operations are built from ----

    /// A copy of the store's file path.
    core::Outcome<std::filesystem::path> path() const;
    /// The file's members (serial to hexadecimal text); empty when there is no
    /// path, no file, or a file that is not a JSON object of strings.
    std::map<std::string, std::string> read() const;
    /// Replaces the file with `entries`, pretty-printed, atomically, mode 0600.
    core::Outcome<void> write(const std::map<std::string, std::string>& entries) const;

private:
    std::optional<crypto::Key32> cached(std::string_view serial) const;
    void cache_put(std::string_view serial, const crypto::Key32& key);
    void cache_erase(std::string_view serial);

    const std::optional<std::filesystem::path> path_;
    // Held only for one lookup or change of the cache.
    mutable std::mutex cache_lock_;
    std::map<std::string, crypto::Key32, std::less<>> cache_;
    // Held across a whole read, change and write of the file (and across a
    // load's read of it, so that a load cannot cache a key a concurrent store
    // has just replaced). Always taken before the cache's.
    std::mutex file_lock_;
};

}  // namespace qorvi::secure_channel
