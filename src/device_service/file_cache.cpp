/*
 * Turns a device id into the path of one JSON file and reads or rewrites that file whole on each
 * command. Both commands share ble_cache_file for the path, parse_ble_cache for the way in and
 * to_json for the way out. They differ on bad content: saving starts over from an empty cache,
 * loading reports an error. The only state kept between calls is a table of weak references to
 * per-file locks. Saving holds its file's lock, while loading takes none and relies on the file
 * being replaced atomically.
 */
#include "device_service/file_cache.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "device_service/json_text.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

namespace qorvi::device_service {

namespace fs = std::filesystem;
using core::fail;
using core::Outcome;
using core::Value;

namespace {

constexpr std::string_view kArea = "ble-cache";

/// The length of the UTF-8 sequence at `i` and its code point; an invalid
/// byte counts as one character of its own.
std::pair<std::size_t, char32_t> next_char(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a stray
    // continuation byte.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) return {1, b0};
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is consumed, so the byte that broke the sequence is examined on its
        // own. In C3 2F the slash is therefore still found and replaced.
        if ((b & 0xC0) != 0x80) return {1, b0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {len, cp};
}

bool replaced_in_file_names(char32_t cp) {
    switch (cp) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            // Tests code points, not bytes: C3 85 is U+00C5 and passes, although its second byte
            // alone lies in the C1 range.
            return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    }
}

std::string key_list(const BleCache& cache) {
    std::string out = "[";
    for (const auto& [key, entry] : cache) {
        // Size 1 means that only the bracket is there, so the first key gets no comma.
        if (out.size() > 1) out += ", ";
        out += core::debug_str(key);
    }
    return out + "]";
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(v), expected);
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [len, cp] = next_char(text, i);
        if (replaced_in_file_names(cp)) {
            out += '-';
        } else {
            // Copies the original bytes instead of encoding the code point again, so an invalid
            // byte that is not replaced survives as it was. "AA:BB" becomes "AA-BB".
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

fs::path ble_cache_file(const fs::path& data_dir, std::string_view device_id) {
    // Slashes and backslashes in the id are already replaced, so the id adds no directory level of
    // its own.
    return data_dir / kBleCacheDir / (sanitize_file_name(device_id) + ".json");
}

std::shared_ptr<runtime::AsyncMutex> ble_cache_file_lock(const fs::path& file) {
    static std::mutex m;
    static std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
    // Guards the table only, for the length of this call. Lookup and creation happen under it
    // together, so two callers cannot create separate locks for one file.
    std::lock_guard guard(m);
    // Drops locks that nobody holds any more; otherwise the table would grow with every device
    // ever saved.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    // Normalised, so that "a/./b" and "a/b" lead to the same lock.
    auto& slot = locks[file.lexically_normal().string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<runtime::AsyncMutex>();
        slot = lock;
    }
    return lock;
}

Outcome<BleCache> parse_ble_cache(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return fail(parsed.error());
    const Value& doc = parsed->value;
    if (!doc.is_object()) return fail(invalid_type(doc, "a map"));
    BleCache cache;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const Value& entry = it.value();
        if (!entry.is_object()) return fail(invalid_type(entry, "struct BleCacheEntry"));
        BleCacheEntry e;
        // One missing or non-text field fails the whole file; no partial cache is returned. With
        // both fields missing, md5 is the one named.
        for (auto [field, target] : {std::pair{"md5", &e.md5}, std::pair{"content", &e.content}}) {
            auto member = entry.find(field);
            if (member == entry.end()) return fail(fmt::format("missing field `{}`", field));
            if (!member->is_string()) return fail(invalid_type(*member, "a string"));
            *target = member->get<std::string>();
        }
        cache[it.key()] = std::move(e);
    }
    return cache;
}

Value to_json(const BleCache& cache) {
    // Created as an object explicitly, so that an empty cache is written as {}.
    Value out = Value::object();
    for (const auto& [key, entry] : cache) {
        Value e = Value::object();
        e["md5"] = entry.md5;
        e["content"] = entry.content;
        out[key] = std::move(e);
    }
    return out;
}

std::string ble_cache_text(const BleCache& cache) { return core::pretty(to_json(cache)); }

asio::awaitable<Outcome<Value>> save_ble_cache_entry(std::string device_id, std::string key, std::string md5,
                                                     std::string content, core::AppHandle app) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return fail(data_dir.error());
    const fs::path dir = *data_dir / kBleCacheDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return fail(fmt::format("Failed to create BLE cache dir: {}", core::os_error(ec.value())));
    const fs::path file = ble_cache_file(*data_dir, device_id);

    // Held across read, change and write, so that overlapping saves for this
    // device each see the entries of the ones before.
    auto file_lock = ble_cache_file_lock(file);
    // The local file_lock keeps the mutex alive, and with it the weak table entry through which
    // overlapping saves find the same one. Declared before the guard, it is also destroyed after
    // it.
    auto held = co_await file_lock->lock();

    // Whatever cannot be read as a cache starts an empty one, without a word.
    BleCache cache;
    if (fs::exists(file, ec)) {
        if (auto text = core::read_file(file)) {
            if (auto parsed = parse_ble_cache(*text)) cache = std::move(*parsed);
        }
    }
    // The key is copied because the log line still needs it. The md5 is moved away, which is why
    // the log reads it back from the cache.
    cache.insert_or_assign(key, BleCacheEntry{std::move(md5), std::move(content)});
    core::log_out(kArea, "save: {} key={} md5={} total_keys={}", device_id, key, cache.at(key).md5, key_list(cache));

    std::string text;
    // The text is complete before the file is touched, so a failed serialisation leaves the
    // previous file in place.
    try {
        text = ble_cache_text(cache);
    } catch (const std::exception& e) {
        co_return fail(fmt::format("Failed to serialize BLE cache: {}", e.what()));
    }
    if (auto written = core::write_file_atomic(file, text, {.create_parents = false}); !written)
        co_return fail(fmt::format("Failed to write BLE cache: {}", written.error()));
    co_return Value(nullptr);
}

asio::awaitable<Outcome<Value>> load_ble_file_cache(std::string device_id, core::AppHandle app) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return fail(data_dir.error());
    const fs::path file = ble_cache_file(*data_dir, device_id);

    std::error_code ec;
    const auto status = fs::status(file, ec);
    // A status that cannot be read counts as no cache, the same as a missing file: the answer is
    // an empty object, not an error.
    if (ec || !fs::exists(status)) {
        core::log_out(kArea, "load: no cache file for {}", device_id);
        co_return Value::object();
    }
    auto text = core::read_file(file);
    if (!text) co_return fail(fmt::format("Failed to read BLE cache: {}", text.error()));
    auto cache = parse_ble_cache(*text);
    if (!cache) {
        core::log_out(kArea, "load: parse error for {}: {}", device_id, cache.error());
        co_return fail(fmt::format("Failed to parse BLE cache: {}", cache.error()));
    }
    core::log_out(kArea, "load: {} \u2014 keys={}", device_id, key_list(*cache));
    co_return to_json(*cache);
}

}  // namespace qorvi::device_service
