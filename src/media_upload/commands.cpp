/*
 * Describes a chosen media file, then offers a file to a device over HTTP and reports on or stops
 * the server that does so. The picker keeps nothing but path, name, size and digest; the start
 * command reads its path afresh and hashes the very bytes it will serve. It then finds the local
 * address facing the device, listens there, spawns the serving task and answers the URL. Task and
 * shared state hold the same handles, through which the status and stop commands work later.
 */
#include "media_upload/commands.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media_upload/server.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/net.hpp"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qorvi::media_upload {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

std::string read_error(const std::filesystem::path& path, const std::string& cause) {
    return fmt::format("could not read {}: {}", core::display_path(path), cause);
}

struct UploadFile {
    std::string bytes;
    /// The file's size; larger than `bytes` holds when it is over the limit.
    std::uint64_t size = 0;
};

/// The file's bytes when it is within the device's limit. A larger file is
/// read no further than one byte past the limit, and its size comes from
/// the file system, so that a mistaken pick of a huge file does not fill
/// memory before it is refused.
core::Outcome<UploadFile> read_upload_file(const std::filesystem::path& path) {
    UploadFile file;
    auto read = core::read_file_pieces(path, [&](std::string_view piece) {
        file.bytes.append(piece);
        // Returning false ends the read. The test follows the append, so an oversized file leaves
        // more than kMaxUploadSize bytes here, which is how the code below recognises it; exactly
        // 2097152 bytes still pass.
        return file.bytes.size() <= kMaxUploadSize;
    });
    if (!read) return core::fail(read_error(path, read.error()));
    file.size = file.bytes.size();
    if (file.size > kMaxUploadSize) {
        std::error_code ec;
        const auto on_disk = std::filesystem::file_size(path, ec);
        // If the lookup fails or gives a smaller figure, the count of bytes read stays; it is
        // already over the limit, so the caller refuses the file either way.
        if (!ec && on_disk > file.size) file.size = on_disk;
    }
    return file;
}

std::string address_text(const asio::ip::address& address) {
    // The standard form, without a zone.
    if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    return address.to_string();
}

std::string offer_url(const asio::ip::address& local, std::uint16_t port, const std::string& token) {
    if (local.is_v6()) return fmt::format("http://[{}]:{}/{}", address_text(local), port, token);
    return fmt::format("http://{}:{}/{}", address_text(local), port, token);
}

}  // namespace

core::Outcome<std::string> random_token() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = crypto::random_bytes(bytes); !ok) return core::fail(ok.error());
    return core::hex(bytes);
}

core::Outcome<asio::ip::address> route_local_address(const std::string& device_ip) {
    // A literal only: no name, no brackets, no port and no zone.
    std::error_code ec;
    const auto device = asio::ip::make_address(device_ip, ec);
    // make_address by itself accepts a zone, as in fe80::1%1, hence the separate search for the
    // percent sign.
    if (ec || device_ip.find('%') != std::string::npos)
        return core::fail(fmt::format("'{}' is not an IP address", device_ip));

    asio::io_context io;
    udp::socket probe(io);
    // The wildcard address must be of the device's own family, or the connect below could not
    // reach it; port 0 lets the system choose one.
    const udp::endpoint any(device.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::address(asio::ip::address_v6::any()),
                            0);
    probe.open(any.protocol(), ec);
    if (!ec) probe.bind(any, ec);
    if (ec) return core::fail(fmt::format("could not open a probe socket: {}", net::os_error_text(ec)));
    // Connecting a UDP socket makes the kernel choose the source address for this destination.
    // Before it, local_endpoint would give only the wildcard address bound above.
    probe.connect(udp::endpoint(device, 9), ec);
    if (ec) return core::fail(fmt::format("no route to {}: {}", device_ip, net::os_error_text(ec)));
    const auto local = probe.local_endpoint(ec);
    if (ec) return core::fail(fmt::format("could not resolve the local address: {}", net::os_error_text(ec)));
    return local.address();
}

core::Outcome<FileDigest> read_and_hash_file(const std::filesystem::path& path) {
    crypto::Sha256Stream hash;
    // Carries a hashing error out of the callback, whose false return merely ends the read. It
    // starts as a success, so a file that yields no pieces still gets a digest.
    core::Outcome<void> hashed;
    auto size = core::read_file_pieces(path, [&](std::string_view piece) {
        hashed = hash.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        return hashed.has_value();
    });
    if (!size) return core::fail(read_error(path, size.error()));
    if (!hashed) return core::fail(hashed.error());
    auto digest = hash.finish();
    if (!digest) return core::fail(digest.error());
    return FileDigest{core::hex(*digest), *size};
}

