/*
 * Keeps one enrollment key per device serial in a JSON file, behind a memory cache that is asked
 * first. A store reads the whole file, changes one member, writes everything back and only then
 * updates the cache; a remove drops the cached key before it rewrites the file; a load that misses
 * the cache reads the file and caches what it finds. The read and write methods take no lock
 * themselves, so these three operations hold file_lock_ around them.
 */
#include "secure_channel/enrollment_store.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

namespace qorvi::secure_channel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogArea = "enroll-store";
constexpr std::string_view kNoSerial = "cannot store an enrollment key without a device serial";

using Entries = std::map<std::string, std::string>;

/// Wipes the hexadecimal keys of a map of members when it goes.
struct WipeEntries {
    // A reference, so the wipe covers whatever the map holds at scope end, including keys added
    // after this object was made. The map must outlive it.
    Entries& entries;
    ~WipeEntries() {
        for (auto& [serial, key] : entries) crypto::cleanse(key);
    }
};

// Missing and Read can both be followed by a plain write; Unusable means there is content that
// must be moved aside first.
enum class FileState { Missing, Read, Unusable };
struct FileRead {
    FileState state = FileState::Missing;
    Entries entries;
    std::string problem;  // Unusable: why
};

/// Reads the file; a regular file that cannot be read, is not JSON, or is
/// not an object whose members are all strings is Unusable. Anything else at
/// the path (a directory, say) reads as Missing: it holds no keys to keep, and
/// the write that follows reports the problem.
FileRead read_store_file(const fs::path& path) {
    FileRead out;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return out;
    auto text = core::read_file(path);
    if (!text) {
        out.state = FileState::Unusable;
        out.problem = text.error();
        return out;
    }
    auto parsed = core::parse_json(*text);
    // The text holds every key, so it is wiped before any of the returns below.
    crypto::cleanse(*text);
    // Assume the worst until the whole object has been checked; only the end of the function turns
    // this into Read.
    out.state = FileState::Unusable;
    out.problem = "not a JSON object of text members";
    if (!parsed || !parsed->is_object()) return out;
    bool all_strings = true;
    for (auto& [serial, value] : parsed->items()) {
        // The loop goes on after a bad member so that the keys in later members are still wiped
        // from the parsed document.
        if (!value.is_string()) {
            all_strings = false;
            continue;
        }
        // A repeated member: the parser already kept the later one.
        auto& key = value.get_ref<std::string&>();
        if (all_strings) out.entries[serial] = key;
        crypto::cleanse(key);
    }
    if (!all_strings) {
        WipeEntries wipe{out.entries};
        out.entries.clear();
        return out;
    }
    out.state = FileState::Read;
    out.problem.clear();
    return out;
}

/// Moves an unusable file to "<name>.corrupt-<wall clock ms>" so that a store
/// does not destroy whatever it holds.
core::Outcome<fs::path> move_aside(const fs::path& path) {
    const std::string stamp = std::to_string(core::wall_now_ms());
    fs::path aside = path;
    aside += ".corrupt-" + stamp;
    std::error_code ec;
    // Renaming onto an existing file would replace it, so a taken name gets a number: with stamp
    // 1000, ".corrupt-1000", then ".corrupt-1000-2", then ".corrupt-1000-3".
    for (int n = 2; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += fmt::format(".corrupt-{}-{}", stamp, n);
    }
    // Only a suffix was added, so the file stays in its directory and is renamed without its
    // content being copied.
    fs::rename(path, aside, ec);
    if (ec) return core::fail(core::os_error(ec.value()));
    return aside;
}

}  // namespace

EnrollmentStore::EnrollmentStore(fs::path path) : path_(std::move(path)) {}

