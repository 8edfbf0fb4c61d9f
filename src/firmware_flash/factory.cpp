/*
 * Finds the bundled image of a model and writes it to a controller. The flash passes its checks in
 * a fixed order: the image's first byte, the port being a listed USB port, the port opening, the
 * chip answering, and the partition layout fitting the flash; the write comes last, so a refusal
 * at any check leaves it undone. Progress runs from the flasher through ProgressEvents to the
 * caller's sink, and emit_flash_progress turns the same three values into the event's payload.
 */
#include "firmware_flash/factory.hpp"

#include "platform/rom_loader/connection.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qorvi::firmware_flash {

namespace {

constexpr std::uint8_t kEspImageMagic = 0xE9;
constexpr std::uint8_t kPartitionMagic0 = 0xAA;
constexpr std::uint8_t kPartitionMagic1 = 0x50;
constexpr std::uint64_t kMegabyte = 1024 * 1024;
/// The speed the port opens at; the flasher moves to its own once the chip
/// answers.
constexpr std::uint32_t kOpenBaudRate = 115200;

// Reads four bytes, lowest first: 00 00 01 00 gives 0x10000. Each byte is widened before its
// shift, as a plain byte would become a signed int and a high one shifted by 24 would reach the
// sign bit. Nothing is bounds-checked here; callers make sure that the whole entry lies in the
// image.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

/// offset + size of the entry at `at`, 0xFFFFFFFF when it overflows.
std::uint32_t entry_end(std::span<const std::uint8_t> image, std::size_t at) {
    // Summed in 64 bits: offset 0xFFFFF000 with size 0x2000 would wrap to 0x1000 in 32 bits and
    // pass for a tiny partition.
    const std::uint64_t end = std::uint64_t{le32(image, at + 4)} + le32(image, at + 8);
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
}

bool has_entry_magic(std::span<const std::uint8_t> image, std::size_t at) {
    return image[at] == kPartitionMagic0 && image[at + 1] == kPartitionMagic1;
}

std::string connect_text(const std::string& port, const std::string& cause) {
    return fmt::format(
        "Couldn't connect to the device on {}: {}. Make sure it's plugged in over USB; if it won't connect, hold "
        "the BOOT button while plugging in.",
        port, cause);
}

std::string too_large_text(std::uint32_t extent, std::string_view suffix, std::uint32_t flash) {
    // `suffix` follows "flash" directly, so it must bring its own leading space or be empty.
    return fmt::format(
        "This firmware image doesn't fit this device and was not written (the device is unchanged). Its partition "
        "layout needs {} of flash{}, but this device only has {}. Flashing it would brick the device. Use a firmware "
        "image built for a {} flash — this is almost certainly the wrong hardware variant or flash-size build for "
        "this unit.",
        size_text(extent), suffix, size_text(flash), size_text(flash));
}

/// " (it looks built for 8 MB flash)" from the flash size the image header
/// names, when it names one.
std::string built_for_suffix(std::span<const std::uint8_t> image) {
    // The size is a power of two in the upper four bits of byte 3: 0x3F gives 3, and 1 MB shifted
    // by 3 is 8 MB. Values from 0x80 up count as naming no size, which leaves 1 to 128 MB.
    if (image.size() < 4 || image[3] >= 0x80) return {};
    return fmt::format(" (it looks built for {} flash)", size_text(kMegabyte << (image[3] >> 4)));
}

/// The flasher's progress as events: "writing" from begin on, with the
/// total begin gave (the image's length until then), and "done" at the end.
class ProgressEvents final : public rom_loader::Progress {
public:
    ProgressEvents(const ProgressSink& sink, std::uint64_t image_length) : sink_(sink), total_(image_length) {}
    void begin(std::uint32_t, std::uint64_t total) override {
        total_ = total;
        sink_(FlashStage::writing, 0, total_);
    }
    void step(std::uint64_t current) override { sink_(FlashStage::writing, current, total_); }
    void end() override { sink_(FlashStage::done, total_, total_); }

private:
    // Borrowed, so the sink must outlive this object; flash_bundled_image keeps both within one
    // call.
    const ProgressSink& sink_;
    std::uint64_t total_;
};

}  // namespace

const BundledImage* find_bundled(std::string_view key) {
    for (const auto& image : kBundledFirmware)
        if (image.key == key) return &image;
    // Null is the answer for an unknown key, and callers must test for it.
    return nullptr;
}

core::Outcome<std::filesystem::path> bundled_firmware_resource(const core::AppHandle& app, const BundledImage& image) {
    auto dir = app.resource_dir();
    if (!dir) return core::fail(std::move(dir.error()));
    return *dir / image.resource;
}

std::vector<std::string> bundled_firmware_variants(const core::AppHandle& app) {
    std::vector<std::string> keys;
    for (const auto& image : kBundledFirmware) {
        auto path = bundled_firmware_resource(app, image);
        std::error_code ec;
        // With an error code given, exists() answers false instead of throwing, so a path that
        // can't be examined is left out like an absent one. Without a resource directory the list
        // is empty.
        if (path && std::filesystem::exists(*path, ec)) keys.emplace_back(image.key);
    }
    return keys;
}

