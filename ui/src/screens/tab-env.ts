// What the device settings tabs (WiFi, About, Diagnostics) reach outside
// themselves: the Bluetooth link that sends device texts, the snapshot
// re-read, the stores, time and the console. The page builds one from its
// own (`pageTabEnv`); tests build theirs with fakes and a fake clock.

import type { BleServiceStatus } from '../bridge/types';
import type { BleStore } from '../stores/ble-store';
import type { DeviceDataStore } from '../stores/device-data-store';

export interface TabClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export interface TabEnv {
  /** Sends one device text over Bluetooth; answers the scan snapshot. */
  send(deviceId: string, text: string): Promise<BleServiceStatus>;
  /** Re-reads and stores the snapshot; none when the read failed (it is logged). */
  refreshSnapshot(): Promise<BleServiceStatus | null>;
  ble: BleStore;
  data: DeviceDataStore;
  clock: TabClock;
  log(...parts: unknown[]): void;
}

/** The device's entry in a snapshot, or none. */
export function entryOf(snapshot: BleServiceStatus | null | undefined, deviceId: string) {
  const devices = Array.isArray(snapshot?.discoveredDevices) ? snapshot.discoveredDevices : [];
  return devices.find((d) => d.deviceId === deviceId) ?? null;
}

/** Sends `text`, stores the answered snapshot and answers it. */
export async function sendAndStore(env: TabEnv, deviceId: string, text: string): Promise<BleServiceStatus> {
  const snapshot = await env.send(deviceId, text);
  env.ble.getState().setScanSnapshot(snapshot);
  return snapshot;
}

export const say = (env: TabEnv, text: string) => env.ble.getState().setScanMessage(text);

/** Re-reads the snapshot at each offset (ms from now, rising); settles after the last. */
export async function rereadAt(env: TabEnv, offsets: readonly number[]): Promise<void> {
  let at = 0;
  for (const offset of offsets) {
    await env.clock.sleep(offset - at);
    at = offset;
    await env.refreshSnapshot();
  }
}
