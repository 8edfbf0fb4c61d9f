/*
 * Turns the JSON argument that lists peers into typed records, or into an error text. The outer
 * function requires an array and hands its elements in order to a helper, which accepts either
 * form of a peer and whose bare error it ties to the argument's slot. The first bad element ends
 * the reading, so a caller gets the whole list or none of it.
 */
#include "lan_client/status_peer_arg.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace qorvi::lan_client {

namespace {

using core::fail;
using core::Outcome;
using core::Value;
using core::arg::invalid_type;
using core::arg::missing;
using core::arg::read_string;
using core::arg::rejection;

// One peer, from {"deviceId","ip","keyB64"} (other members ignored) or from
// an array of exactly those three strings.
Outcome<StatusPeerArg> read_peer(const Value& v) {
    static constexpr std::string_view kStruct = "struct StatusPeerArg";
    static constexpr std::string_view kFields[] = {"deviceId", "ip", "keyB64"};
    StatusPeerArg peer;
    // Index f ties a name in kFields to its destination here and to its position in the array
    // form, so the orders must match.
    std::string* targets[] = {&peer.device_id, &peer.ip, &peer.key_b64};
    if (v.is_object()) {
        // Members are read in the order the object holds them, so a type
        // error shows before a missing field; then the fields in order.
        bool seen[3] = {false, false, false};
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t f = 0; f < 3; ++f) {
                if (it.key() != kFields[f]) continue;
                auto s = read_string(it.value());
                if (!s) return core::fail(s.error());
                *targets[f] = std::move(*s);
                seen[f] = true;
            }
        }
        for (std::size_t f = 0; f < 3; ++f) {
            if (!seen[f]) return fail(fmt::format("missing field `{}`", kFields[f]));
        }
        return peer;
    }
    if (v.is_array()) {
        for (std::size_t f = 0; f < 3; ++f) {
            // Checked per element, so an earlier wrong type is reported before a short array: two
            // good strings fail at f = 2 with "invalid length 2".
            if (f >= v.size()) return fail(fmt::format("invalid length {}, expected {} with 3 elements", f, kStruct));
            auto s = read_string(v[f]);
            if (!s) return core::fail(s.error());
            *targets[f] = std::move(*s);
        }
        if (v.size() > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return peer;
    }
    return fail(invalid_type(v, kStruct));
}

}  // namespace

core::Outcome<std::vector<StatusPeerArg>> read_status_peers(const core::ArgSlot& slot) {
    if (!slot.member) return missing(slot);
    if (!slot.member->is_array()) return fail(rejection(slot, invalid_type(*slot.member, "a sequence")));
    std::vector<StatusPeerArg> peers;
    for (const auto& element : *slot.member) {
        auto peer = read_peer(element);
        if (!peer) return fail(rejection(slot, peer.error()));
        peers.push_back(std::move(*peer));
    }
    return peers;
}

}  // namespace qorvi::lan_client
