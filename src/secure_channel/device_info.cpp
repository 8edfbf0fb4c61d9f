/*
 * Turns the device's CBOR record into a DeviceInfo and judges whether its pairing generation can
 * be used. parse_device_info walks the decoded map pair by pair and hands each text key to apply,
 * which fills the matching field. Parsing does not check the generation, so a caller has to pass
 * auth_model to check_pairing_generation itself.
 */
#include "secure_channel/device_info.hpp"

#include "core/text.hpp"
#include "secure_channel/cbor.hpp"

#include <fmt/format.h>

#include <limits>

namespace qorvi::secure_channel {

namespace {

using cbor::Item;

/// An integer item's value if it lies in 0 to `max`, else 0.
std::uint64_t unsigned_or_zero(const Item& value, std::uint64_t max) {
    // Out-of-range values become 0 rather than being cut to size: 259 cut to 8 bits would be 3 and
    // pass as the supported generation.
    return value.type == Item::Type::Unsigned && value.number <= max ? value.number : 0;
}

bool is_integer(const Item& value) { return value.type == Item::Type::Unsigned || value.type == Item::Type::Negative; }

// A field changes only when the value has the right type, so the default or an earlier duplicate
// survives a mismatch; among well-typed duplicates the last wins.
void apply(DeviceInfo& info, std::string_view key, const Item& value) {
    std::string* text_field = key == "model"    ? &info.model
                              : key == "hw_rev" ? &info.hw_rev
                              : key == "fw_ver" ? &info.fw_ver
                              : key == "serial" ? &info.serial
                              : key == "region" ? &info.region
                                                : nullptr;
    if (text_field) {
        if (value.type == Item::Type::Text) *text_field = value.data;
    } else if (key == "prov_id") {
        if (value.type == Item::Type::Bytes)
            info.prov_id =
                core::hex(std::span(reinterpret_cast<const std::uint8_t*>(value.data.data()), value.data.size()));
    } else if (key == "caps") {
        // The limit is the full 64-bit range, so only negative integers become 0 here.
        if (is_integer(value)) info.caps = unsigned_or_zero(value, std::numeric_limits<std::uint64_t>::max());
    } else if (key == "auth_model") {
        if (is_integer(value))
            info.auth_model =
                static_cast<std::uint8_t>(unsigned_or_zero(value, std::numeric_limits<std::uint8_t>::max()));
    }
}

}  // namespace

core::Outcome<DeviceInfo> parse_device_info(std::span<const std::uint8_t> bytes) {
    auto item = cbor::decode_first(bytes);
    if (!item) return core::fail(fmt::format("DeviceInfo CBOR decode: {}", item.error()));
    if (item->type != Item::Type::Map) return core::fail("DeviceInfo: expected CBOR map");
    DeviceInfo info;
    // Keys sit at even indexes, each followed by its value. Writing i + 1 < size avoids the
    // underflow that size - 1 would have on an empty map.
    for (std::size_t i = 0; i + 1 < item->items.size(); i += 2) {
        const Item& key = item->items[i];
        if (key.type == Item::Type::Text) apply(info, key.data, item->items[i + 1]);
    }
    return info;
}

core::Outcome<void> check_pairing_generation(std::uint8_t generation) {
    // With 3 supported, 2 or a missing field (0) asks for a firmware update, and 4 asks for an app
    // update.
    if (generation == kPairingGeneration) return {};
    if (generation < kPairingGeneration)
        return core::fail(
            fmt::format("{} This device is running older firmware that this version of the app can no "
                        "longer pair with. Update the device firmware, then try again.",
                        kFirmwareUpdateRequired));
    return core::fail(
        fmt::format("{} This device needs a newer version of Qorvi Duzuzoz Urarud (it speaks pairing "
                    "generation {}; this app supports up to {}). Update the app, then try again.",
                    kAppUpdateRequired, generation, kPairingGeneration));
}

}  // namespace qorvi::secure_channel
