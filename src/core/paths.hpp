#pragma once
// Where the application keeps its files, and the start-up environment file.

#include <filesystem>
#include <optional>

namespace qorvi::core {

inline constexpr const char* kAppIdentifier = "com.qorvi.controlcenter";

/// The per-user data directory: $XDG_DATA_HOME/com.qorvi.controlcenter when
/// XDG_DATA_HOME is an absolute path, else ~/.local/share/com.qorvi.controlcenter;
/// nothing when neither can be determined. The directory need not exist.
std::optional<std::filesystem::path> app_data_dir();

/// Looks for ".env" in `start` and then in each directory above it; from the
/// first one found takes ELEVEN_LABS_API_KEY, unless the environment already
/// has it. Nothing else in the file is read into the environment: a stray file
/// must not be able to change, say, the HTTPS client's proxy or trust store.
/// Every failure (no file, unreadable, malformed lines) is silent.
void load_env_file(const std::filesystem::path& start);

}  // namespace qorvi::core
