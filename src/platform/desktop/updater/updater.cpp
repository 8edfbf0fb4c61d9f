#include "platform/desktop/updater/updater.hpp"

#include "core/compiler.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/desktop/updater/signature.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace qorvi::desktop::updater {

namespace {

struct Version {
    std::vector<std::string_view> core;
    std::vector<std::string_view> pre;
};

bool digits_only(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                             std::string_view::npos;
}

std::optional<Version> parse_version(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split_dots(text.substr(plus + 1)))
            if (!identifier_chars(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split_dots(text.substr(dash + 1));
        for (auto part : v.pre) {
            if (!identifier_chars(part)) return std::nullopt;
            if (digits_only(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    v.core = split_dots(text);
    if (v.core.size() != 3) return std::nullopt;
    for (auto part : v.core) {
        if (!digits_only(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    }
    return v;
}

/// Numbers of any length compare by length first, then digit by digit.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = digits_only(a), nb = digits_only(b);
    if (na && nb) return compare_numbers(a, b);
    if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string fill(std::string text, std::string_view name, std::string_view value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

std::optional<std::string> text_member(const core::Value& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

/// A member that may be missing or null, else must be a text.
bool optional_text(const core::Value& record, const char* key, core::Value& out) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) {
        out = nullptr;
        return true;
    }
    if (!it->is_string()) return false;
    out = *it;
    return true;
}

std::string status_error(int status) { return fmt::format("The update server answered with status {}.", status); }

core::Outcome<PublicKey> configured_key(const std::string& pubkey) {
    if (core::trim_unicode_whitespace(pubkey).empty()) return core::fail(std::string(kNoKey));
    auto key = read_public_key(pubkey);
    if (!key) return core::fail(std::string(kBadKey));
    return *key;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string seconds_text(std::chrono::seconds s) {
    return s.count() == 1 ? std::string("1 second") : fmt::format("{} seconds", s.count());
}

/// A bound in the largest binary unit that writes it whole.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
    return fmt::format("{} bytes", bytes);
}

/// A request to the feed's host, over https only and within the bounds.
http::Request bounded_get(std::string url, const Settings& settings, std::uint64_t max_body) {
    http::Request request;
    request.url = std::move(url);
    request.https_only = true;
    request.idle_limit = settings.idle_limit;
    request.max_body = max_body;
    return request;
}

/// A failure to write the download, at its start or on the way.
std::unexpected<std::string> not_written(const std::string& error) {
    return core::fail(fmt::format("The update could not be written: {} — it was not installed.", error));
}

/// Where there is no target, the download waits in a folder of its own in
/// the system's temporary folder: this prefix and mkdtemp's six letters or
/// digits, holding only the temporary files of kStagedName.
constexpr std::string_view kFolderPrefix = "qorvi-update-";
constexpr std::size_t kFolderLetters = 6;
constexpr const char* kStagedName = "update";

bool is_folder_name(std::string_view name) {
    return name.size() == kFolderPrefix.size() + kFolderLetters && name.starts_with(kFolderPrefix) &&
           name.substr(kFolderPrefix.size())
                   .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string_view::npos;
}

/// A descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// Whether `path` still names the file open as `fd` (not removed or replaced).
bool still_named(const std::filesystem::path& path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

/// The private folder of one download, made with mkdtemp and held under an
/// exclusive lock for its life, so that another instance's sweep passes over
/// it (a sweep that took it between its making and the lock makes another
/// try). Removed with everything in it when it goes.
class PrivateFolder {
public:
    static core::Outcome<PrivateFolder> make() {
        constexpr int kAttempts = 3;
        for (int attempt = 1;; ++attempt) {
            std::error_code ec;
            const auto tmp = std::filesystem::temp_directory_path(ec);
            if (ec) return core::fail(core::os_error(ec.value()));
            std::string name = (tmp / fmt::format("{}XXXXXX", kFolderPrefix)).string();
            if (!::mkdtemp(name.data())) return core::fail(core::os_error(errno));
            Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() >= 0) {
                while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {}
                if (still_named(name, fd.get())) return PrivateFolder(std::move(name), std::move(fd));
            } else if (errno != ENOENT) {
                const int error = errno;
                ::rmdir(name.c_str());
                return core::fail(core::os_error(error));
            }
            if (attempt == kAttempts) return core::fail(core::os_error(ENOENT));
        }
    }
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        // Removed before its lock goes with the descriptor.
        if (!path_.empty()) remove();
    }

    const std::filesystem::path& path() const { return path_; }
    void remove() const {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    PrivateFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    Fd fd_;
};

/// Removes `folder` when it is what a download of an earlier run left: a
/// folder of this user that only its user may enter, that no download holds,
/// holding nothing but regular files with the temporary names of its file.
void remove_left_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07077) != 0)
        return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder, fd.get())) return;
    const auto staged = folder / kStagedName;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!core::is_temporary_of(staged, it->path().filename().string()) ||
            !std::filesystem::is_regular_file(it->symlink_status(ignored)))
            return;
    }
    if (ec) return;
    core::remove_stale_temporaries(staged);
    ::rmdir(folder.c_str());  // fails, and the folder stays, where a file stayed
}

