#pragma once
// The files a simulated controller holds, keyed by storage ("sd", "spiffs")
// and path. One store per controller: every command that reads or writes
// files, over Bluetooth or the LAN, uses this one, so that a test can send a
// file one way and read it back another.

#include "core/text.hpp"

#include <compare>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::sim {

struct FileKey {
    std::string storage;
    std::string path;
    auto operator<=>(const FileKey&) const = default;
};

class FileStore {
public:
    void put(FileKey key, core::Bytes content) {
        std::lock_guard lock(m_);
        files_[std::move(key)] = std::move(content);
    }
    std::optional<core::Bytes> get(const FileKey& key) const {
        std::lock_guard lock(m_);
        auto it = files_.find(key);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    /// True when there was such a file.
    bool erase(const FileKey& key) {
        std::lock_guard lock(m_);
        return files_.erase(key) > 0;
    }
    std::map<FileKey, core::Bytes> all() const {
        std::lock_guard lock(m_);
        return files_;
    }

private:
    mutable std::mutex m_;
    std::map<FileKey, core::Bytes> files_;
};

}  // namespace qorvi::sim
