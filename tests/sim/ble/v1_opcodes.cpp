/*
 * Translates between command names and their one-byte opcodes, in both directions, from one
 * constant table. Both lookups scan that table from the top and return the first match, so names
 * and opcodes must each stay unique for a translation there and back to give the starting value.
 * The array size is written out by hand and has to equal the number of rows: a larger size would
 * compile, but leave trailing entries of opcode 0 with an empty name that the lookups could then
 * match.
 */
#include "sim/ble/v1_opcodes.hpp"

#include <array>
#include <utility>

namespace qorvi::sim {

namespace {

// Opcodes 0x25-0x29, 0x52-0x55, 0x74 and 0x76 are not in the firmware's set.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 103> kCommands{{
    {0x09, "GET_SYSTEM"},
    {0x0A, "GET_CONTROLLER"},
    {0x0B, "GET_DIAGNOSTICS"},
    {0x0C, "GET_TIME"},
    {0x0D, "SET_TIME"},
    {0x0E, "SET_NAME"},
    {0x0F, "REBOOT"},
    {0x10, "CLOUD_STATUS"},
    {0x11, "GET_IOT_STATUS"},
    {0x12, "CHANGE_PIN"},
    {0x13, "CLEAR_CREDENTIALS"},
    {0x14, "GET_MD5S"},
    {0x15, "GET_SHOW"},
    {0x16, "GET_TRIGGER"},
    {0x17, "SET_TRIGGER"},
    {0x18, "RUN_TRIGGER"},
    {0x19, "SET_SHOW_BEGIN"},
    {0x1A, "SET_SHOW_CHUNK"},
    {0x1B, "SET_SHOW_END"},
    {0x1C, "SET_SHOW_CANCEL"},
    {0x1D, "LIST_FILES"},
    {0x1E, "READ_FILE"},
    {0x1F, "WRITE_FILE"},
    {0x20, "SELECT_FILE"},
    {0x21, "SAVE_FILE_BEGIN"},
    {0x22, "SAVE_FILE_CHUNK"},
    {0x23, "SAVE_FILE_END"},
    {0x24, "SAVE_FILE_CANCEL"},
    {0x2A, "GET_WIFI"},
    {0x2B, "GET_WIFI_STATUS"},
    {0x2C, "SET_WIFI"},
    {0x2D, "SCAN_WIFI"},
    {0x2E, "PLAY_AUDIO"},
    {0x2F, "STOP_AUDIO"},
    {0x30, "GET_AUDIO_STATE"},
    {0x31, "GET_VOLUME"},
    {0x32, "SET_VOLUME"},
    {0x33, "SET_BASS"},
    {0x34, "SET_TREBLE"},
    {0x35, "AMP_MODE"},
    {0x36, "DMX_COLOR"},
    {0x37, "DMX_DIM"},
    {0x38, "DMX_FADE"},
    {0x39, "DMX_STROBE"},
    {0x3A, "DMX_FX_OFF"},
    {0x3B, "OUTPUT_ON"},
    {0x3C, "OUTPUT_OFF"},
    {0x3D, "OUTPUT_PULSE"},
    {0x3E, "GET_OUTPUT_AMPERAGE"},
    {0x3F, "GET_OUTPUT_SETTINGS"},
    {0x40, "GET_LORA"},
    {0x41, "GET_LORA_STATUS"},
    {0x42, "LORA_GET_CONTROLLER"},
    {0x43, "LORA_GET_SYSTEM"},
    {0x44, "LORA_GET_IP"},
    {0x45, "PROG_LIST"},
    {0x46, "PROG_DELETE"},
    {0x47, "PROG_TOGGLE"},
    {0x48, "PROG_STATUS"},
    {0x49, "PROG_UPLOAD_BEGIN"},
    {0x4A, "PROG_UPLOAD_CHUNK"},
    {0x4B, "PROG_UPLOAD_END"},
    {0x4C, "PROG_UPLOAD_CANCEL"},
    {0x4D, "OTA_BEGIN"},
    {0x4E, "OTA_CHUNK"},
    {0x4F, "OTA_END"},
    {0x50, "OTA_CANCEL"},
    {0x51, "OTA_FROM_SD"},
    {0x56, "GET_BUILD_INFO"},
    {0x57, "GET_STORAGE"},
    {0x58, "STOP_ALL"},
    {0x59, "TEST_ALERT"},
    {0x5A, "OUTPUT_PWM"},
    {0x5B, "LED_SET_STATE"},
    {0x5C, "LED_SET_PATTERN"},
    {0x5D, "LED_SPEED"},
    {0x5E, "GET_LED_STATE"},
    {0x5F, "LED_SET_PIXEL"},
    {0x60, "GET_NVS"},
    {0x61, "SET_OUTPUT_SETTINGS"},
    {0x62, "MOTOR_SET_ENABLE"},
    {0x63, "MOTOR_SET_SPEED"},
    {0x64, "MOTOR_SET_DIRECTION"},
    {0x65, "MOTOR_GET_STATUS"},
    {0x66, "MOTOR_SET_POT_MODE"},
    {0x67, "GET_WARNINGS"},
    {0x68, "SET_LORA"},
    {0x69, "LORA_PING"},
    {0x6A, "LED_SET_COUNT"},
    {0x6B, "MOTOR_SET_AMP_LIMIT"},
    {0x6C, "GET_MESH_CONFIG"},
    {0x6D, "SET_MESH_CONFIG"},
    {0x6E, "MESH_QUERY_SLAVE"},
    {0x6F, "MESH_SEND_CMD"},
    {0x70, "OTA_BEGIN_URL"},
    {0x71, "START_IOT_PROVISIONING"},
    {0x72, "LED_ON"},
    {0x73, "SET_LAN_KEY"},
    {0x75, "SET_HARDWARE_TOKEN"},
    {0x77, "DELETE_FILE"},
    {0x78, "DELETE_MEDIA"},
    {0x79, "ACK_FAULTS"},
    {0x7A, "RESET_FAULT_COUNTS"},
}};

}  // namespace

// The match is exact and case-sensitive: "GET_TIME" gives 0x0C, "get_time" gives nothing. The name
// is only compared, not kept, so it may be a view of a temporary.
std::optional<std::uint8_t> v1_opcode_of(std::string_view name) {
    for (const auto& [opcode, command] : kCommands)
        if (command == name) return opcode;
    // An unknown name yields an empty optional rather than a reserved opcode, so callers must
    // check before using the result.
    return std::nullopt;
}

// The returned view points at a string literal in the table, so it stays valid for the whole run
// and needs no copy.
std::optional<std::string_view> v1_command_of(std::uint8_t opcode) {
    for (const auto& [op, command] : kCommands)
        if (op == opcode) return command;
    // Reached for the gaps in the table as well as for values outside it, below 0x09 or above
    // 0x7A; 0x25, for example, ends here.
    return std::nullopt;
}

}  // namespace qorvi::sim
