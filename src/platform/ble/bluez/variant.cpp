/*
 * Turns the `a{sv}` dictionaries of BlueZ's objects into plain values. property_map splits a
 * dictionary into owned handles, the typed getters find a member by name and test its GVariant
 * type before reading it, and device_properties combines them into one record. No state is kept
 * between calls, and each result is a copy or holds its own reference, so it may outlive the
 * dictionary it came from.
 */
#include "platform/ble/bluez/variant.hpp"

#include <array>
#include <string_view>

namespace qorvi::ble::bluez {

namespace {

/// The value itself when it is wrapped in a variant (`v`), else as it is.
Variant unboxed(GVariant* value) {
    // g_variant_get_variant returns a new reference, so it is adopted; the plain value below is
    // still the caller's, so it is shared. One layer of wrapping is removed, and null gives an
    // empty handle.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT))
        return Variant::adopt(g_variant_get_variant(value));
    return Variant::share(value);
}

// The pointer refers into `props`, so it must not be used after the map or that entry is gone.
const Variant* member(const PropertyMap& props, const std::string& name) {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

}  // namespace

PropertyMap property_map(GVariant* dict) {
    PropertyMap out;
    // The iteration format below must match the dictionary's type, so this test has to come first.
    if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE("a{sv}"))) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    // `&s` lends the key from the dictionary and `out[key]` copies it; `v` hands over a reference,
    // which adopt takes.
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) out[key] = Variant::adopt(value);
    return out;
}

std::optional<std::string> text_of(const PropertyMap& props, const std::string& name) {
    const Variant* v = member(props, name);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    gsize length = 0;
    const gchar* text = g_variant_get_string(v->get(), &length);
    if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) return std::nullopt;
    return std::string(text, length);
}

std::optional<bool> bool_of(const PropertyMap& props, const std::string& name) {
    const Variant* v = member(props, name);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(v->get()) != FALSE;
}

std::optional<std::string> path_of(const PropertyMap& props, const std::string& name) {
    const Variant* v = member(props, name);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
    return std::string(g_variant_get_string(v->get(), nullptr));
}

std::optional<Bytes> bytes_of(GVariant* value) {
    const Variant v = unboxed(value);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    gsize n = 0;
    // The 1 is the element size, so `n` counts bytes. An empty array gives empty Bytes, which
    // differs from the nullopt of a wrong type.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
    return Bytes(data, data + n);
}

std::vector<std::string> strings_of(const PropertyMap& props, const std::string& name) {
    std::vector<std::string> out;
    const Variant* v = member(props, name);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, v->get());
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
    return out;
}

PeripheralProperties device_properties(const PropertyMap& device) {
    PeripheralProperties out;
    out.local_name = text_of(device, "Name");
    out.advertisement_name = out.local_name;
    if (const Variant* rssi = member(device, "RSSI"); rssi && g_variant_is_of_type(rssi->get(), G_VARIANT_TYPE_INT16))
        out.rssi = g_variant_get_int16(rssi->get());
    for (const auto& text : strings_of(device, "UUIDs"))
        if (auto u = Uuid::parse(text)) out.services.push_back(*u);
    if (const Variant* data = member(device, "ServiceData");
        data && g_variant_is_of_type(data->get(), G_VARIANT_TYPE("a{sv}"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data->get());
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            // Owned before the key is parsed, so the reference is released on each round, even
            // when the entry is skipped.
            const Variant owned = Variant::adopt(value);
            auto u = Uuid::parse(key);
            auto bytes = bytes_of(owned.get());
            if (u && bytes) out.service_data[*u] = std::move(*bytes);
        }
    }
    return out;
}

std::uint8_t property_bits(const std::vector<std::string>& flags) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kBits{{
        {"broadcast", property::kBroadcast},
        {"read", property::kRead},
        {"write-without-response", property::kWriteWithoutResponse},
        {"write", property::kWrite},
        {"notify", property::kNotify},
        {"indicate", property::kIndicate},
        {"authenticated-signed-writes", property::kAuthenticatedSignedWrites},
        {"extended-properties", property::kExtendedProperties},
    }};
    std::uint8_t bits = 0;
    // Words must match in full, so "write" does not also set the bit of "write-without-response".
    // For example, "read" and "notify" give 0x02 | 0x10 = 0x12; a repeated flag changes nothing.
    for (const auto& flag : flags)
        for (const auto& [name, bit] : kBits)
            if (flag == name) bits |= bit;
    return bits;
}

}  // namespace qorvi::ble::bluez
