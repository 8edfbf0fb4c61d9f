#pragma once
// Files the application writes: atomically (temporary file beside the target,
// flush to disk, rename over the target, flush the directory), so that a reader
// or a crash sees either the old file whole or the new one whole. A process
// killed in the middle leaves its temporary file; the next successful write of
// the same target removes it, and a store removes those of its folder when it
// is first opened. A writer holds an exclusive advisory lock (flock) on its
// temporary file until the file has taken its target's place or gone, and a
// removal of leftovers passes over a locked file: a write under way in
// another process is no leftover.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::core {

struct WriteOptions {
    /// Permission bits of the new file; 0600 for files that hold keys or tokens.
    mode_t mode = 0644;
    /// Create the parent directories first.
    bool create_parents = true;
};

inline constexpr WriteOptions kPrivateFile{.mode = 0600, .create_parents = true};

/// Replaces `path` with `contents` atomically. The error is a system message
/// ("No such file or directory (os error 2)").
Outcome<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                WriteOptions options = {});
/// A file written in pieces that takes the place of `target` only once it is
/// committed, atomically as write_file_atomic writes (it is the same
/// temporary file beside the target). One dropped before its commit, or
/// whose commit failed, is removed.
class PendingFile {
public:
    /// Starts the temporary file beside `target`; it fails only when that
    /// file cannot be made. The committed file has exactly `mode` when one is
    /// given, else 0666 less the umask. The error is a system message.
    static Outcome<PendingFile> begin(const std::filesystem::path& target, std::optional<mode_t> mode);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    Outcome<void> append(std::string_view bytes);
    /// Flushes the file to disk and renames it over the target (calling
    /// `before_replace` first, for tests that stop there). Once it has been
    /// called the file is no longer pending, whatever its outcome.
    Outcome<void> commit(void (*before_replace)() = nullptr);

    const std::filesystem::path& target() const { return target_; }
    /// Where the bytes are until the commit.
    const std::filesystem::path& path() const { return temp_; }

private:
    PendingFile(std::filesystem::path target, std::filesystem::path temp, int fd, std::optional<mode_t> mode);
    void discard();
    void release_lock();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    /// A second descriptor that keeps the lock over the rename.
    int held_ = -1;
    std::optional<mode_t> mode_;
    bool pending_ = true;
};

/// Removes the temporary files that interrupted writes of `target` left
/// beside it: regular files of this user with such a name, never one that a
/// write under way (in this process or another) holds.
void remove_stale_temporaries(const std::filesystem::path& target);
/// Removes every temporary file that interrupted writes left in `dir`, as
/// remove_stale_temporaries does.
void remove_stale_temporaries_in(const std::filesystem::path& dir);
/// Whether `name` is a name that a temporary file of a write of `target`
/// takes (whatever folder it is in).
bool is_temporary_of(const std::filesystem::path& target, std::string_view name);

/// Writes `value` pretty-printed (two spaces, no final newline), atomically.
Outcome<void> write_json_file(const std::filesystem::path& path, const Value& value, WriteOptions options = {});

/// Saves `contents` at a path the user chose: written beside the file first
/// and then put in its place, so that an interrupted save leaves the earlier
/// file whole. A new file gets mode 0666 less the umask, an existing one keeps
/// its mode; through a symbolic link the link's target is replaced. Where no
/// file can be made beside it, the file is truncated and written in place (a
/// failure may then leave it part-written). The error is a system message.
Outcome<void> write_file(const std::filesystem::path& path, std::string_view contents);

namespace detail {
/// write_file with `before_replace` called once the new contents are on disk
/// and before they take the file's place (for tests that stop a save there).
Outcome<void> write_file(const std::filesystem::path& path, std::string_view contents, void (*before_replace)());
}  // namespace detail

/// Reads a whole file; the error is a system message.
Outcome<std::string> read_file(const std::filesystem::path& path);
/// Hands a file's bytes to `piece`, in pieces, until the file ends or `piece`
/// answers false; answers how many bytes were handed over. The error is a
/// system message.
Outcome<std::uint64_t> read_file_pieces(const std::filesystem::path& path,
                                        const std::function<bool(std::string_view)>& piece);

}  // namespace qorvi::core
