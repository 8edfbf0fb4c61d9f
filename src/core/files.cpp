#include "core/files.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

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

std::string temp_name(const fs::path& target) {
    std::array<std::uint8_t, 6> r{};
    (void)os_random(r);
    return "." + target.filename().string() + ".tmp-" + hex(r);
}
}  // namespace

Outcome<void> write_file_atomic(const fs::path& path, std::string_view contents, WriteOptions options) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (options.create_parents) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(os_error(ec.value()));
    }

    const fs::path temp = dir / temp_name(path);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (fd.get() < 0) return fail(os_error(errno));
    // The mode given to open() is narrowed by the umask; a private file must be
    // exactly what was asked.
    auto result = [&]() -> Outcome<void> {
        if (::fchmod(fd.get(), options.mode) != 0) return fail(os_error(errno));
        if (auto w = write_all(fd.get(), contents); !w) return w;
        if (::fsync(fd.get()) != 0) return fail(os_error(errno));
        if (fd.close() != 0) return fail(os_error(errno));
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
        return {};
    }();
    if (!result) {
        ::unlink(temp.c_str());
        return result;
    }
    // Make the rename itself durable.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
}

Outcome<void> write_json_file(const fs::path& path, const Value& value, WriteOptions options) {
    return write_file_atomic(path, pretty(value), options);
}

Outcome<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace qorvi::core