/// The declared Content-Length, when the answer gives one that reads.
std::optional<std::uint64_t> declared_length(const http::Response& response) {
    auto header = response.header("Content-Length");
    if (!header) return std::nullopt;
    std::uint64_t n = 0;
    const char* end = header->data() + header->size();
    if (auto [p, ec] = std::from_chars(header->data(), end, n); ec != std::errc() || p != end) return std::nullopt;
    return n;
}

}  // namespace

std::string silent_check_error(const Settings& settings) {
    return fmt::format("The update server sent nothing for {}.", seconds_text(settings.idle_limit));
}
std::string silent_download_error(const Settings& settings) {
    return fmt::format("The update server sent nothing for {} — the update was not installed.",
                       seconds_text(settings.idle_limit));
}
std::string late_manifest_error(const Settings& settings) {
    return fmt::format("The update server did not send its manifest within {}.", seconds_text(settings.manifest_limit));
}
std::string manifest_too_large_error(const Settings& settings) {
    return fmt::format("The update server sent a manifest larger than {}.", size_text(settings.max_manifest));
}
std::string artifact_too_large_error(const Settings& settings) {
    return fmt::format("The update server offered a file larger than {} — it was not installed.",
                       size_text(settings.max_artifact));
}

void remove_leftovers(const Settings& settings) {
    if (settings.target) core::remove_stale_temporaries(*settings.target);
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::filesystem::directory_iterator it(tmp, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (is_folder_name(it->path().filename().string())) remove_left_folder(it->path());
    }
}

std::string_view host_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (int c = compare_numbers(va->core[i], vb->core[i]); c != 0) return c;
    }
    // A pre-release ranks below its release.
    if (va->pre.empty() || vb->pre.empty()) {
        if (va->pre.empty() == vb->pre.empty()) return 0;
        return va->pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
    }
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Updater::Updater(Settings settings) : settings_(std::move(settings)), files_(std::make_shared<Files>()) {}

std::string Updater::check_error(const std::string& client_error) const {
    if (client_error == http::kIdleError) return silent_check_error(settings_);
    if (client_error == http::kTimeLimitError) return late_manifest_error(settings_);
    if (client_error == http::kTooLargeError) return manifest_too_large_error(settings_);
    if (client_error == http::kDecodeError) return std::string(kManifestBrokenOff);
    return client_error;
}

std::string Updater::download_error(const std::string& client_error) const {
    if (client_error == http::kIdleError) return silent_download_error(settings_);
    if (client_error == http::kTooLargeError) return artifact_too_large_error(settings_);
    if (client_error == http::kDecodeError) return std::string(kDownloadBrokenOff);
    return client_error;
}

std::int64_t Updater::keep(Resource resource) {
    std::lock_guard lock(m_);
    const std::int64_t rid = next_id_ ? next_id_() : own_next_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
}

bool Updater::close(std::int64_t rid) {
    std::lock_guard lock(m_);
    return resources_.erase(rid) > 0;
}