std::optional<std::uint32_t> partition_table_extent(std::span<const std::uint8_t> image) {
    // The size test must come first, as the magic test reads without bounds: an image under 0x8020
    // bytes can't hold even the first entry.
    if (image.size() < kPartitionTableAt + kPartitionEntrySize || !has_entry_magic(image, kPartitionTableAt))
        return std::nullopt;
    std::uint32_t extent = entry_end(image, kPartitionTableAt);
    // Ends at the first entry without the magic, at the image's end, or after the slot at 0x8FE0,
    // which makes 128 entries at most.
    for (std::size_t at = kPartitionTableAt + kPartitionEntrySize;
         at <= kLastPartitionEntryAt && at + kPartitionEntrySize <= image.size() && has_entry_magic(image, at);
         at += kPartitionEntrySize) {
        // The maximum is kept because entries need not be sorted by address; the last one may not
        // reach highest.
        extent = std::max(extent, entry_end(image, at));
    }
    return extent;
}

std::string size_text(std::uint64_t bytes) {
    std::uint64_t whole = bytes / kMegabyte;
    const std::uint64_t rest = bytes % kMegabyte;
    // Doubling the rest compares it with half a megabyte without fractions: 2.5 MB stays at 2, 3.5
    // MB becomes 4.
    if (rest * 2 > kMegabyte || (rest * 2 == kMegabyte && whole % 2 == 1)) ++whole;
    return fmt::format("{} MB", whole);
}

std::string_view stage_name(FlashStage stage) {
    switch (stage) {
        case FlashStage::connecting:
            return "connecting";
        case FlashStage::writing:
            return "writing";
        case FlashStage::done:
            return "done";
    }
    // Reached only by a value outside the enumeration.
    return "connecting";
}

double flash_percent(FlashStage stage, std::uint64_t current, std::uint64_t total) {
    switch (stage) {
        case FlashStage::connecting:
            return 0.0;
        case FlashStage::writing:
            // The zero test keeps 0 / 0, which is not a number, out of the payload; 1 MB of 4 MB
            // gives 25.0.
            return total == 0 ? 0.0 : static_cast<double>(current) / static_cast<double>(total) * 100.0;
        case FlashStage::done:
            return 100.0;
    }
    return 0.0;
}

core::Value flash_progress_payload(FlashStage stage, std::uint64_t current, std::uint64_t total) {
    core::Value v = core::Value::object();
    v["stage"] = stage_name(stage);
    v["current"] = current;
    v["total"] = total;
    v["percent"] = flash_percent(stage, current, total);
    return v;
}

void emit_flash_progress(const core::AppHandle& app, FlashStage stage, std::uint64_t current, std::uint64_t total) {
    app.emit(core::events::kFlashProgress, flash_progress_payload(stage, current, total));
}

core::Outcome<void> flash_bundled_image(const serial::PortAccess& ports, const std::string& port_name,
                                        std::span<const std::uint8_t> image, const ProgressSink& progress) {
    // Emptiness is tested first because the magic is read from byte 0.
    if (image.empty() || image[0] != kEspImageMagic)
        return core::fail("Bundled firmware image is not a valid ESP image (missing 0xE9 magic).");
    // Sent before the port is looked up, so a sink hears "connecting" even when the next step
    // fails.
    progress(FlashStage::connecting, 0, 0);

    // The caller gives only a name; the listing supplies the USB details that connect needs.
    // `found` points into `listed`, which must therefore stay alive and unchanged until then.
    auto listed = serial::list_ports(ports.places);
    if (!listed) return core::fail(fmt::format("list serial ports: {}", listed.error()));
    const serial::PortInfo* found = nullptr;
    for (const auto& p : *listed) {
        if (p.name == port_name) {
            found = &p;
            break;
        }
    }
    // The last test guards the dereference of `usb` further down.
    if (!found || found->kind != serial::PortKind::usb || !found->usb)
        return core::fail(fmt::format("{} is not a USB serial port — is the device plugged in over USB?", port_name));

    auto opened = ports.open(
        port_name, serial::Settings{.baud_rate = kOpenBaudRate, .read_timeout = core::Clock::duration::zero()});
    if (!opened) return core::fail(fmt::format("Couldn't open {}: {}", port_name, opened.error().description));
    // The port belongs to `opened`, which has to outlive the flasher working on it.
    serial::Port& port = **opened;

    auto flasher = rom_loader::Connection::connect(port, *found->usb);
    if (!flasher) return core::fail(connect_text(port_name, flasher.error()));

    // The fit is judged only when the device information, a known flash size and a partition table
    // are all at hand; if one is missing, the write goes ahead unjudged.
    if (auto info = flasher->device_info()) {
        const auto flash = rom_loader::flash_size_bytes(info->flash_size_code);
        const auto extent = partition_table_extent(image);
        if (flash && extent) {
            const auto flash32 = static_cast<std::uint32_t>(*flash);
            // The extent is an end, so one equal to the flash size still fits: 0x400000 passes on
            // a 4 MB chip, 0x800000 is refused.
            if (*extent > flash32) return core::fail(too_large_text(*extent, built_for_suffix(image), flash32));
        }
    }

    ProgressEvents events(progress, image.size());
    // Offsets in the image are flash addresses, since it is written from 0; that is why the table
    // read at 0x8000 describes the layout the chip will have.
    if (auto written = flasher->write(0, image, events); !written)
        return core::fail(fmt::format("Firmware flash failed: {}", written.error()));
    return {};
}

}  // namespace qorvi::firmware_flash
