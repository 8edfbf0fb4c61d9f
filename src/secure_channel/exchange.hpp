#pragma once
// The v3 pairing messages over a connected controller, after the adoption link
// (or the connection code) has connected it and discovered its services:
//
//   open_secure_channel   ChannelOpen on SecureChannel (in the clear): a fresh
//                         X25519 key agreement, the channel key by HKDF
//   v3_auth_exchange      one request sealed with kind 9 on Auth, its reply opened
//   v3_prove / v3_enroll  Prove and Enroll, each one Auth exchange
//
// Each reply is awaited for 5 s on the notification stream the caller opened
// for these steps; the stream's items for other characteristics are consumed.
// Nothing is logged and nothing retried: every failure is one text.

#include "core/clock.hpp"
#include "core/outcome.hpp"
#include "core/text.hpp"
#include "platform/ble/central.hpp"
#include "secure_channel/channel.hpp"
#include "secure_channel/device_info.hpp"
#include "secure_channel/v3_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <span>

namespace qorvi::secure_channel {

template <class T>
using Task = asio::awaitable<core::Outcome<T>>;

inline constexpr std::chrono::seconds kReplyLimit{5};

/// The first characteristic with this UUID that the last discovery found;
/// "characteristic <uuid> not found" otherwise. Sends nothing.
core::Outcome<ble::Characteristic> find_characteristic(const ble::Peripheral& peripheral, const ble::Uuid& uuid);

/// The next value notified on `characteristic` before `limit` has passed;
/// notifications of other characteristics are taken and dropped, and do not
/// extend the wait.
Task<core::Bytes> await_notification(ble::NotificationStream& stream, const ble::Uuid& characteristic,
                                     core::Clock::duration limit);

/// Reads and decodes the DeviceInfo characteristic. No time limit of its own:
/// the read ends with the link at the latest.
Task<DeviceInfo> read_device_info(ble::Peripheral& peripheral);

/// Turns on the Auth characteristic's notifications.
Task<void> subscribe_auth(ble::Peripheral& peripheral);

/// A fresh channel with the device. The ephemeral secret and the shared
/// secret never leave this step and are wiped on every path.
Task<V3Channel> open_secure_channel(ble::Peripheral& peripheral, ble::NotificationStream& stream);

/// Sends `request` sealed on Auth and answers the opened reply. A failure
/// after sealing has used up one send counter of the channel.
Task<Bytes> v3_auth_exchange(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel,
                             std::span<const std::uint8_t> request);

/// Proves possession of the enrollment key on the channel.
Task<ProveReply> v3_prove(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel,
                          std::span<const std::uint8_t, kEnrollmentKeyLen> enrollment_key);

/// Asks the device to enroll this computer.
Task<EnrollReply> v3_enroll(ble::Peripheral& peripheral, ble::NotificationStream& stream, V3Channel& channel);

}  // namespace qorvi::secure_channel
