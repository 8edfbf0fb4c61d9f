#pragma once
// The description of the device's BLE protocol that the interface shows: the
// management service and its characteristics, the v1 command catalogue with
// payload shapes, the status names, the chunked replies and short texts on
// the frame format, pairing and sessions.
//
// It is a catalogue for display and is answered as written, also where it
// differs from what the back end does: it names …0b06 PinMgmt and describes
// an AdoptControl passkey flow (the back end resets through DeviceMgmt and
// adopts through ChannelOpen/Enroll/Prove), its begin shape lacks the 0x80
// record every begin request carries, its statuses stop at code 14, it lists
// SET_IOT_CREDS_* commands that have no opcode, and GET_WARNINGS is marked
// chunked without being in chunkedResponses.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <string>
#include <vector>

namespace qorvi::v1_transport {

struct ProtocolCharacteristic {
    std::string name;
    std::string uuid;
    std::string role;
};

struct ProtocolCommand {
    std::string name;
    std::string category;
    std::string payload_shape;
    bool chunked_response = false;
};

struct BleProtocolInfo {
    std::string service_uuid;
    std::vector<ProtocolCharacteristic> characteristics;
    std::vector<ProtocolCommand> commands;
    std::vector<std::string> statuses;
    std::vector<std::string> chunked_responses;
    std::vector<std::string> completion_markers;
    std::string command_format;
    std::vector<std::string> pairing_flow;
    std::vector<std::string> session_notes;
};

/// The catalogue, built fresh on every call (the command answers one built once).
BleProtocolInfo ble_protocol_info();

/// The interface's form: members in declaration order, keys in lower camel case.
core::Value to_value(const BleProtocolInfo& info);

/// Command get_ble_protocol_info (runs in place); it cannot fail.
core::Outcome<core::Value> get_ble_protocol_info();

}  // namespace qorvi::v1_transport
