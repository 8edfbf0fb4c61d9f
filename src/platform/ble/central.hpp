#pragma once
// The Bluetooth LE central interface the back end codes against. A backend
// (the system's stack, or the simulated radio of the tests) implements the
// three abstract classes; everything else here is plain data.
//
//   Central ──adapters()──► Adapter ──peripherals()──► Peripheral
//
// Every operation that talks to the radio is a coroutine on the caller's
// executor and answers core::Outcome: a failure carries the library's own
// text, which callers put behind their step names ("connect: {}"). An
// operation never throws, except that a cancelled one ends with
// asio::error::operation_aborted as Asio's own waits do; every backend
// operation ends promptly when cancelled, so that with_deadline() can bound it.
//
// Handles are shared: a copy of an AdapterHandle or PeripheralHandle drives
// the same adapter or remote device, from any thread.

#include "core/outcome.hpp"
#include "core/text.hpp"
#include "platform/ble/notification_stream.hpp"
#include "platform/ble/uuid.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::ble {

using core::Bytes;

template <class T>
using Async = asio::awaitable<core::Outcome<T>>;

/// The GATT characteristic property bits.
namespace property {
inline constexpr std::uint8_t kBroadcast = 0x01;
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
inline constexpr std::uint8_t kAuthenticatedSignedWrites = 0x40;
inline constexpr std::uint8_t kExtendedProperties = 0x80;
}  // namespace property

struct Descriptor {
    Uuid uuid;
    bool operator==(const Descriptor&) const = default;
};

/// One characteristic as service discovery found it.
struct Characteristic {
    Uuid uuid;
    /// The service that carries it.
    Uuid service_uuid;
    /// The property bits (property::…).
    std::uint8_t properties = 0;
    std::vector<Descriptor> descriptors;

    bool operator==(const Characteristic&) const = default;
};

struct Service {
    Uuid uuid;
    bool primary = true;
    std::vector<Characteristic> characteristics;

    bool operator==(const Service&) const = default;
};

/// Which advertisements a scan reports: those that advertise any of
/// `services`; every advertisement when the list is empty.
struct ScanFilter {
    std::vector<Uuid> services;
    bool operator==(const ScanFilter&) const = default;
};

/// What the adapter has gathered about a peripheral from its advertisements.
/// An optional property the peripheral never sent is absent, not empty.
struct PeripheralProperties {
    /// The complete local name.
    std::optional<std::string> local_name;
    /// The name carried by the latest advertisement.
    std::optional<std::string> advertisement_name;
    /// The last received signal strength, in dBm.
    std::optional<std::int16_t> rssi;
    /// The advertised service UUIDs.
    std::vector<Uuid> services;
    /// Service data by service UUID.
    std::map<Uuid, Bytes> service_data;

    bool operator==(const PeripheralProperties&) const = default;
};

enum class WriteType { WithResponse, WithoutResponse };

/// The word printed in messages and log lines: "with-response" or
/// "without-response".
std::string_view write_type_word(WriteType type);

class Peripheral {
public:
    virtual ~Peripheral() = default;

    /// The Bluetooth address as six upper-case two-digit hexadecimal numbers
    /// joined by colons: "AA:BB:CC:DD:EE:FF".
    virtual std::string id() const = 0;

    /// What the adapter knows of the peripheral's advertisements; nothing
    /// when it holds no properties for it.
    virtual Async<std::optional<PeripheralProperties>> properties() = 0;

    virtual Async<bool> is_connected() = 0;
    /// Completes when the link is up; at once when it is up already. A
    /// disconnect while it is pending cancels it (it fails).
    virtual Async<void> connect() = 0;
    /// Takes the link down; every notification stream of the peripheral ends,
    /// and its subscriptions are gone. Succeeds when there is no link.
    virtual Async<void> disconnect() = 0;

    /// Completes when the peripheral's services and characteristics are known.
    virtual Async<void> discover_services() = 0;
    /// The services the last discovery found, ascending by UUID; empty
    /// before any discovery. No radio traffic.
    virtual std::vector<Service> services() const = 0;
    /// Every characteristic of those services, ascending by characteristic
    /// UUID, then by service UUID. No radio traffic.
    virtual std::vector<Characteristic> characteristics() const = 0;

    /// The characteristic's value.
    virtual Async<Bytes> read(const Characteristic& characteristic) = 0;
    /// Writes `value`; with response, completes when the peripheral has
    /// acknowledged the write.
    virtual Async<void> write(const Characteristic& characteristic, std::span<const std::uint8_t> value,
                              WriteType type) = 0;
    /// Turns on the characteristic's notifications (or indications).
    virtual Async<void> subscribe(const Characteristic& characteristic) = 0;

    /// A new stream of the peripheral's notifications: it sees, in arrival
    /// order, every notification of every subscribed characteristic that
    /// arrives after it was opened, independently of any other stream, and
    /// ends when the peripheral disconnects.
    virtual Async<NotificationStream> notifications() = 0;

    /// The signal strength the library last recorded for the peripheral; an
    /// error when it has none.
    virtual Async<std::int16_t> read_rssi() = 0;
};

using PeripheralHandle = std::shared_ptr<Peripheral>;

class Adapter {
public:
    virtual ~Adapter() = default;

    /// Starts collecting advertisements (restarts with the new filter when a
    /// scan runs already).
    virtual Async<void> start_scan(ScanFilter filter) = 0;
    /// Stops collecting; the peripherals seen so far stay listed.
    virtual Async<void> stop_scan() = 0;
    /// Every peripheral a scan has seen, in the library's order. A peripheral
    /// once seen stays listed for the life of the process.
    virtual Async<std::vector<PeripheralHandle>> peripherals() = 0;
};

using AdapterHandle = std::shared_ptr<Adapter>;

class Central {
public:
    virtual ~Central() = default;
    /// The system's Bluetooth adapters, in the library's order.
    virtual Async<std::vector<AdapterHandle>> adapters() = 0;
};

/// A central that lists no adapter: the back end's radio where no Bluetooth
/// stack is reachable.
std::shared_ptr<Central> no_adapter_central();

}  // namespace qorvi::ble