asio::awaitable<core::Outcome<core::Value>> Updater::check() {
    // Without a usable key nothing is contacted.
    if (auto key = configured_key(settings_.pubkey); !key) co_return core::fail(key.error());
    std::string url = fill(settings_.endpoint, "{{target}}", "linux");
    url = fill(std::move(url), "{{arch}}", host_arch());
    url = fill(std::move(url), "{{current_version}}", settings_.current_version);

    // A named request: g++ 12 mishandles a temporary aggregate handed to a
    // coroutine by value.
    http::Request request = bounded_get(url, settings_, settings_.max_manifest);
    request.total_limit = settings_.manifest_limit;
    auto response = co_await http::send(settings_.trust, std::move(request));
    if (!response) co_return core::fail(check_error(response.error()));
    if (response->status() == 204) co_return core::Value(nullptr);
    if (response->status() != 200) co_return core::fail(status_error(response->status()));
    auto body = co_await response->read_body();
    if (!body) co_return core::fail(check_error(body.error()));

    auto manifest = core::parse_json(*body);
    if (!manifest || !manifest->is_object()) co_return core::fail(std::string(kBadManifest));
    auto version = text_member(*manifest, "version");
    auto artifact = text_member(*manifest, "url");
    auto signature = text_member(*manifest, "signature");
    core::Value date, notes;
    if (!version || !artifact || !signature || !optional_text(*manifest, "date", date) ||
        !optional_text(*manifest, "body", notes)) {
        co_return core::fail(std::string(kBadManifest));
    }
    // The new executable travels encrypted or not at all.
    if (!artifact->starts_with("https://")) co_return core::fail(std::string(kBadManifest));
    const auto newer = compare_versions(*version, settings_.current_version);
    if (!newer) co_return core::fail(std::string(kBadManifest));
    if (*newer <= 0) co_return core::Value(nullptr);

    const std::int64_t rid = keep(Offer{*artifact, *signature});
    core::Value update = core::Value::object();
    update["rid"] = rid;
    update["version"] = *version;
    update["currentVersion"] = settings_.current_version;
    update["date"] = date;
    update["body"] = notes;
    co_return update;
}

/// The downloads' files that exist now, so that an end of the process that
/// runs no destructors can take them along first.
struct Updater::Files {
    std::mutex m;
    bool abandoned = false;
    std::set<const Staged*> live;
};

/// The downloaded file until it is installed or released: a pending file
/// beside the target, or in a private folder of its own (removed with it)
/// where there is no target.
class Updater::Staged {
public:
    /// Made, and entered in `files`, under the lock of `files`.
    Staged(std::shared_ptr<Files> files, core::PendingFile file, std::optional<PrivateFolder> folder)
        : files_(std::move(files)), temp_(file.path()), folder_(std::move(folder)), file_(std::move(file)) {
        files_->live.insert(this);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        {
            std::lock_guard lock(files_->m);
            files_->live.erase(this);
        }
        // The file goes before its folder.
        file_.reset();
        folder_.reset();
    }

    core::Outcome<void> append(std::string_view bytes) { return file_->append(bytes); }

    /// Renames the file over the target it was made beside.
    core::Outcome<void> install() {
        std::lock_guard lock(m_);
        if (!file_) return core::fail(std::string(kInstalledAlready));
        auto done = file_->commit();
        file_.reset();
        if (!done) return core::fail(fmt::format("The update could not be installed: {}", done.error()));
        return {};
    }

    /// Removes the file (and its folder) at once, whatever write or install
    /// is under way: an install not yet renamed then fails, one renamed stays.
    void remove_now() const {
        ::unlink(temp_.c_str());
        if (folder_) folder_->remove();
    }

private:
    std::shared_ptr<Files> files_;
    const std::filesystem::path temp_;
    std::optional<PrivateFolder> folder_;
    std::mutex m_;
    std::optional<core::PendingFile> file_;
};

core::Outcome<std::shared_ptr<Updater::Staged>> Updater::stage() const {
    // Made under the lock, so that abandon() finds every file there is.
    std::lock_guard lock(files_->m);
    if (files_->abandoned) return not_written(core::os_error(ECANCELED));
    std::optional<PrivateFolder> folder;
    std::filesystem::path beside;
    if (settings_.target) {
        beside = *settings_.target;
    } else {
        // Nothing to install to: the file waits in a folder only this user can enter.
        auto made = PrivateFolder::make();
        if (!made) return not_written(made.error());
        folder.emplace(std::move(*made));
        beside = folder->path() / kStagedName;
    }
    auto file = core::PendingFile::begin(beside, 0755);
    if (!file) return not_written(file.error());
    return std::make_shared<Staged>(files_, std::move(*file), std::move(folder));
}

