/*
 * Keeps one optional file path for the whole process behind a mutex; the setter and the getter
 * both lock it, and readers get a copy, empty until the first set.
 */
#include "adoption/enrollment_store.hpp"

#include <mutex>

namespace qorvi::adoption {

namespace {
struct StorePath {
    std::mutex m;
    std::optional<std::filesystem::path> path;
};
StorePath& store_path() {
    static StorePath s;
    return s;
}
}  // namespace

void set_enrollment_store_path(std::filesystem::path path) {
    auto& s = store_path();
    std::lock_guard lock(s.m);
    s.path = std::move(path);
}

std::optional<std::filesystem::path> enrollment_store_path() {
    auto& s = store_path();
    std::lock_guard lock(s.m);
    return s.path;
}

}  // namespace qorvi::adoption
