#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qorvi::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

/// The names in `dir`, sorted by byte value.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace qorvi::testing
