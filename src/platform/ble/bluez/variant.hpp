#pragma once
// Owning handles for the GLib values the BlueZ central passes between the
// GDBus thread and the back end's tasks, and the decoding of BlueZ's property
// dictionaries into the central's plain data. The decoders never fail: a
// member of the wrong type or an unreadable value is left out.

#include "platform/ble/central.hpp"

#include <glib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::ble::bluez {

/// One reference to a GVariant (a floating one is sunk on adoption).
class Variant {
public:
    Variant() = default;
    /// Takes over the caller's reference (sinks a floating one).
    static Variant adopt(GVariant* v) { return Variant(v ? g_variant_ref_sink(v) : nullptr); }
    /// Adds a reference of its own.
    static Variant share(GVariant* v) { return Variant(v ? g_variant_ref(v) : nullptr); }
    Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Variant& operator=(Variant o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~Variant() {
        if (v_) g_variant_unref(v_);
    }
    GVariant* get() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }
    /// A new reference for a GLib call that takes one (g_variant_new_* style).
    GVariant* release() { return std::exchange(v_, nullptr); }

private:
    explicit Variant(GVariant* v) : v_(v) {}
    GVariant* v_ = nullptr;
};

/// The properties of one interface of one object: name → value.
using PropertyMap = std::map<std::string, Variant>;

/// The members of an `a{sv}` dictionary.
PropertyMap property_map(GVariant* dict);

/// A text member, when it is a string holding valid UTF-8.
std::optional<std::string> text_of(const PropertyMap& props, const std::string& name);
std::optional<bool> bool_of(const PropertyMap& props, const std::string& name);
/// An object-path member.
std::optional<std::string> path_of(const PropertyMap& props, const std::string& name);
/// A byte-array member (`ay`, or a variant holding one).
std::optional<Bytes> bytes_of(GVariant* value);

/// What the central reports of a device from its `Device1` properties:
/// `Name` serves as both names (`Alias`, which falls back to the address, is
/// never taken for a name), `RSSI`, `UUIDs` and `ServiceData`; unparsable
/// UUIDs and entries of the wrong type are skipped.
PeripheralProperties device_properties(const PropertyMap& device);

/// The property bits of a characteristic's `Flags`; flags the central
/// interface has no bit for are ignored.
std::uint8_t property_bits(const std::vector<std::string>& flags);
/// The strings of an `as` member.
std::vector<std::string> strings_of(const PropertyMap& props, const std::string& name);

/// The longest attribute value the protocol allows; a longer one is refused.
inline constexpr std::size_t kMaxAttributeValue = 512;

}  // namespace qorvi::ble::bluez
