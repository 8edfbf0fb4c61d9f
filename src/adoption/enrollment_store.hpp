#pragma once
// The process-wide enrollment-key store: where ble-enrollment-keys.json lives.

#include <filesystem>
#include <optional>

namespace qorvi::adoption {

/// Sets or replaces the store's file.
void set_enrollment_store_path(std::filesystem::path path);
/// The store's file; nothing when the data directory could not be determined.
std::optional<std::filesystem::path> enrollment_store_path();

}  // namespace qorvi::adoption
