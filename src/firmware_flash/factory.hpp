#pragma once
// The factory images shipped with the application, one per controller
// model, and the flash of one of them over a USB serial port: the image is
// checked to be an ESP image whose partition layout fits the controller's
// flash, then written whole at flash address 0, with progress events.
//
// The model keys are this table's own; the firmware variants of the
// over-the-air update are the cloud's names and are not keys here.

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/serial/access.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::firmware_flash {

struct BundledImage {
    std::string_view key;
    /// Relative to the application's resource directory.
    std::string_view resource;
};

inline constexpr std::array<BundledImage, 4> kBundledFirmware = {{
    {"lumkin", "firmware/qorvi-lumkin-mp3.factory.bin"},
    {"vask", "firmware/qorvi-vask-esp32s3.factory.bin"},
    {"tessid", "firmware/qorvi-tessid-esp32s3.factory.bin"},
    {"brivo", "firmware/qorvi-v2-esp32s3-brivo.factory.bin"},
}};

/// The table's entry of a model key, compared exactly.
const BundledImage* find_bundled(std::string_view key);

/// A model's image path resolved against the resource directory.
core::Outcome<std::filesystem::path> bundled_firmware_resource(const core::AppHandle& app, const BundledImage& image);

/// The model keys, in table order, whose image path holds a file or a
/// directory.
std::vector<std::string> bundled_firmware_variants(const core::AppHandle& app);

/// Where the partition table of an ESP image lies, and its bounds.
inline constexpr std::size_t kPartitionTableAt = 0x8000;
inline constexpr std::size_t kPartitionEntrySize = 32;
inline constexpr std::size_t kLastPartitionEntryAt = 0x8FE0;

/// The highest end (offset + size) of the image's partitions, each end that
/// overflows 32 bits counted as 0xFFFFFFFF; nothing when the image has no
/// partition table.
std::optional<std::uint32_t> partition_table_extent(std::span<const std::uint8_t> image);

/// "4 MB": the byte count in whole megabytes, a half rounded to even.
std::string size_text(std::uint64_t bytes);

enum class FlashStage { connecting, writing, done };
std::string_view stage_name(FlashStage stage);

/// The event's `percent`: 0 while connecting, current / total × 100 while
/// writing (0 when total is 0), 100 when done.
double flash_percent(FlashStage stage, std::uint64_t current, std::uint64_t total);

/// The event's payload: {"stage", "current", "total", "percent"}.
core::Value flash_progress_payload(FlashStage stage, std::uint64_t current, std::uint64_t total);
/// Emits one progress event; a failure to emit is ignored.
void emit_flash_progress(const core::AppHandle& app, FlashStage stage, std::uint64_t current, std::uint64_t total);

using ProgressSink = std::function<void(FlashStage, std::uint64_t current, std::uint64_t total)>;

/// Checks and writes `image` to the controller on `port`, telling `progress`
/// how it goes. Blocks for the whole flash: blocking-pool work only.
core::Outcome<void> flash_bundled_image(const serial::PortAccess& ports, const std::string& port,
                                        std::span<const std::uint8_t> image, const ProgressSink& progress);

}  // namespace qorvi::firmware_flash
