#pragma once
// The v1 command set as the controller's firmware numbers it: each opcode a
// request may carry as its message type, with the command's name. Fleet files
// name commands ("replies", "unanswered"); the controller sees opcodes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorvi::sim {

/// The opcode of a v1 command name (exact, upper case); nothing for a name
/// the firmware does not know.
std::optional<std::uint8_t> v1_opcode_of(std::string_view name);

/// The name of a v1 opcode; nothing for an opcode the firmware does not know.
std::optional<std::string_view> v1_command_of(std::uint8_t opcode);

}  // namespace qorvi::sim
