#pragma once
// qorvi-sim-bluez: a stand-in bluetoothd that exports the simulated
// controllers of a fleet file as org.bluez objects on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), so that the back end's BlueZ central can be
// driven end to end against the same fleets as the in-process radio.
//
// It is written from BlueZ's side: it serves the ObjectManager, Adapter1,
// Device1 and the GATT interfaces the way bluetoothd does, and behind them
// drives the fleet's simulated radio.
// - Discovery is per client: a second StartDiscovery of a client answers
//   org.bluez.Error.InProgress, a StopDiscovery without one
//   org.bluez.Error.Failed "No discovery started". A device object appears
//   (InterfacesAdded) once a discovery of a matching filter has seen it.
// - Connect links the simulated peripheral, discovers its services, exports
//   them as GattService1 / GattCharacteristic1 / GattDescriptor1 objects and
//   then sets Connected and ServicesResolved; Disconnect undoes it.
// - A subscribed characteristic's notifications become changes of its
//   Value; a link the device drops ends as Connected false.
// - A failure of the simulated radio answers org.bluez.Error.Failed with
//   its text.
// Properties are read through GetManagedObjects and PropertiesChanged (the
// Properties interface itself answers no members).

#include "sim/ble/fleet.hpp"

namespace qorvi::sim::bluez {

/// Serves `fleet` on the system bus until the process is ended; answers the
/// process exit code (1 with a line on standard error when the bus cannot be
/// reached or the name is taken).
int serve(Fleet fleet);

}  // namespace qorvi::sim::bluez