// Returns a copy, so the caller can use the key after the lock is released.
std::optional<crypto::Key32> EnrollmentStore::cached(std::string_view serial) const {
    std::lock_guard lock(cache_lock_);
    auto it = cache_.find(serial);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void EnrollmentStore::cache_put(std::string_view serial, const crypto::Key32& key) {
    std::lock_guard lock(cache_lock_);
    // Replaces an existing entry; a plain insert would keep the old key when a device is enrolled
    // again.
    cache_.insert_or_assign(std::string(serial), key);
}

void EnrollmentStore::cache_erase(std::string_view serial) {
    std::lock_guard lock(cache_lock_);
    if (auto it = cache_.find(serial); it != cache_.end()) cache_.erase(it);
}

core::Outcome<fs::path> EnrollmentStore::path() const {
    if (!path_) return core::fail("enrollment store path not initialised");
    return *path_;
}

// Gives an empty map for a missing and for an unusable file alike. Because store must tell these
// apart, it calls read_store_file directly.
Entries EnrollmentStore::read() const {
    auto file = path();
    if (!file) return {};
    return read_store_file(*file).entries;
}

core::Outcome<void> EnrollmentStore::write(const Entries& entries) const {
    auto file = path();
    if (!file) return core::fail(file.error());
    std::string text;
    // A serialization error is returned before the file is touched, so its previous content stays.
    try {
        core::Json object = core::Json::object();
        for (const auto& [serial, key] : entries) object[serial] = key;
        // Strict: a serial that is not valid UTF-8 cannot be written as it
        // is, and a mangled one would never be found again.
        text = object.dump(2);
        for (auto& [serial, key] : object.items()) crypto::cleanse(key.get_ref<std::string&>());
    } catch (const core::Json::exception& e) {
        return core::fail(fmt::format("serialize enrollment store: {}", e.what()));
    }
    auto written = core::write_file_atomic(*file, text, core::kPrivateFile);
    // Wiped whether or not the write succeeded, hence before the check.
    crypto::cleanse(text);
    if (!written) return core::fail(fmt::format("write enrollment store: {}", written.error()));
    return {};
}

core::Outcome<void> EnrollmentStore::store(std::string_view serial, std::span<const std::uint8_t, kStoredKeyLen> key) {
    if (serial.empty()) return core::fail(std::string(kNoSerial));
    std::lock_guard file(file_lock_);

    auto path = this->path();
    if (!path) return core::fail(path.error());
    FileRead current = read_store_file(*path);
    // Also covers the new key's hexadecimal text, which is added to this map below.
    WipeEntries wipe{current.entries};
    if (current.state == FileState::Unusable) {
        // Rewriting would drop every other device's key with it.
        auto aside = move_aside(*path);
        if (!aside) return core::fail(fmt::format("move aside unreadable enrollment store: {}", aside.error()));
        core::log_err(kLogArea, "{} could not be read ({}); moved it to {} and started a new file", path->string(),
                      current.problem, aside->string());
    }

    // Adds the serial or replaces its old key; the other members are written back as they were
    // read. The 32 bytes become 64 digits.
    current.entries[std::string(serial)] = core::hex(key);
    // Written before caching, so a failed write leaves the cache without a key that the file does
    // not hold.
    if (auto w = write(current.entries); !w) return w;
    cache_put(serial, crypto::Key32(key));
    return {};
}

core::Outcome<std::optional<crypto::Key32>> EnrollmentStore::load(std::string_view serial) {
    if (serial.empty()) return core::fail(std::string(kNoSerial));
    // A hit needs neither the file nor file_lock_.
    if (auto hit = cached(serial)) return hit;

    std::lock_guard file(file_lock_);
    Entries entries = read();
    WipeEntries wipe{entries};
    auto it = entries.find(std::string(serial));
    // No key is a successful, empty answer, also for a store without a path. It is not cached, so
    // the next load reads the file again.
    if (it == entries.end()) return std::nullopt;

    // Whitespace around the digits, as a manual edit may leave, is accepted.
    auto decoded = core::from_hex(core::trim_unicode_whitespace(it->second));
    if (!decoded) return core::fail(fmt::format("stored enrollment key for {} is not valid hex", serial));
    struct WipeBytes {
        core::Bytes& bytes;
        ~WipeBytes() { crypto::cleanse(bytes); }
    } wipe_decoded{*decoded};
    // Must come before the fixed-size span below, which requires exactly 32 bytes; 62 digits, for
    // example, decode to 31 and are refused here.
    if (decoded->size() != kStoredKeyLen)
        return core::fail(fmt::format("stored enrollment key for {} is {} bytes, expected {}", serial, decoded->size(),
                                      kStoredKeyLen));
    crypto::Key32 key(std::span<const std::uint8_t, kStoredKeyLen>(decoded->data(), kStoredKeyLen));
    cache_put(serial, key);
    return key;
}

core::Outcome<void> EnrollmentStore::remove(std::string_view serial) {
    if (serial.empty()) return core::fail(std::string(kNoSerial));
    std::lock_guard file(file_lock_);
    // Done under file_lock_, since a load running in between could otherwise read the old key from
    // the file and cache it again.
    cache_erase(serial);

    Entries entries = read();
    WipeEntries wipe{entries};
    auto it = entries.find(std::string(serial));
    // Removing a serial that was not found succeeds without rewriting the file.
    if (it == entries.end()) return {};
    // Wiped by hand because, once erased, the entry is out of reach of the wipe at scope end.
    crypto::cleanse(it->second);
    entries.erase(it);
    return write(entries);
}

}  // namespace qorvi::secure_channel
