#pragma once
// The DNS message format (RFC 1035) as multicast DNS uses it (RFC 6762):
// queries out, and the records of responses in, with name compression,
// the unicast-response bit of questions and the cache-flush bit of records.
// Only the record types DNS-SD browsing needs are decoded: PTR, SRV, TXT,
// A and AAAA; the others are kept with their type only.

#include "core/outcome.hpp"
#include "core/text.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::mdns {

namespace rr {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t IN = 1;
}  // namespace rr

struct Question {
    std::string name;  // dotted, with the final dot: "_svc._udp.local."
    std::uint16_t type = 0;
    bool unicast_response = false;  // the QU bit
};

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = rr::IN;
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    std::string target;  // PTR: the instance; SRV: the host
    std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
    std::vector<std::string> txt;  // TXT: its character strings
    std::optional<asio::ip::address> address;  // A, AAAA
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    bool response() const { return (flags & 0x8000) != 0; }
    std::vector<Question> questions;
    std::vector<Record> records;  // answers, authority and additional, in order
};

/// A query with the given questions (message id 0, as multicast DNS uses).
core::Bytes encode_query(std::span<const Question> questions);

/// Decodes a whole message; a malformed one is refused with the reason.
core::Outcome<Message> decode_message(std::span<const std::uint8_t> bytes);

/// DNS names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);
/// The name in lower case, for use as a key.
std::string name_key(std::string_view name);

}  // namespace qorvi::mdns
