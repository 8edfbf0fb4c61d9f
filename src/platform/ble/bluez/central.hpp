#pragma once
// The central over the system's Bluetooth stack: BlueZ's objects on the
// system D-Bus (org.bluez: Adapter1, Device1, GattService1,
// GattCharacteristic1, GattDescriptor1 under its ObjectManager).
//
// - No system bus, or no org.bluez on it (bluetoothd not running), lists no
//   adapter; the adapters are the Adapter1 objects in object-path order.
// - A scan is SetDiscoveryFilter (the filter's UUIDs, transport "le") and
//   StartDiscovery; discovery is per client in BlueZ, so a start while our
//   own discovery runs (InProgress) and a stop without one ("No discovery
//   started") are no errors.
// - The peripherals are the adapter's Device1 objects in the order first
//   seen, each listed for the life of the process; their properties follow
//   PropertiesChanged.
// - Reads, writes and subscriptions address the GattCharacteristic1 objects
//   that discovery found under the device; notifications are the Value
//   changes of subscribed characteristics.
// - A failure carries BlueZ's error name and message:
//   "org.bluez.Error.Failed: Operation already in progress".

#include "platform/ble/central.hpp"

#include <memory>

namespace qorvi::ble::bluez {

/// A central on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). It
/// connects on first use, on a GDBus thread of its own.
std::shared_ptr<Central> system_central();

}  // namespace qorvi::ble::bluez
