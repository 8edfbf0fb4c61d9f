#include "core/files.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace qorvi::core {

namespace fs = std::filesystem;

namespace {
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Outcome<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Temporary files are ".tmp-<16 hex digits naming the target>-<8 random hex
// digits>" in the target's folder: short and of one length whatever the
// target's name (a name the system allows always has a temporary name it
// allows), and recognisable afterwards as a leftover of a given target.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTargetDigits = 16, kRandomDigits = 8;
constexpr std::size_t kTempNameLength = kTempPrefix.size() + kTargetDigits + 1 + kRandomDigits;

/// 64-bit FNV-1a of the target's file name: the same target gets the same
/// digits in every run.
std::string target_digits(const fs::path& target) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : target.filename().string()) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
    return hex(bytes);
}

std::string temp_name(const fs::path& target) {
    std::array<std::uint8_t, kRandomDigits / 2> r{};
    (void)os_random(r);
    return std::string(kTempPrefix) + target_digits(target) + "-" + hex(r);
}

bool is_hex_digits(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_temp_name(std::string_view name) {
    return name.size() == kTempNameLength && name.starts_with(kTempPrefix) &&
           is_hex_digits(name.substr(kTempPrefix.size(), kTargetDigits)) &&
           name[kTempPrefix.size() + kTargetDigits] == '-' &&
           is_hex_digits(name.substr(kTempNameLength - kRandomDigits));
}

/// Temporary files this process is writing now: never leftovers, whoever
/// cleans up beside them.
class InFlight {
public:
    void add(const fs::path& p) {
        std::lock_guard lock(m_);
        paths_.insert(p.string());
    }
    void remove(const fs::path& p) {
        std::lock_guard lock(m_);
        paths_.erase(p.string());
    }
    bool contains(const fs::path& p) {
        std::lock_guard lock(m_);
        return paths_.contains(p.string());
    }

private:
    std::mutex m_;
    std::set<std::string> paths_;
};

InFlight& in_flight() {
    static InFlight set;
    return set;
}

/// Takes the exclusive lock that a writer holds on its temporary file (the
/// lock goes with the file's last descriptor). Where the file system keeps no
/// such locks the write goes on unlocked.
void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
}

/// Removes `path` when it is a leftover: a regular file of this user (a link
/// is not followed) that no writer holds locked, so never the temporary file
/// of a write under way in another process.
void remove_if_abandoned(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Still the file under that name (not renamed away meanwhile), removed
    // while the lock keeps any writer out.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) return;
    ::unlink(path.c_str());
}

/// Removes the leftovers in `dir` whose names pass `matches`.
void remove_leftovers(const fs::path& dir, const auto& matches) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp_name(name) || !matches(name) || in_flight().contains(it->path())) continue;
        remove_if_abandoned(it->path());
    }
}

/// Writes `contents` to a temporary file beside `target`, flushes it and
/// renames it over `target`: a reader or a crash sees the old file whole or
/// the new one whole. The new file gets `mode` exactly when one is given, else
/// 0666 less the umask. `created` tells whether the temporary file could be
/// made at all.
Outcome<void> replace_through_temporary(const fs::path& target, std::string_view contents, std::optional<mode_t> mode,
                                        void (*before_replace)(), bool& created) {
    auto file = PendingFile::begin(target, mode);
    created = file.has_value();
    if (!file) return fail(std::move(file.error()));
    if (auto w = file->append(contents); !w) return w;
    return file->commit(before_replace);
}
}  // namespace

PendingFile::PendingFile(fs::path target, fs::path temp, int fd, std::optional<mode_t> mode)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, -1)),
      mode_(other.mode_),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile::~PendingFile() { discard(); }

Outcome<PendingFile> PendingFile::begin(const fs::path& target, std::optional<mode_t> mode) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Another process's sweep of leftovers may have taken the new file
    // between its making and the lock: then another name is tried.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        fs::path temp = dir / temp_name(target);
        in_flight().add(temp);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
        if (fd < 0) {
            const int error = errno;
            in_flight().remove(temp);
            return fail(os_error(error));
        }
        lock_exclusive(fd);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return PendingFile(target, std::move(temp), fd, mode);
        ::close(fd);
        in_flight().remove(temp);
        if (attempt == kAttempts) return fail(os_error(ENOENT));
    }
}

Outcome<void> PendingFile::append(std::string_view bytes) {
    if (!pending_ || fd_ < 0) return fail(os_error(EBADF));
    return write_all(fd_, bytes);
}

