/*
 * Acts as the device's HTTP client, over plain blocking sockets. A fetch parses the URL, connects,
 * sends one GET, reads until the server closes and then checks status, type, length and hash in
 * turn, stopping at the first problem. The raw connection can also be used alone, to send odd
 * requests, read slowly or look at the socket's state.
 */
#include "sim/media/device_client.hpp"

#include "core/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qorvi::sim::media {

namespace {

/// A bound on every blocking read, far beyond any wait a test expects.
constexpr int kReadBoundSeconds = 30;

// Changes ASCII letters only, independent of the locale, which is enough for header names.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The value of header `name` in a response head, if it is there.
std::optional<std::string> header(std::string_view head, std::string_view name) {
    // The colon is part of the match, so a longer name with the same start does not fit. For
    // "Content-Length: 42" the 15 characters of "content-length:" are compared and "42" is
    // returned.
    const std::string wanted = lower(name) + ":";
    // Starting at the first line break skips the status line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string_view value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(0, slash);
    HttpUrl out;
    out.path = std::string(url.substr(slash));
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        // Asking for one character at close + 1 is valid even when the bracket ends the text; it
        // then yields an empty view and the URL is refused.
        if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        port_text = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(0, colon));
        port_text = authority.substr(colon + 1);
    }
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
    // The number must use up the whole text, so "80x" is refused, as are an empty port, one too
    // large for the field and 0.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || out.port == 0) return std::nullopt;
    return out;
}

// Does not throw when connecting fails: the errno value goes to connect_error_, and fd_ is set
// only once the connection stands. Host names are not looked up; anything but a literal IPv4 or
// IPv6 address gives EINVAL.
RawConnection::RawConnection(const std::string& host, std::uint16_t port, ConnectOptions options) {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        connect_error_ = EINVAL;
        return;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        connect_error_ = errno;
        return;
    }
    // On Linux the send timeout also bounds connect, so a silent host cannot hang a test.
    timeval bound{kReadBoundSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Both options must be set before connect, since the window scale and segment size are agreed
    // in the handshake. The small buffer makes a sender stall soon when nothing is read.
    if (options.small_window) {
        const int buffer = 2048, segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        connect_error_ = errno;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::shut_write() { ::shutdown(fd_, SHUT_WR); }

// Returns what arrived whether the stream ended in order, failed or ran into the read timeout.
// Only the reset flag tells a connection reset from the other endings.
std::string RawConnection::read_to_end(bool* reset) {
    std::string out;
    char buf[65536];
    if (reset) *reset = false;
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && reset && errno == ECONNRESET) *reset = true;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string RawConnection::read_up_to(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // Capping the request at what is still wanted leaves later bytes in the kernel's queue,
        // where unread can count them.
        const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::size_t RawConnection::unread() const {
    int queued = 0;
    if (::ioctl(fd_, SIOCINQ, &queued) != 0) return 0;
    return static_cast<std::size_t>(queued);
}

bool RawConnection::peer_closed() const {
    // A zero timeout makes this a look without waiting. POLLRDHUP shows the peer's end even while
    // unread data is queued, and nothing is consumed.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool refuses_connections(const std::string& host, std::uint16_t port) {
    RawConnection probe(host, port);
    // A timeout, an unreachable host or a malformed address is not a refusal and gives false.
    return !probe.ok() && probe.connect_error() == ECONNREFUSED;
}

namespace {

Download fetch(std::string_view url, std::string_view sha256, std::optional<std::uint64_t> offered) {
    Download out;
    const auto parts = parse_http_url(url);
    if (!parts) {
        out.problem = "the URL is not an http://host:port/path URL";
        return out;
    }
    RawConnection connection(parts->host, parts->port);
    if (!connection.ok()) {
        out.problem = std::string("could not connect: ") + std::strerror(connection.connect_error());
        return out;
    }
    // Parsing removed the brackets of an IPv6 host, and the Host header needs them back.
    const std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    connection.send("GET " + parts->path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(parts->port) +
                    "\r\nUser-Agent: qorvi-controller\r\nAccept: */*\r\n\r\n");
    // The request does not ask the server to close, so a server that keeps the connection open
    // holds this read until the timeout.
    const std::string response = connection.read_to_end();
    const std::size_t blank = response.find("\r\n\r\n");
    if (blank == std::string::npos) {
        out.problem = "no complete response head";
        return out;
    }
    // The head keeps the line break of its last header; the body starts after all four characters
    // of the blank line.
    out.head = response.substr(0, blank + 2);
    out.body = response.substr(blank + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
    // three digits.
    if (out.head.starts_with("HTTP/1.1 ") && out.head.size() >= 12) out.status = std::atoi(out.head.c_str() + 9);
    if (out.status != 200) {
        out.problem = "status " + std::to_string(out.status);
        return out;
    }
    // The match is exact: a missing header or one with parameters after the type is refused.
    if (header(out.head, "Content-Type") != "audio/mpeg") {
        out.problem = "not audio/mpeg";
        return out;
    }
    const std::string length = header(out.head, "Content-Length").value_or("");
    // Compared as text and before the check below, so with an offered size a missing header is
    // reported as a wrong size.
    if (offered && length != std::to_string(*offered)) {
        out.problem = "Content-Length is not the offered size";
        return out;
    }
    // std::stoull throws on text without digits and would read "12abc" as 12, so anything but
    // digits is turned away first.
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
        out.problem = "no Content-Length";
        return out;
    }
    const std::uint64_t size = std::stoull(length);
    if (out.body.size() != size) {
        out.problem = "the body has " + std::to_string(out.body.size()) + " bytes";
        return out;
    }
    auto digest = crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(out.body.data()), out.body.size()));
    // The hashes are compared as text, so the expected one must use the letter case core::hex
    // writes. The body stays in the result even on a mismatch; callers have to look at problem
    // first.
    if (!digest || core::hex(*digest) != sha256) out.problem = "the SHA-256 does not match the offer";
    return out;
}

}  // namespace

Download fetch_offer(std::string_view url, std::string_view sha256, std::uint64_t size) {
    return fetch(url, sha256, size);
}

// With no offered size, the body is held only against the server's own Content-Length and the
// hash.
Download fetch_url(std::string_view url, std::string_view sha256) { return fetch(url, sha256, std::nullopt); }

}  // namespace qorvi::sim::media
