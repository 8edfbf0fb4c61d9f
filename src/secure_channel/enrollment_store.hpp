#pragma once
// The process-wide enrollment-key store: the 32-byte key each adopted device
// handed this computer, by device serial, in ble-enrollment-keys.json
//
//   {
//     "<serial>": "<64 lower-case hexadecimal digits>"
//   }
//
// with an in-memory cache in front. A key once stored or loaded in this
// process is answered from the cache from then on, whatever happens to the
// file. Changes of the file (read, change, write) are serialised by one lock,
// so two adoptions at the same moment both keep their keys; the file is
// replaced atomically and is readable by its owner only. A file that cannot
// be read as a key file is never overwritten: a store moves it aside first.
// No key, in either form, reaches a log line.

#include "core/outcome.hpp"
#include "platform/crypto/crypto.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::secure_channel {

inline constexpr std::size_t kStoredKeyLen = 32;

/// Sets or replaces the store's file. Without one, stores fail, loads answer
/// nothing and removes succeed without touching a file.
void set_enrollment_store_path(std::filesystem::path path);
/// Back to no file, as when the data directory cannot be determined.
void clear_enrollment_store_path();

core::Outcome<void> store_enrollment_key(std::string_view serial, std::span<const std::uint8_t, kStoredKeyLen> key);
/// The key stored for `serial`, or nothing when there is none.
core::Outcome<std::optional<crypto::Key32>> load_enrollment_key(std::string_view serial);
core::Outcome<void> remove_enrollment_key(std::string_view serial);

// ---- the parts the operations are built from ----

/// A copy of the store's file path.
core::Outcome<std::filesystem::path> enrollment_store_path();
/// The file's members (serial to hexadecimal text); empty when there is no
/// path, no file, or a file that is not a JSON object of strings.
std::map<std::string, std::string> read_enrollment_store();
/// Replaces the file with `entries`, pretty-printed, atomically, mode 0600.
core::Outcome<void> write_enrollment_store(const std::map<std::string, std::string>& entries);

}  // namespace qorvi::secure_channel