Outcome<void> PendingFile::commit(void (*before_replace)()) {
    if (!pending_ || fd_ < 0) return fail(os_error(EBADF));
    auto result = [&]() -> Outcome<void> {
        // The mode given to open() is narrowed by the umask; a private file
        // must be exactly what was asked.
        if (mode_ && ::fchmod(fd_, *mode_) != 0) return fail(os_error(errno));
        if (::fsync(fd_) != 0) return fail(os_error(errno));
        // The lock stays with a second descriptor until the file has taken
        // its target's place, so that no sweep takes it on the way.
        held_ = ::dup(fd_);
        if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error(errno));
        if (before_replace) before_replace();
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
        return {};
    }();
    if (!result) {
        discard();
        return result;
    }
    pending_ = false;
    in_flight().remove(temp_);
    release_lock();
    // Make the rename itself durable.
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    // What an interrupted earlier write of this target left behind.
    remove_stale_temporaries(target_);
    return {};
}

void PendingFile::discard() {
    // Removed before its lock goes with the last descriptor.
    if (pending_) {
        pending_ = false;
        ::unlink(temp_.c_str());
        in_flight().remove(temp_);
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    release_lock();
}

void PendingFile::release_lock() {
    if (held_ >= 0) ::close(std::exchange(held_, -1));
}

Outcome<void> write_file_atomic(const fs::path& path, std::string_view contents, WriteOptions options) {
    if (options.create_parents) {
        std::error_code ec;
        fs::create_directories(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
        if (ec) return fail(os_error(ec.value()));
    }
    bool created = false;
    return replace_through_temporary(path, contents, options.mode, nullptr, created);
}

void remove_stale_temporaries(const fs::path& target) {
    const std::string prefix = std::string(kTempPrefix) + target_digits(target) + "-";
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    remove_leftovers(dir, [&](std::string_view name) { return name.starts_with(prefix); });
}

bool is_temporary_of(const fs::path& target, std::string_view name) {
    return is_temp_name(name) && name.substr(kTempPrefix.size(), kTargetDigits) == target_digits(target);
}

void remove_stale_temporaries_in(const fs::path& dir) {
    remove_leftovers(dir, [](std::string_view) { return true; });
}

Outcome<void> write_json_file(const fs::path& path, const Value& value, WriteOptions options) {
    return write_file_atomic(path, pretty(value), options);
}

namespace {
Outcome<void> write_in_place(const fs::path& path, std::string_view contents) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(os_error(errno));
    if (auto ok = write_all(fd.get(), contents); !ok) return ok;
    if (fd.close() != 0) return fail(os_error(errno));
    return {};
}

/// The file a save to `path` replaces: a symbolic link's final target (the
/// link itself stays); none when a link leads nowhere.
std::optional<fs::path> replaced_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    auto target = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return target;
}
}  // namespace

Outcome<void> write_file(const fs::path& path, std::string_view contents) {
    return detail::write_file(path, contents, nullptr);
}

namespace detail {
Outcome<void> write_file(const fs::path& path, std::string_view contents, void (*before_replace)()) {
    // The new contents go to a temporary file beside the target, which then
    // takes the target's place, so that an interrupted save leaves the
    // earlier file whole. Where that cannot be done as the target is (a link
    // to nowhere, a file that is not a plain one or not ours to write, a
    // folder that takes no new file), the target is written in place.
    const auto target = replaced_file(path);
    if (!target) return write_in_place(path, contents);
    struct stat existing {};
    const bool exists = ::stat(target->c_str(), &existing) == 0;
    if (exists && (!S_ISREG(existing.st_mode) || ::access(target->c_str(), W_OK) != 0))
        return write_in_place(path, contents);

    // A new file gets 0666 less the umask, an existing one keeps its mode.
    bool created = false;
    auto replaced = replace_through_temporary(*target, contents,
                                              exists ? std::optional<mode_t>(existing.st_mode & 07777) : std::nullopt,
                                              before_replace, created);
    if (!created) return write_in_place(path, contents);
    return replaced;
}
}  // namespace detail

Outcome<std::string> read_file(const fs::path& path) {
    std::string out;
    auto read = read_file_pieces(path, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
    if (!read) return fail(std::move(read.error()));
    return out;
}

Outcome<std::uint64_t> read_file_pieces(const fs::path& path, const std::function<bool(std::string_view)>& piece) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    std::uint64_t total = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return total;
        total += static_cast<std::uint64_t>(n);
        if (!piece(std::string_view(buf, static_cast<std::size_t>(n)))) return total;
    }
}

}  // namespace qorvi::core
