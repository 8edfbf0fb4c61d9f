// The events the back end emits, by name, with the payload each carries.
// Listeners are typed by this map, so a misspelt name or a payload read
// wrongly fails the type check instead of never firing.

import type { BleServiceStatus } from './types';

/** One accepted status datagram of a LAN device. */
export interface LanStatusEvent {
  deviceId: string;
  /** The datagram's text, as the device sent it (usually JSON). */
  payload: string;
}

/** A firmware update's progress as a device reported it over Bluetooth. */
export interface OtaProgressEvent {
  deviceId: string;
  /** The text the device attached (usually JSON {"ota", "pct", "msg"}); empty when none. */
  payload: string;
}

export interface BackendEvents {
  /** The whole scan snapshot, after Bluetooth work that may have changed it. */
  'ble://snapshot': BleServiceStatus;
  'lan-status': LanStatusEvent;
  'ota-progress': OtaProgressEvent;
  /** The menu item "Check for Updates…" was chosen. */
  'menu://check-for-updates': null;
}

export type BackendEventName = keyof BackendEvents;
