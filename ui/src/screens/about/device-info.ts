// The About tab's two device-information actions: Refresh, which forgets
// the device's records so that the load sequences read them again, and
// Refresh Storage over Bluetooth.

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

  return { refresh, refreshStorage };
}
