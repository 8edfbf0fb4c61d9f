#pragma once
// LAN discovery: controllers found by DNS-SD over multicast DNS under the
// service type "_qorvi-ctl._udp.local.", one LanDevice per instance label.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"
#include "lan_client/settings.hpp"
#include "platform/mdns/browser.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::lan_client {

inline constexpr std::string_view kControllerServiceType = "_qorvi-ctl._udp.local.";

struct LanDevice {
    std::string name{};  // the instance label
    std::optional<std::string> serial{};  // the label after "qorvi-", when it begins so
    std::string ip{};  // the first address, IPv4 before IPv6
    std::vector<std::string> addresses{};
    std::uint16_t tcp_port = 5886;
    std::uint16_t udp_port = 5885;
    std::string hostname{};

    core::Value to_json() const;  // {name, serial, ip, addresses, tcpPort, udpPort, hostname}
};
inline constexpr core::MemberShape kLanDeviceMembers[] = {
    {"name", "text"},   {"serial", "text", true}, {"ip", "text"},       {"addresses", "text", false, core::Form::list},
    {"tcpPort", "u16"}, {"udpPort", "u16"},       {"hostname", "text"},
};
inline constexpr core::RecordShape kLanDeviceShape{"LanDevice", kLanDeviceMembers};

/// The lane port a TXT "tcp" value names: a decimal u16 with one optional
/// leading "+"; anything else (absent too) gives 5886.
std::uint16_t tcp_port_from_txt(const std::optional<std::string>& value);

/// The record of one resolved service; nothing when it has no address.
std::optional<LanDevice> lan_device_from(const mdns::ResolvedService& service);

/// The blocking browse, asking at `target`: up to `timeout_ms`, or until a
/// device whose serial equals `expect_serial` (ignoring ASCII case) has been
/// seen.
core::Outcome<std::vector<LanDevice>> discover_lan_devices(const UdpPlace& target, std::uint64_t timeout_ms,
                                                           std::optional<std::string> expect_serial);

/// The command: the browse as a job on the runtime's blocking pool.
asio::awaitable<core::Outcome<core::Value>> lan_discover(std::optional<std::uint64_t> timeout_ms,
                                                         std::optional<std::string> expect_serial,
                                                         runtime::Runtime* runtime, Places places);

}  // namespace qorvi::lan_client
