#pragma once
// The controller's side of a media upload: it is handed a URL and a SHA-256,
// fetches the URL over plain HTTP/1.1 and checks what arrives; and the raw
// connections of peers that misbehave (silence, an early close, an endless
// head, a reader that stops mid-body). Written from the device's side: its
// URL and response parsing are its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::sim::media {

/// The parts of an "http://host:port/path" URL (IPv6 hosts in brackets).
struct HttpUrl {
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string path;  // from the "/" on
};
std::optional<HttpUrl> parse_http_url(std::string_view url);

/// What the device's download saw.
struct Download {
    /// Empty when the file arrived whole and matched; else what was wrong.
    std::string problem;
    int status = 0;
    std::string head;  // status line and headers, up to the blank line
    std::string body;
};
/// GETs `url` as the device's download command does and checks the 200
/// status, the audio/mpeg type, the Content-Length, the body's length and
/// its SHA-256 against the offer.
Download fetch_offer(std::string_view url, std::string_view sha256, std::uint64_t size);
/// The same download when only the URL and the SHA-256 are known, as the
/// controller's download_file command has them: the length is the one the
/// response's Content-Length announces.
Download fetch_url(std::string_view url, std::string_view sha256);

/// How a raw connection was opened.
struct ConnectOptions {
    /// A small receive buffer and segment size, so that a reader that stops
    /// reading fills the sender's buffers quickly.
    bool small_window = false;
};

/// One blocking TCP connection to the server, for the raw misbehaviours.
/// Every read gives up after a generous real-time bound, so a test never
/// hangs on a server that does not answer.
class RawConnection {
public:
    /// Connects to host:port; `ok()` tells whether the connection stands.
    RawConnection(const std::string& host, std::uint16_t port, ConnectOptions options = {});
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool ok() const { return fd_ >= 0; }
    /// The connect's errno when it failed (ECONNREFUSED when nothing listens).
    int connect_error() const { return connect_error_; }
    bool send(std::string_view bytes);
    /// Ends the sending side (the peer reads end of stream).
    void shut_write();
    /// Reads until the peer closes; what came. `reset` is set when the
    /// connection ended with a reset instead of an orderly close.
    std::string read_to_end(bool* reset = nullptr);
    /// Reads at most `n` bytes (fewer when the peer closes first).
    std::string read_up_to(std::size_t n);
    /// How many bytes have arrived and wait to be read: what the
    /// connection's side of the stack has taken while nobody reads.
    std::size_t unread() const;
    /// Whether the peer has ended its side (closed or reset the
    /// connection), whatever it sent before is still to be read; never blocks.
    bool peer_closed() const;
    void close();

private:
    int fd_ = -1;
    int connect_error_ = 0;
};

/// Whether a new TCP connection to host:port is refused.
bool refuses_connections(const std::string& host, std::uint16_t port);

}  // namespace qorvi::sim::media
