// The About tab's device-information actions: Refresh, which forgets the
// device's records so that the load sequences read them again, Refresh
// Storage over Bluetooth, and the one storage read of a route without it.

import { parseStorageInfo, type StorageInfo } from '../../bridge/device-replies';
import { errorText } from '../../bridge/invoke';
import type { RouteId } from '../../stores/routes';
import { rereadAt, say, sendAndStore, type TabEnv } from '../tab-env';

export const STORAGE_REREADS_MS = [400, 900, 1_800, 3_000];

export interface DeviceInfoEnv extends TabEnv {
  routeOf(deviceId: string): RouteId;
  clearRequestMarkers(deviceId: string): void;
  requestLanReload(deviceId: string): void;
  /** The ambient browser's mark of the device whose storage is being re-read. */
  storageRefresh: { get(): string | null; set(deviceId: string | null): void };
  /** The device's storage report over its route (the route operation `getStorage`). */
  getStorage(deviceId: string): Promise<string>;
}

/**
 * Whether About reads the storage record itself. Off Bluetooth (a WiFi
 * controller, the demo) Refresh Storage is disabled and no load sequence reads
 * the record, so while none is stored About reads it, once the device is under
 * control and idle.
 */
export function aboutReadsStorage(
  route: RouteId,
  control: boolean,
  activeCommand: string | null,
  stored: boolean,
): boolean {
  return route !== 'ble' && control && !activeCommand && !stored;
}

export function deviceInfoActions(env: DeviceInfoEnv) {
  function refresh(deviceId: string): void {
    env.clearRequestMarkers(deviceId);
    env.requestLanReload(deviceId);
    const without = <T>(m: Record<string, T>) => {
      const next = { ...m };
      delete next[deviceId];
      return next;
    };
    const d = env.data.getState();
    d.setSystemByDevice(without);
    d.setControllerPayloadByDevice(without);
    d.setBuildInfoByDevice(without);
    d.setWifiStatusByDevice(without);
  }

  async function refreshStorage(deviceId: string, activeCommand: string | null): Promise<void> {
    if (activeCommand) return;
    if (env.routeOf(deviceId) !== 'ble') {
      say(env, 'Storage info is only available over Bluetooth.');
      return;
    }
    env.storageRefresh.set(deviceId);
    say(env, `Refreshing storage info for ${deviceId}...`);
    try {
      await sendAndStore(env, deviceId, 'GET_STORAGE');
      say(env, `GET_STORAGE sent to ${deviceId}. Waiting for storage details.`);
      await rereadAt(env, STORAGE_REREADS_MS);
    } catch (e) {
      env.log('[storage] GET_STORAGE failed:', errorText(e));
      await env.refreshSnapshot();
      say(env, `GET_STORAGE failed: ${errorText(e)}`);
    } finally {
      if (env.storageRefresh.get() === deviceId) env.storageRefresh.set(null);
    }
  }

  /**
   * Reads the storage record over the device's route, as the Storage tab's
   * Refresh does there, and stores it. Answers it; none when the read failed
   * (only logged: nobody asked for it) or the answer was no storage report.
   */
  async function readStorage(deviceId: string): Promise<StorageInfo | null> {
    try {
      const info = parseStorageInfo(await env.getStorage(deviceId));
      if (info) env.data.getState().setAmbientStorageInfoByDevice((m) => ({ ...m, [deviceId]: info }));
      return info;
    } catch (e) {
      env.log('[storage] get_storage failed:', errorText(e));
      return null;
    }
  }

  return { refresh, refreshStorage, readStorage };
}
