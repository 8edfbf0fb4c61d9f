#include "lan_client/discovery.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "lan_client/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>

namespace qorvi::lan_client {

namespace {

using core::Clock;

constexpr std::uint64_t kDefaultTimeoutMs = 3000;
constexpr std::uint16_t kDefaultTcpPort = 5886;
constexpr std::string_view kSerialPrefix = "qorvi-";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

}  // namespace

core::Value LanDevice::to_json() const {
    core::Value v = core::Value::object();
    v["name"] = name;
    v["serial"] = core::or_null(serial);
    v["ip"] = ip;
    v["addresses"] = addresses;
    v["tcpPort"] = tcp_port;
    v["udpPort"] = udp_port;
    v["hostname"] = hostname;
    return v;
}

std::uint16_t tcp_port_from_txt(const std::optional<std::string>& value) {
    if (!value) return kDefaultTcpPort;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefaultTcpPort;
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return kDefaultTcpPort;
    return port;
}

std::optional<LanDevice> lan_device_from(const mdns::ResolvedService& service) {
    auto ordered = service.addresses;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.is_v4() && !b.is_v4(); });
    if (ordered.empty()) return std::nullopt;
    LanDevice d;
    d.name = service.fullname.substr(0, service.fullname.find('.'));
    if (d.name.starts_with(kSerialPrefix)) d.serial = d.name.substr(kSerialPrefix.size());
    for (const auto& a : ordered) d.addresses.push_back(a.to_string());
    d.ip = d.addresses.front();
    d.tcp_port = tcp_port_from_txt(service.property("tcp"));
    d.hostname = service.hostname;
    return d;
}

core::Outcome<std::vector<LanDevice>> discover_lan_devices(const UdpPlace& target, std::uint64_t timeout_ms,
                                                           std::optional<std::string> expect_serial) {
    std::error_code bad_address;
    const auto address = asio::ip::make_address(target.address, bad_address);
    if (bad_address) return core::fail(fmt::format("mDNS daemon: bad query address {}", target.address));
    auto browser = mdns::Browser::create(mdns::BrowserOptions{{address, target.port}});
    if (!browser) return core::fail(fmt::format("mDNS daemon: {}", browser.error()));
    if (auto ok = (*browser)->browse(std::string(kControllerServiceType)); !ok) {
        return core::fail(fmt::format("mDNS browse: {}", ok.error()));
    }

    const auto start = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout_ms > static_cast<std::uint64_t>(room.count())) {
        return core::fail(
            fmt::format("discovery task panicked: overflow when adding {} ms to the current instant", timeout_ms));
    }
    const auto deadline = start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
    core::log_out("mdns", "browse {} for up to {} ms, want={}", kControllerServiceType, timeout_ms,
                  expect_serial.value_or("<any>"));

    std::map<std::string, LanDevice> found;
    bool early = false;
    while (Clock::now() < deadline) {
        auto event = (*browser)->next_event(deadline);
        if (!event) break;
        if (event->kind != mdns::BrowseEvent::Kind::resolved) continue;
        auto device = lan_device_from(event->service);
        if (!device) {
            core::log_out("mdns", "  {} resolved with NO address — skipped", event->service.fullname);
            continue;
        }
        core::log_out("mdns", "  + {} serial={} ip={} tcp={} host={} addrs=[{}] ({} ms)", device->name,
                      device->serial.value_or("-"), device->ip, device->tcp_port, device->hostname,
                      joined(device->addresses, " "), ms_since(start));
        const std::string label = device->name;
        found.insert_or_assign(label, std::move(*device));
        if (expect_serial && std::any_of(found.begin(), found.end(), [&](const auto& entry) {
                return entry.second.serial && equal_ignoring_ascii_case(*entry.second.serial, *expect_serial);
            })) {
            early = true;
            break;
        }
    }
    (*browser)->shutdown();

    std::vector<LanDevice> out;
    std::vector<std::string> summary;
    for (auto& [label, device] : found) {
        summary.push_back(fmt::format("{}@{}", device.serial.value_or(device.name), device.ip));
        out.push_back(std::move(device));
    }
    core::log_out("mdns", "done in {} ms{} — {} device(s): {}", ms_since(start),
                  early ? " (stopped early on match — list is partial)" : "", out.size(),
                  summary.empty() ? std::string("none") : joined(summary, ", "));
    return out;
}

asio::awaitable<core::Outcome<core::Value>> lan_discover(std::optional<std::uint64_t> timeout_ms,
                                                         std::optional<std::string> expect_serial,
                                                         runtime::Runtime* runtime, Places places) {
    auto job = [target = std::move(places.mdns_target), timeout = timeout_ms.value_or(kDefaultTimeoutMs),
                expect_serial]() -> core::Outcome<core::Value> {
        try {
            auto devices = discover_lan_devices(target, timeout, expect_serial);
            if (!devices) return core::fail(devices.error());
            core::Value list = core::Value::array();
            for (const auto& d : *devices) list.push_back(d.to_json());
            return list;
        } catch (const std::exception& e) {
            return core::fail(fmt::format("discovery task panicked: {}", e.what()));
        }
    };
    co_return co_await runtime->run_blocking(std::move(job));
}

}  // namespace qorvi::lan_client