void Updater::abandon() {
    std::lock_guard lock(files_->m);
    files_->abandoned = true;
    for (const Staged* staged : files_->live) staged->remove_now();
}

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<std::shared_ptr<Updater::Staged>>> Updater::fetch_verified(std::int64_t rid,
                                                                                         const Progress& progress) {
    std::optional<Offer> offer;
    {
        std::lock_guard lock(m_);
        auto it = resources_.find(rid);
        if (it != resources_.end())
            if (const auto* o = std::get_if<Offer>(&it->second)) offer = *o;
    }
    if (!offer) co_return core::fail(fmt::format("resource id {} is invalid", rid));
    auto key = configured_key(settings_.pubkey);
    if (!key) co_return core::fail(key.error());

    http::Request request = bounded_get(offer->url, settings_, settings_.max_artifact);
    auto response = co_await http::send(settings_.trust, std::move(request));
    if (!response) co_return core::fail(download_error(response.error()));
    if (response->status() != 200) co_return core::fail(status_error(response->status()));

    const auto length = declared_length(*response);
    if (progress)
        progress(core::Value{{"event", "Started"},
                             {"data", core::Value{{"contentLength", length ? core::Value(*length) : core::Value()}}}});
    // Each piece goes to the file and into the signature check, then is let
    // go: the download holds one piece at a time, whatever the file's size.
    // Until the end the file is pending, so that any failure (or exception)
    // on the way removes it.
    auto staged = stage();
    if (!staged) co_return core::fail(staged.error());
    SignatureCheck signature(*key, offer->signature);
    std::uint64_t received = 0;
    while (true) {
        auto piece = co_await response->read_some();
        if (!piece) co_return core::fail(download_error(piece.error()));
        if (!*piece) break;
        if (auto written = (*staged)->append(**piece); !written) co_return not_written(written.error());
        signature.update(as_bytes(**piece));
        received += (*piece)->size();
        if (progress)
            progress(core::Value{{"event", "Progress"}, {"data", core::Value{{"chunkLength", (*piece)->size()}}}});
    }
    if (progress) progress(core::Value{{"event", "Finished"}});

    if (received == 0)
        co_return core::fail(std::string("The update server sent an empty file — it was not installed."));
    auto verdict = signature.finish();
    if (!verdict)
        co_return core::fail(
            fmt::format("The update's signature could not be checked: {} — it was not installed.", verdict.error()));
    switch (*verdict) {
        case Verdict::valid:
            co_return std::move(*staged);
        case Verdict::other_key:
            co_return core::fail(std::string(kOtherKey));
        case Verdict::mismatch:
            break;
    }
    co_return core::fail(std::string(kMismatch));
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<core::Outcome<std::int64_t>> Updater::download(std::int64_t rid, Progress progress) {
    auto staged = co_await fetch_verified(rid, progress);
    if (!staged) co_return core::fail(staged.error());
    co_return keep(Downloaded{std::move(*staged)});
}

core::Outcome<void> Updater::install(std::int64_t bytes_rid) {
    std::shared_ptr<Staged> staged;
    {
        std::lock_guard lock(m_);
        auto it = resources_.find(bytes_rid);
        const auto* downloaded = it == resources_.end() ? nullptr : std::get_if<Downloaded>(&it->second);
        if (!downloaded) return core::fail(fmt::format("resource id {} is invalid", bytes_rid));
        staged = downloaded->file;
    }
    if (!settings_.target) return core::fail(std::string(kNoTarget));
    return staged->install();
}

asio::awaitable<core::Outcome<void>> Updater::download_and_install(std::int64_t rid, Progress progress) {
    auto staged = co_await fetch_verified(rid, progress);
    if (!staged) co_return core::fail(staged.error());
    // Without a target the update is downloaded and verified, and its file
    // goes with `staged`.
    if (!settings_.target) co_return core::fail(std::string(kNoTarget));
    co_return (*staged)->install();
}

}  // namespace qorvi::desktop::updater
