/*
 * Turns a command name and its body into an answer, reading or changing a FileStore and a
 * DeviceRecords. An opcode is first mapped to a name and kept if the name is listed here; the name
 * then picks a branch, and the branch builds its payload with small helpers for whole files,
 * records, checksums and listings. An empty optional means the command was not handled, while a
 * refusal is an answer of its own. Store lookups match keys exactly, so storage names must be in
 * lower case and paths must start with a slash.
 */
#include "sim/ble/device_files.hpp"

#include "platform/crypto/crypto.hpp"
#include "sim/ble/v1_opcodes.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace qorvi::sim {

namespace {

// The one refusal code used here, for an unusable body and for an absent file alike, so the code
// alone does not tell the two apart.
constexpr std::uint8_t kInvalidArgs = 11;
constexpr std::string_view kFlash = "spiffs";

// The commands answered here.
constexpr std::array<std::string_view, 13> kFileCommands{
    "GET_SYSTEM",         "GET_CONTROLLER",      "GET_MD5S",
    "GET_SHOW",           "GET_TRIGGER",         "LIST_FILES",
    "READ_FILE",          "GET_OUTPUT_AMPERAGE", "GET_OUTPUT_SETTINGS",
    "GET_BUILD_INFO",     "SET_OUTPUT_SETTINGS", "DELETE_FILE",
    "RESET_FAULT_COUNTS",
};

constexpr std::string_view kOutputSettings = "/output_settings.json";

std::string text_of(const core::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// "/x" for "x", "x/" and "/x/"; "/" for the empty path.
std::string normal_path(std::string_view path) {
    std::string p(path);
    // The leading slash goes in before the trailing ones are cut, and the cutting stops at one
    // character, so "" and "//" both end as "/".
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

/// A member of the body's JSON object as text; the whole body when it is a bare
/// path (a text line's argument), nothing when absent.
std::optional<std::string> body_member(std::string_view body, std::string_view key) {
    if (body.empty()) return std::nullopt;
    auto parsed = core::parse_json(body);
    if (!parsed) return std::string(body);
    // JSON that is not an object, such as 42, gives nothing, as does a member that is not a
    // string; the command then uses its default or refuses.
    if (!parsed->is_object()) return std::nullopt;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

FileAnswer refused() { return FileAnswer{kInvalidArgs, {}}; }
FileAnswer answered(const core::Value& value) { return FileAnswer{0, core::compact(value)}; }

/// The file itself as the payload, or a refusal when the device has none.
FileAnswer file_answer(const FileStore& files, const std::string& path) {
    auto content = files.get(FileKey{std::string(kFlash), normal_path(path)});
    if (!content) return refused();
    return FileAnswer{0, text_of(*content)};
}

/// The device's own records: the file's text, or no payload without it.
FileAnswer record_answer(const FileStore& files, std::string_view path) {
    // The path goes into the key unchanged, so callers must pass it with its leading slash, as the
    // constants used here have.
    auto content = files.get(FileKey{std::string(kFlash), std::string(path)});
    return FileAnswer{0, content ? text_of(*content) : std::string()};
}

// Maps the base name of each JSON file at the top level of the flash to its MD5 in hexadecimal.
// all() returns a copy, so the store is not locked during the hashing.
FileAnswer md5s(const FileStore& files) {
    core::Value out = core::Value::object();
    for (const auto& [key, content] : files.all()) {
        if (key.storage != kFlash) continue;
        const std::string_view path = key.path;
        // Seven characters is the shortest path with a name in it, "/a.json". The search from
        // index 1 skips the leading slash, so another slash means a subfolder, and the file is
        // left out.
        if (path.size() < 7 || path.front() != '/' || path.find('/', 1) != std::string_view::npos ||
            !path.ends_with(".json"))
            continue;
        const auto digest = crypto::md5(content);
        if (!digest) continue;
        // The six characters taken off are the leading slash and ".json": "/show.json" has 10, so
        // substr(1, 4) gives "show".
        out[std::string(path.substr(1, path.size() - 6))] = core::hex(*digest);
    }
    return answered(out);
}

FileAnswer listing(const FileStore& files, std::string_view body) {
    const std::string storage = body_member(body, "storage").value_or("SPIFFS");
    const std::string folder = normal_path(body_member(body, "path").value_or("/"));
    // The prefix ends in a slash so that listing "/a" does not also match "/ab/x.json"; the root
    // is one already and must not become "//".
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    core::Value entries = core::Value::array();
    std::vector<std::string> folders;
    for (const auto& [key, content] : files.all()) {
        if (key.storage != storage_key(storage) || !key.path.starts_with(prefix)) continue;
        const std::string rest = key.path.substr(prefix.size());
        if (rest.empty()) continue;
        // Deeper files appear as their first folder, once. Listing "/shows" with
        // "/shows/old/a.json" in the store leaves "old/a.json", so "/shows/old" is added as a
        // directory, and later files below it find it in folders.
        if (const auto slash = rest.find('/'); slash != std::string::npos) {
            std::string sub = prefix + rest.substr(0, slash);
            if (std::find(folders.begin(), folders.end(), sub) == folders.end()) {
                entries.push_back(core::Value{{"name", sub}, {"size", 0}, {"type", "directory"}});
                folders.push_back(std::move(sub));
            }
            continue;
        }
        entries.push_back(core::Value{{"name", key.path}, {"size", content.size()}, {"type", "file"}});
    }
    return answered(core::Value{{"storage", storage}, {"path", folder}, {"files", std::move(entries)}});
}

}  // namespace

std::string storage_key(std::string_view storage) {
    std::string key(storage);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The first colon splits the name, so "SD:/a:b" gives storage "sd" and path "/a:b". The path is
// not normalised here.
std::optional<FileKey> file_key(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return FileKey{storage_key(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

std::optional<std::string_view> file_command_name(std::uint8_t opcode) {
    auto name = v1_command_of(opcode);
    // A branch added to answer_file_command needs an entry in kFileCommands too, or its opcode is
    // not recognised here.
    if (!name || std::find(kFileCommands.begin(), kFileCommands.end(), *name) == kFileCommands.end())
        return std::nullopt;
    return name;
}

std::optional<FileAnswer> answer_file_command(FileStore& files, DeviceRecords& records, std::string_view name,
                                              std::string_view body) {
    if (name == "GET_OUTPUT_AMPERAGE") {
        // Without a fault report the outcome is the same as for an unknown name, not a refusal.
        if (records.output_faults.is_null()) return std::nullopt;
        return answered(records.output_faults);
    }
    if (name == "RESET_FAULT_COUNTS") {
        if (records.output_faults.is_null()) return std::nullopt;
        auto& faults = records.output_faults;
        // contains() comes first because operator[] on a mutable JSON object would insert a
        // missing member. The report is edited in place, so the next GET_OUTPUT_AMPERAGE shows the
        // zeroed counts.
        if (faults.is_object() && faults.contains("faults") && faults["faults"].is_array()) {
            for (auto& f : faults["faults"])
                if (f.is_object() && f.contains("count")) f["count"] = 0;
        }
        return FileAnswer{};
    }
    if (name == "GET_OUTPUT_SETTINGS") return record_answer(files, kOutputSettings);
    if (name == "SET_OUTPUT_SETTINGS") {
        // Parsing is just a check; the body is stored byte for byte, so a later read returns it
        // with its original spacing.
        if (!core::parse_json(body)) return refused();
        files.put(FileKey{std::string(kFlash), std::string(kOutputSettings)}, core::Bytes(body.begin(), body.end()));
        return FileAnswer{};
    }
    if (name == "GET_MD5S") return md5s(files);
    if (name == "GET_SHOW") return file_answer(files, body_member(body, "filename").value_or("/show.json"));
    if (name == "GET_TRIGGER") return file_answer(files, body_member(body, "filename").value_or("/trigger.json"));
    if (name == "GET_CONTROLLER") return record_answer(files, "/controller.json");
    if (name == "GET_SYSTEM") return record_answer(files, "/system.json");
    if (name == "GET_BUILD_INFO") return answered(records.build_info);
    if (name == "LIST_FILES") return listing(files, body);
    if (name == "READ_FILE") {
        const auto path = body_member(body, "path");
        if (!path) return refused();
        auto content = files.get(FileKey{std::string(kFlash), normal_path(*path)});
        if (!content) return refused();
        return answered(core::Value{{"path", normal_path(*path)}, {"content", text_of(*content)}});
    }
    if (name == "DELETE_FILE") {
        const auto path = body_member(body, "path");
        const std::string storage = storage_key(body_member(body, "storage").value_or(std::string(kFlash)));
        // A missing path is refused before erase() runs, and erase() returning false refuses a
        // file that is not there, so a second delete of the same file is refused.
        if (!path || !files.erase(FileKey{storage, normal_path(*path)})) return refused();
        return answered(core::Value{{"deleted", normal_path(*path)}});
    }
    return std::nullopt;
}

}  // namespace qorvi::sim
