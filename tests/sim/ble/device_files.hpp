#pragma once
// The simulated controller's file and record commands, as the firmware
// answers them from its own file store: the checksums of its show files, the
// show, trigger and controller files, listings, reads and deletes, and the
// system and build records. Both of the device's command paths use these
// answers: the v1 Command characteristic (a JSON body in, a JSON payload out)
// and the legacy text lines (the argument after the name; MessagePack on
// request).
//
// The device keeps its show files on its internal flash ("spiffs" in the
// store); a storage is named in any letter case ("SPIFFS", "sd").

#include "core/json.hpp"
#include "core/text.hpp"
#include "sim/ble/file_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvi::sim {

/// What the device answers: result 0 with a payload text, or a refusal code alone.
struct FileAnswer {
    std::uint8_t result = 0;
    std::string payload;
    bool operator==(const FileAnswer&) const = default;
};

/// The records the device reports about itself.
struct DeviceRecords {
    /// GET_BUILD_INFO's answer.
    core::Value build_info = core::Value{{"version", "1.0.0"}, {"build", "sim"}, {"channel", "stable"}};
    /// GET_OUTPUT_AMPERAGE's answer, the output fault report; null: the device has none.
    core::Value output_faults;
};

/// The name of a v1 opcode that the file commands answer; nothing for the others.
std::optional<std::string_view> file_command_name(std::uint8_t opcode);

/// The device's answer to a file or record command by name ("GET_SHOW",
/// "LIST_FILES", …) with its request body (the v1 payload record, or the
/// argument of a text line; empty when it has none); nothing for any other name.
/// The output commands keep their state in the device: SET_OUTPUT_SETTINGS
/// writes "/output_settings.json", which GET_OUTPUT_SETTINGS answers, and
/// RESET_FAULT_COUNTS zeroes the report's trip counts.
std::optional<FileAnswer> answer_file_command(FileStore& files, DeviceRecords& records, std::string_view name,
                                              std::string_view body);

/// The store's key of a storage name: lower case.
std::string storage_key(std::string_view storage);

/// The store's key of a file named "storage:path" ("spiffs:/show.json", the
/// storage in any letter case), as a fleet file and the test host name one;
/// nothing without a storage before the first ':'.
std::optional<FileKey> file_key(std::string_view name);

}  // namespace qorvi::sim
