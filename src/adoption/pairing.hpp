#pragma once
// The three pairing procedures on one controller, each on a link of its own
// that it opens with the adoption link and closes before it answers:
//
//   probe_peripheral    reads the identity record: can we pair at all?
//   adopt_peripheral    ChannelOpen, Enroll, and the key stored by serial
//   unlock_peripheral   ChannelOpen and Prove with the stored key
//
// Once connected, every way out disconnects the peripheral (awaited, its
// result ignored) before the answer, and nothing of the link outlives the
// call: the channel carries only this call's exchange and is dropped.

#include "adoption/link.hpp"
#include "core/json.hpp"
#include "core/record_shape.hpp"
#include "platform/ble/central.hpp"
#include "secure_channel/enrollment_store.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qorvi::adoption {

/// What the probe answers for a device this application can pair with.
struct DeviceAuthProbe {
    std::uint8_t auth_model = 0;
    std::string serial;
    std::string model;

    bool operator==(const DeviceAuthProbe&) const = default;
    /// {"authModel":3,"serial":"S1","model":"QV-4"}
    core::Value to_json() const;
    /// DeviceAuthProbe { auth_model: 3, serial: "S1", model: "QV-4" }
    std::string debug() const;
};

inline constexpr core::MemberShape kDeviceAuthProbeMembers[] = {
    {"authModel", "u8"}, {"serial", "text"}, {"model", "text"}};
inline constexpr core::RecordShape kDeviceAuthProbeShape{"DeviceAuthProbe", kDeviceAuthProbeMembers};

struct AdoptEnrolled {
    std::uint8_t slot = 0;
    std::string serial;
    bool operator==(const AdoptEnrolled&) const = default;
};
struct AdoptNotPairable {
    std::string serial;
    /// The device's model, for the interface's picture.
    std::string variant;
    bool operator==(const AdoptNotPairable&) const = default;
};
struct AdoptStoreFull {
    std::string serial;
    bool operator==(const AdoptStoreFull&) const = default;
};

struct AdoptOutcome {
    std::variant<AdoptEnrolled, AdoptNotPairable, AdoptStoreFull> value;

    bool operator==(const AdoptOutcome&) const = default;
    bool enrolled() const { return std::holds_alternative<AdoptEnrolled>(value); }
    /// {"kind":"enrolled","slot":3,"serial":"S1"} and the like.
    core::Value to_json() const;
    /// Enrolled { slot: 3, serial: "S1" } and the like.
    std::string debug() const;
};

/// An adoption's outcome and the full id of the peripheral it adopted (the
/// caller's id may be only a part of it).
struct Adoption {
    AdoptOutcome outcome;
    std::string peripheral_id;
};

enum class UnlockOutcome { Authorized, NeedsEnrollment };
/// {"kind":"authorized"} or {"kind":"needsEnrollment"}
core::Value to_json(UnlockOutcome outcome);
/// Authorized or NeedsEnrollment
std::string_view debug(UnlockOutcome outcome);

/// The device's identity and pairing generation, checked against ours.
Task<DeviceAuthProbe> probe_peripheral(ble::AdapterHandle adapter, std::string peripheral_id);
/// Enrolls this computer with a device in pairing mode and stores the key it
/// hands out under the device's serial.
Task<Adoption> adopt_peripheral(ble::AdapterHandle adapter, std::string peripheral_id,
                                secure_channel::EnrollmentStore& keys);
/// Whether the device still accepts the stored key; a key it refuses is
/// removed from the store.
Task<UnlockOutcome> unlock_peripheral(ble::AdapterHandle adapter, std::string peripheral_id,
                                      secure_channel::EnrollmentStore& keys);

}  // namespace qorvi::adoption
