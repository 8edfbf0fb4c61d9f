// lan_provision: one compact JSON line to a controller's provisioning port
// over plain TCP and the first line of its answer, parsed as JSON. Neither
// sealed nor tied to a LAN key, and no lane is taken.

#include "lan_client/commands.hpp"
#include "platform/net/net.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

namespace qorvi::lan_client {

namespace {

constexpr std::uint16_t kDefaultProvisionPort = 5887;
constexpr std::chrono::milliseconds kProvisionLimit{10'000};
/// A reply line longer than this is refused rather than grown without bound.
constexpr std::size_t kReplyLineLimit = 64 * 1024;

/// Connects, writes the request, reads up to the first line feed (or the end
/// of the stream); the connection is dropped when it returns.
asio::awaitable<core::Outcome<std::string>> provision_exchange(std::string ip, std::uint16_t port,
                                                               std::string request) {
    net::tcp::socket stream(co_await asio::this_coro::executor);
    if (auto ok = co_await net::connect(stream, ip, port); !ok) co_return core::fail(ok.error());
    if (auto ok = co_await net::write_all(
            stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
        !ok) {
        co_return core::fail(ok.error());
    }
    std::string line;
    char buffer[1024];
    for (;;) {
        auto [ec, n] =
            co_await stream.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        const std::string_view got(buffer, n);
        const auto lf = got.find('\n');
        line.append(got.substr(0, lf));
        if (line.size() > kReplyLineLimit) co_return core::fail("reply line too long");
        if (lf != std::string_view::npos || ec == asio::error::eof) co_return line;
        if (ec) co_return core::fail(net::io_error_text(ec));
    }
}

asio::awaitable<core::Outcome<core::Value>> provision(std::string ip, std::optional<std::uint16_t> port_arg,
                                                      core::Value fields) {
    const std::uint16_t port = port_arg.value_or(kDefaultProvisionPort);
    // A free JSON value on the wire: compact, object members in ascending
    // byte order of their names, whatever order the caller gave them in.
    std::string request = core::compact_sorted(fields);
    request += '\n';
    auto reply = co_await net::within(kProvisionLimit, provision_exchange(ip, port, std::move(request)));
    if (!reply) co_return core::fail(fmt::format("provisioning :{} timed out", port));
    if (!*reply) co_return core::fail(fmt::format("provisioning :{} error: {}", port, reply->error()));
    auto parsed = core::parse_json_reporting(**reply);
    if (!parsed) co_return core::fail(fmt::format("bad provisioning response JSON: {}", parsed.error()));
    co_return std::move(*parsed);
}

}  // namespace

asio::awaitable<core::Outcome<core::Value>> lan_provision(std::string ip, std::optional<std::uint16_t> port,
                                                          core::Value fields) {
    co_return co_await net::on_strand(provision(std::move(ip), port, std::move(fields)));
}

}  // namespace qorvi::lan_client
