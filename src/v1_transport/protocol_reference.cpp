/*
 * Builds a readable description of the controller's Bluetooth protocol and answers it as JSON.
 * Constant tables of string views hold the texts; one function copies them into the owned strings
 * of a BleProtocolInfo, a second turns that into a JSON value with the field names callers see,
 * and the last keeps the finished value for later calls. Status names are the exception: they come
 * from the result code functions. The tables are text for display, and no code here sends, parses
 * or checks a frame by them.
 */
#include "v1_transport/protocol_reference.hpp"

#include "v1_transport/result_code.hpp"

#include <array>
#include <string_view>

namespace qorvi::v1_transport {

namespace {

// Payload shapes of the catalogue.
constexpr std::string_view kShapeA = "[ver=0x01][op]";
// The JSON body rides in one TLV after the opcode. Commands without arguments use the bare form
// above.
constexpr std::string_view kShapeJ = "[ver=0x01][op][TLV 0x80 json_payload]";
// Opens a staged upload. In the table such a family takes this shape for BEGIN, the next one for
// CHUNK and the bare form for END and CANCEL, as with SAVE_FILE_BEGIN, SAVE_FILE_CHUNK,
// SAVE_FILE_END and SAVE_FILE_CANCEL.
constexpr std::string_view kShapeB = "[ver=0x01][op][TLV 0x40 total_len, optional TLV 0x43 sha256]";
constexpr std::string_view kShapeC = "[ver=0x01][op][TLV 0x41 seq][TLV 0x42 data]";
constexpr std::string_view kShapeD = "[ver=0x01][op][TLV 0x90–0x94 dmx_binary]";  // en dash

// Category titles are repeated in each command's entry of the reply, which has no separate list of
// categories. Sharing one constant keeps the spelling equal, so a reader can group commands by
// comparing the text.
constexpr std::string_view kSystem = "System and admin";
constexpr std::string_view kPin = "PIN and bond";
constexpr std::string_view kShow = "Show and trigger";
constexpr std::string_view kFiles = "File I/O";
constexpr std::string_view kWifi = "Wi-Fi";
constexpr std::string_view kAudio = "Audio";
constexpr std::string_view kDmx = "DMX";
constexpr std::string_view kOutput = "Output";
constexpr std::string_view kLora = "LoRa mesh";
constexpr std::string_view kPrograms = "Programs";
constexpr std::string_view kOta = "OTA";
constexpr std::string_view kIot = "IoT credentials";
constexpr std::string_view kMotor = "Motor";
constexpr std::string_view kMisc = "Misc";

// One row of the command table. The views point at string literals, which live as long as the
// program, so rows own nothing.
struct CatalogueEntry {
    std::string_view name;
    std::string_view category;
    std::string_view shape;
    // The default lets a row with three values stand for a command that is not marked as answering
    // in chunks.
    bool chunked = false;
};

// Gives the bare `true` at the end of a table row a readable name.
constexpr bool kChunked = true;

// The size is written out and must follow the rows. One row too many does not compile, but a size
// left too large compiles and fills up with empty entries, which would reach the reply as commands
// without a name. The row order is the order in the reply.
constexpr std::array<CatalogueEntry, 90> kCommands = {{
    {"GET_SYSTEM", kSystem, kShapeA, kChunked},
    {"GET_CONTROLLER", kSystem, kShapeA, kChunked},
    {"GET_DIAGNOSTICS", kSystem, kShapeA, kChunked},
    {"GET_WARNINGS", kSystem, kShapeA, kChunked},
    {"GET_TIME", kSystem, kShapeA},
    {"SET_TIME", kSystem, kShapeJ},
    {"SET_NAME", kSystem, kShapeJ},
    {"REBOOT", kSystem, kShapeA},
    {"CLOUD_STATUS", kSystem, kShapeA},
    {"GET_IOT_STATUS", kSystem, kShapeA},

    {"CHANGE_PIN", kPin, kShapeJ},
    {"CLEAR_CREDENTIALS", kPin, kShapeA},

    {"GET_MD5S", kShow, kShapeA},
    {"GET_SHOW", kShow, kShapeA, kChunked},
    {"GET_TRIGGER", kShow, kShapeJ, kChunked},
    {"SET_TRIGGER", kShow, kShapeJ},
    {"RUN_TRIGGER", kShow, kShapeJ},
    {"SET_SHOW_BEGIN", kShow, kShapeB},
    {"SET_SHOW_CHUNK", kShow, kShapeC},
    {"SET_SHOW_END", kShow, kShapeA},
    {"SET_SHOW_CANCEL", kShow, kShapeA},

    {"LIST_FILES", kFiles, kShapeJ, kChunked},
    {"READ_FILE", kFiles, kShapeJ, kChunked},
    {"DELETE_FILE", kFiles, kShapeJ},
    {"DELETE_MEDIA", kFiles, kShapeJ},
    {"WRITE_FILE", kFiles, kShapeJ},
    {"SELECT_FILE", kFiles, kShapeJ},
    {"SAVE_FILE_BEGIN", kFiles, kShapeB},
    {"SAVE_FILE_CHUNK", kFiles, kShapeC},
    {"SAVE_FILE_END", kFiles, kShapeA},
    {"SAVE_FILE_CANCEL", kFiles, kShapeA},

    {"GET_WIFI", kWifi, kShapeA},
    {"GET_WIFI_STATUS", kWifi, kShapeA},
    {"SET_WIFI", kWifi, kShapeJ},
    {"SCAN_WIFI", kWifi, kShapeA, kChunked},

    {"PLAY_AUDIO", kAudio, kShapeJ},
    {"STOP_AUDIO", kAudio, kShapeA},
    {"GET_AUDIO_STATE", kAudio, kShapeA},
    {"GET_VOLUME", kAudio, kShapeA},
    {"SET_VOLUME", kAudio, kShapeJ},
    {"SET_BASS", kAudio, kShapeJ},
    {"SET_TREBLE", kAudio, kShapeJ},
    {"AMP_MODE", kAudio, kShapeJ},

    {"DMX_COLOR", kDmx, kShapeD},
    {"DMX_DIM", kDmx, kShapeD},
    {"DMX_FADE", kDmx, kShapeD},
    {"DMX_STROBE", kDmx, kShapeD},
    {"DMX_FX_OFF", kDmx, kShapeA},

    {"OUTPUT_ON", kOutput, kShapeJ},
    {"OUTPUT_OFF", kOutput, kShapeJ},
    {"OUTPUT_PULSE", kOutput, kShapeJ},
    {"GET_OUTPUT_AMPERAGE", kOutput, kShapeA},
    {"GET_OUTPUT_SETTINGS", kOutput, kShapeA},
    {"ACK_FAULTS", kOutput, kShapeA},
    {"RESET_FAULT_COUNTS", kOutput, kShapeA},

    {"GET_LORA", kLora, kShapeA},
    {"GET_LORA_STATUS", kLora, kShapeA},
    {"LORA_GET_CONTROLLER", kLora, kShapeJ, kChunked},
    {"LORA_GET_SYSTEM", kLora, kShapeJ, kChunked},
    {"LORA_GET_IP", kLora, kShapeJ},
    {"SET_LORA", kLora, kShapeJ},
    {"LORA_PING", kLora, kShapeJ},

    {"PROG_LIST", kPrograms, kShapeA},
    {"PROG_DELETE", kPrograms, kShapeJ},
    {"PROG_TOGGLE", kPrograms, kShapeJ},
    {"PROG_STATUS", kPrograms, kShapeA},
    {"PROG_UPLOAD_BEGIN", kPrograms, kShapeB},
    {"PROG_UPLOAD_CHUNK", kPrograms, kShapeC},
    {"PROG_UPLOAD_END", kPrograms, kShapeA},
    {"PROG_UPLOAD_CANCEL", kPrograms, kShapeA},

    {"OTA_BEGIN", kOta, kShapeB},
    {"OTA_CHUNK", kOta, kShapeC},
    {"OTA_END", kOta, kShapeA},
    {"OTA_CANCEL", kOta, kShapeA},
    {"OTA_FROM_SD", kOta, kShapeJ},

    {"SET_HARDWARE_TOKEN", kIot, kShapeJ},
    {"SET_LAN_KEY", kIot, kShapeJ},
    {"SET_IOT_CREDS_BEGIN", kIot, kShapeB},
    {"SET_IOT_CREDS_CHUNK", kIot, kShapeC},
    {"SET_IOT_CREDS_END", kIot, kShapeA},
    {"SET_IOT_CREDS_CANCEL", kIot, kShapeA},

    {"MOTOR_SET_ENABLE", kMotor, kShapeJ},
    {"MOTOR_SET_SPEED", kMotor, kShapeJ},
    {"MOTOR_SET_DIRECTION", kMotor, kShapeJ},
    {"MOTOR_GET_STATUS", kMotor, kShapeA},
    {"MOTOR_SET_POT_MODE", kMotor, kShapeJ},
    {"MOTOR_SET_AMP_LIMIT", kMotor, kShapeJ},

    {"GET_STORAGE", kMisc, kShapeA},
    {"STOP_ALL", kMisc, kShapeA},
    {"TEST_ALERT", kMisc, kShapeJ},
}};

// Each row is name, UUID and role, in that order; the loop that copies them unpacks by position,
// and since all three are plain text the compiler would not notice a swap. The pairing steps below
// speak of "eight" characteristics, so a change in the number of rows touches that text too.
constexpr std::array<std::array<std::string_view, 3>, 8> kCharacteristics = {{
    {"DeviceInfo", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01", "read (open)"},
    {"AdoptControl", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b02", "write + notify (open)"},
    {"Session", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03", "write + notify (enc+auth)"},
    {"Command", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04", "write + notify (enc+auth)"},
    {"Event", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05", "notify (enc+auth)"},
    {"PinMgmt", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06", "write + notify (enc+auth+fresh-PIN-proof)"},
    {"Diagnostics", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07", "read + notify (enc+auth)"},
    {"ProveIdentity", "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b08", "write + notify (enc+auth)"},
}};

// A list of its own, not derived from the `chunked` flags in the command table: a change to one
// does not reach the other.
constexpr std::array<std::string_view, 10> kChunkedResponses = {
    "GET_SYSTEM", "GET_CONTROLLER", "GET_SHOW",  "GET_TRIGGER",     "GET_DIAGNOSTICS",
    "LIST_FILES", "READ_FILE",      "SCAN_WIFI", "LORA_GET_SYSTEM", "LORA_GET_CONTROLLER",
};

// The adjacent literals join into one string without a separator, so each piece that ends between
// words needs its trailing space.
constexpr std::string_view kCommandFormat =
    "Binary TLV frames on the Command characteristic (…0b04): `[ver=0x01][op][TLVs]`, ≤244 B per frame. "
    "Replies arrive as one or more frames on the same characteristic; multi-frame replies are reassembled in "
    "TLV 0x81 seq order until TLV 0x82 final=0x01 terminates the response. Every reply embeds a ResultCode in "
    "TLV 0x00; JSON payloads ride TLV 0x80. Staged uploads (SET_SHOW / SAVE_FILE / OTA / PROG_UPLOAD / "
    "SET_IOT_CREDS) use the §6.2 BEGIN → CHUNK → END/CANCEL envelope with TLV 0x40/0x41/0x42 framing.";

// The position in the array is the step's place in the sequence; the texts carry no numbers. A
// comma lost between two steps would still compile: the two would join into one, and the last of
// the eight places would be an empty text.
constexpr std::array<std::string_view, 8> kPairingFlow = {
    "Scan for the v1 Qorvi Management Service UUID (6e4f1a2c-…-0b00) — devices in Adoption Mode advertise it "
    "openly.",
    "Connect and discover the eight v1 characteristics from §1.",
    "Read DeviceInfo (…0b01) to confirm model / serial / firmware.",
    "Write AdoptControl::BeginAdopt (op 0x01) — the device enters LESC Passkey Entry pairing.",
    "Complete the BLE pairing prompt (six-digit PIN from the device).",
    "Write AdoptControl::CompleteAdopt (op 0x02) once the encrypted+authenticated link is up.",
    "Write Session::Start (op 0x01 on …0b03) — the device returns session_id and nonce.",
    "All subsequent app commands ride the Command characteristic (…0b04) under the v1 transport.",
};

// Advice for whoever writes a host. Nothing in this code carries out or enforces these rules, so a
// change here alters only what is shown.
constexpr std::array<std::string_view, 7> kSessionNotes = {
    "AdoptControl is the only characteristic accessible on an open link; everything else requires "
    "enc+auth+bonded.",
    "Bonds are persisted in NimBLE; the host must keep its own bond record so it can re-establish the encrypted "
    "link after the OS keychain is wiped.",
    "AdoptControl::Reset (op 0x04, body TLV 0x10=\"RESET\") wipes all device bonds and re-arms Adoption Mode; the "
    "host MUST also clear its bond record.",
    "Chunked-response reassembly is keyed by the reply opcode — keep a per-command buffer until TLV 0x82 "
    "final=0x01 arrives.",
    "Staged uploads (SET_SHOW / SAVE_FILE / OTA / PROG_UPLOAD / SET_IOT_CREDS) MUST be aborted with the matching "
    "*Cancel opcode if the host hits an error mid-upload — leaving them open ties up firmware resources.",
    "Disconnect drops in-flight commands and any staged upload state; cached last-response payloads persist in "
    "the desktop for UI continuity.",
    "The v0 BLE service (12345678-…-789abc) was removed from firmware in contracts v2.0.0 — desktop discovery "
    "MUST target the v1 service UUID only.",
};

/// The statuses list stops at TimeoutInProgress.
constexpr std::uint8_t kLastListedStatus = 14;

// The braces choose the vector's iterator-range constructor, which builds a std::string from each
// view. A plain element copy would not compile, because a string is not made from a string_view
// implicitly. N is deduced, so lists of different lengths share this one function.
template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

// Starting from an explicit array makes an empty list come out as an empty array.
core::Value text_array(const std::vector<std::string>& list) {
    core::Value out = core::Value::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

}  // namespace

// Collects the tables into one value with strings of its own, keeping the order of each table. It
// builds everything anew on each call; the caching happens in get_ble_protocol_info.
BleProtocolInfo ble_protocol_info() {
    BleProtocolInfo info;
    // The v1 family's UUID with last byte 00, the same value as gatt::kManagementService. It is a
    // separate literal, so the two have to be changed together.
    info.service_uuid = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
    for (const auto& [name, uuid, role] : kCharacteristics)
        info.characteristics.push_back({std::string(name), std::string(uuid), std::string(role)});
    for (const auto& c : kCommands)
        info.commands.push_back({std::string(c.name), std::string(c.category), std::string(c.shape), c.chunked});
    // The bound is included: bytes 0 to 14 give 15 names, and a name's index in the list is its
    // code. Each byte up to the bound must be a known result code, because the lookup is
    // dereferenced without a test; keep that in mind before raising kLastListedStatus.
    for (std::uint8_t b = 0; b <= kLastListedStatus; ++b)
        info.statuses.emplace_back(result_code_name(*result_code_from_byte(b)));
    info.chunked_responses = texts(kChunkedResponses);
    // The same marker is described in the command format text and in the session notes, so a new
    // wording belongs in all three.
    info.completion_markers = {"TLV 0x82 final=0x01"};
    info.command_format = kCommandFormat;
    info.pairing_flow = texts(kPairingFlow);
    info.session_notes = texts(kSessionNotes);
    return info;
}

// Here the names turn from snake_case fields to the camelCase keys of the reply, such as
// payload_shape to "payloadShape". The keys are plain literals: renaming a field does not rename
// its key, and a new field stays out of the reply until it is added here.
core::Value to_value(const BleProtocolInfo& info) {
    core::Value characteristics = core::Value::array();
    for (const auto& c : info.characteristics)
        characteristics.push_back(core::Value{{"name", c.name}, {"uuid", c.uuid}, {"role", c.role}});
    core::Value commands = core::Value::array();
    for (const auto& c : info.commands) {
        commands.push_back(core::Value{{"name", c.name},
                                       {"category", c.category},
                                       {"payloadShape", c.payload_shape},
                                       {"chunkedResponse", c.chunked_response}});
    }
    core::Value out = core::Value::object();
    out["serviceUuid"] = info.service_uuid;
    // The local arrays are finished and not read again, so they are moved into the result; `info`
    // is const, and its lists are converted instead.
    out["characteristics"] = std::move(characteristics);
    out["commands"] = std::move(commands);
    out["statuses"] = text_array(info.statuses);
    out["chunkedResponses"] = text_array(info.chunked_responses);
    out["completionMarkers"] = text_array(info.completion_markers);
    out["commandFormat"] = info.command_format;
    out["pairingFlow"] = text_array(info.pairing_flow);
    out["sessionNotes"] = text_array(info.session_notes);
    return out;
}

// C++ runs the initialiser of a static local once even when several threads arrive together; the
// others wait until it is done. This function itself has no failure path, and the Outcome holds
// the catalogue.
core::Outcome<core::Value> get_ble_protocol_info() {
    // The catalogue never changes: it is built once, on the first call.
    static const core::Value built = to_value(ble_protocol_info());
    // The kept value is const, so the result is constructed from it without moving it out, and
    // later calls find it intact.
    return built;
}

}  // namespace qorvi::v1_transport
