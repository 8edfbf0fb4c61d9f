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

/** A device's cloud link came up or went down. */
export interface IotEvent {
  deviceId: string;
  event: 'connected' | 'disconnected';
}

/** A device's report on its firmware update. */
export interface OtaProgressEvent {
  deviceId: string;
  /** The device's progress text. */
  payload: string;
}

export interface BackendEvents {
  /** The whole scan snapshot, after Bluetooth work that may have changed it. */
  'ble://snapshot': BleServiceStatus;
  'lan-status': LanStatusEvent;
  'iot-event': IotEvent;
  'ota-progress': OtaProgressEvent;
  /** The menu item "Check for Updates…" was chosen. */
  'menu://check-for-updates': null;
}

export type BackendEventName = keyof BackendEvents;
