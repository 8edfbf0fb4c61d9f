#pragma once
// The per-device file cache of the interface: the last content of each file
// it downloaded from a device, with that content's MD5, so that it can skip a
// download whose MD5 has not changed. One JSON file per device,
//
//   <data dir>/ble-file-cache/<sanitised device id>.json
//   { "<key>": { "md5": "<md5>", "content": "<content>" }, ... }
//
// which is the only copy: nothing stays in memory between commands. Keys,
// MD5s and contents are opaque texts. A save reads, changes and rewrites the
// whole file under that file's lock, so overlapping saves for one device keep
// each other's entries; the file is replaced atomically.

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"
#include "platform/runtime/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qorvi::device_service {

inline constexpr std::string_view kBleCacheDir = "ble-file-cache";

struct BleCacheEntry {
    std::string md5;
    std::string content;
    bool operator==(const BleCacheEntry&) const = default;
};
using BleCache = std::map<std::string, BleCacheEntry>;
/// An entry as `load_ble_file_cache` answers it, in a map by key.
inline constexpr core::MemberShape kBleCacheEntryMembers[] = {{"md5", "text"}, {"content", "text"}};
inline constexpr core::RecordShape kBleCacheEntryShape{"BleCacheEntry", kBleCacheEntryMembers};

/// The text with every character that a file name cannot hold (" * / : < > ?
/// \ |, the C0 controls, delete and the C1 controls) replaced by '-'; every
/// other character, from U+00A0 up included, passes unchanged.
std::string sanitize_file_name(std::string_view text);
/// <data dir>/ble-file-cache/<sanitised device id>.json
std::filesystem::path ble_cache_file(const std::filesystem::path& data_dir, std::string_view device_id);
/// The lock held across every change of one cache file (the same object for
/// the same path while anybody holds it).
std::shared_ptr<runtime::AsyncMutex> ble_cache_file_lock(const std::filesystem::path& file);

/// A cache file's content: an object of entries, each with text members md5
/// and content (other members ignored). The error says what is wrong.
core::Outcome<BleCache> parse_ble_cache(std::string_view text);
/// The file's text: pretty-printed, no final line break.
std::string ble_cache_text(const BleCache& cache);
core::Value to_json(const BleCache& cache);

/// Command: stores one entry, replacing any under the same key; answers null.
asio::awaitable<core::Outcome<core::Value>> save_ble_cache_entry(std::string device_id, std::string key,
                                                                 std::string md5, std::string content,
                                                                 core::AppHandle app);
/// Command: every entry of the device's cache ({} when it has none).
asio::awaitable<core::Outcome<core::Value>> load_ble_file_cache(std::string device_id, core::AppHandle app);

}  // namespace qorvi::device_service
