/*
 * Makes a uniquely named scratch directory, deletes it with the object, and lists a directory's
 * entry names in a fixed order.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qorvi::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorvi-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in this buffer, so path_ is set from it only
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is reported in ec and not thrown out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qorvi::testing