asio::awaitable<core::Outcome<core::Value>> pick_media_file(std::shared_ptr<core::FileDialogs> dialogs,
                                                            runtime::Runtime* runtime) {
    core::FileDialogRequest request;
    request.kind = core::DialogKind::open;
    request.title = "Choose Media File";
    request.filters.push_back(core::FileFilter{.name = "MP3 audio", .extensions = {"mp3"}});
    const auto chosen = co_await core::choose_file(std::move(dialogs), std::move(request));
    // A cancelled dialog is an ordinary answer, null, and not an error.
    if (!chosen) co_return core::Value(nullptr);
    const auto name = core::file_name_lossy(*chosen);
    if (!name) co_return core::fail("that file has no name");
    // A named function object: g++ 12 frees a capturing temporary of a
    // co_await expression twice.
    auto read = [path = *chosen] { return read_and_hash_file(path); };
    auto digest = co_await runtime->run_blocking(std::move(read));
    if (!digest) co_return core::fail(digest.error());

    core::Value picked = core::Value::object();
    picked["path"] = core::display_path(*chosen);
    picked["name"] = *name;
    picked["size"] = digest->size;
    picked["sha256"] = digest->sha256;
    co_return picked;
}

asio::awaitable<core::Outcome<core::Value>> media_upload_start(std::string path, std::string device_ip,
                                                               std::shared_ptr<MediaServerState> state,
                                                               runtime::Runtime* runtime) {
    // First, so that a start that fails below leaves no server running.
    state->stop();

    // The path is copied, not moved, because the log line at the end still needs it.
    auto read = [path] { return read_upload_file(path); };
    auto file = co_await runtime->run_blocking(std::move(read));
    if (!file) co_return core::fail(file.error());
    if (file->size == 0) co_return core::fail("that file is empty");
    // The message divides by 1048576, so a file of 3145728 bytes is reported as 3.0 MB.
    if (file->size > kMaxUploadSize)
        co_return core::fail(fmt::format("that file is {:.1f} MB — the device accepts at most 2 MB",
                                         static_cast<double>(file->size) / 1048576.0));
    // Digest, offered size and serving task all use this one immutable buffer, so a change to the
    // file on disk after the read cannot make them disagree. The task shares ownership and may
    // outlive this coroutine. From here on the size comes from this buffer, since file->bytes has
    // been moved from.
    auto bytes = std::make_shared<const std::string>(std::move(file->bytes));
    auto digest = crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!digest) co_return core::fail(digest.error());
    const std::string sha256 = core::hex(*digest);

    auto local = route_local_address(device_ip);
    if (!local) co_return core::fail(local.error());

    tcp::acceptor listener(co_await asio::this_coro::executor);
    // Port 0 asks the system for a free port. Binding to the routed address instead of the
    // wildcard keeps the server off the computer's other addresses.
    const tcp::endpoint at(*local, 0);
    std::error_code ec;
    listener.open(at.protocol(), ec);
    if (!ec) listener.bind(at, ec);
    // Listening starts before the URL is answered, so a device that connects at once waits in the
    // backlog until the task accepts it.
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return core::fail(
            fmt::format("could not open a port on {}: {}", address_text(*local), net::os_error_text(ec)));
    // The port the system picked is known only after the bind, and the URL needs it.
    const auto bound = listener.local_endpoint(ec);
    if (ec) co_return core::fail(fmt::format("could not read the listening port: {}", net::os_error_text(ec)));

    auto token = random_token();
    if (!token) co_return core::fail(fmt::format("could not make a token: {}", token.error()));
    const std::string url = offer_url(*local, bound.port(), *token);

    ServerHandles handles{std::make_shared<SharedStatus>(), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<ServedConnection>()};
    // On a strand of its own: its waits and the I/O they limit never run at
    // the same time.
    runtime->spawn(net::on_strand(serve_media_once(std::move(listener), *token, bytes, handles)));
    // The task was given a copy of the handles above, so they may be moved only now. Registering
    // also stops a server that another start registered while this one was waiting for its file.
    state->register_server(std::move(handles));
    core::log_out("media-upload", "serving {} on {}", path, url);

    core::Value offer = core::Value::object();
    offer["url"] = url;
    offer["sha256"] = sha256;
    offer["size"] = bytes->size();
    co_return offer;
}

core::Outcome<core::Value> media_upload_status(std::shared_ptr<MediaServerState> state) {
    return to_json(state->status());
}

core::Outcome<core::Value> media_upload_stop(std::shared_ptr<MediaServerState> state) {
    state->stop();
    return core::Value(nullptr);
}

}  // namespace qorvi::media_upload
