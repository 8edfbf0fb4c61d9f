#pragma once
// Every event the back end sends to the page: its name and the record its
// payload is (or none, for an event without a payload). Each emitting module
// names its event from here, never by a literal, and the page checks its own
// event map against this table.

#include "core/record_shape.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace qorvi::core::events {

struct Event {
    std::string_view name;
    /// The payload's record; empty for an event whose payload is null.
    std::string_view payload;
};

/// The scan snapshot after Bluetooth work that may have changed it.
inline constexpr Event kSnapshot{"ble://snapshot", "BleServiceStatus"};
/// One accepted status datagram of a LAN device.
inline constexpr Event kLanStatus{"lan-status", "LanStatusEvent"};
/// A device's cloud link came up or went down (a v1 event frame).
inline constexpr Event kIotEvent{"iot-event", "IotEvent"};
/// A device's report on its firmware update (a v1 event frame).
inline constexpr Event kOtaProgress{"ota-progress", "OtaProgressEvent"};
/// One step of a firmware flash over USB.
inline constexpr Event kFlashProgress{"firmware-flash-progress", "FlashProgressEvent"};
/// The menu item "Check for Updates…" was chosen.
inline constexpr Event kCheckForUpdates{"menu://check-for-updates", ""};

inline constexpr std::array kAll{kSnapshot, kLanStatus, kIotEvent, kOtaProgress, kFlashProgress, kCheckForUpdates};

// The payload records declared here; the snapshot is the device service's.

/// A device and a text it sent: a LAN status datagram (usually JSON), or its
/// report on a firmware update.
inline constexpr MemberShape kDeviceTextMembers[] = {
    {"deviceId", "text"},
    {"payload", "text"},
};
inline constexpr MemberShape kIotEventMembers[] = {
    {"deviceId", "text"},
    /// "connected" or "disconnected".
    {"event", "text"},
};
inline constexpr MemberShape kFlashProgressMembers[] = {
    /// "connecting", "writing" or "done".
    {"stage", "text"},
    {"current", "u64"},
    {"total", "u64"},
    {"percent", "f64"},
};

inline constexpr std::array kPayloads{
    RecordShape{"LanStatusEvent", kDeviceTextMembers},
    RecordShape{"IotEvent", kIotEventMembers},
    RecordShape{"OtaProgressEvent", kDeviceTextMembers},
    RecordShape{"FlashProgressEvent", kFlashProgressMembers},
};

}  // namespace qorvi::core::events
