// The store actions that several screens share: re-read the snapshot, scan
// for 10 seconds (when the scan did start), remove a managed device and rename a device. Each reports
// through `scanMessage` and never throws.

import type { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/invoke';
import type { BleServiceStatus } from '../bridge/types';
import type { KeyValueStorage } from '../storage/local';
import type { BleStore } from './ble-store';
import { saveManagedDevices } from './managed-devices';

export const TIMED_SCAN_MS = 10_000;

export interface BleActionDeps {
  store: BleStore;
  bridge: Pick<Bridge, 'getBleScanSnapshot' | 'startBleScan' | 'stopBleScan' | 'unmanageBleDevice' | 'sendDeviceText'>;
  storage: KeyValueStorage | null;
  setTimeout: (fn: () => void, ms: number) => unknown;
  log?: Pick<Console, 'error'>;
}

export function createBleActions({ store, bridge, storage, setTimeout, log = console }: BleActionDeps) {
  const state = () => store.getState();
  const message = (text: string) => state().setScanMessage(text);
  const stored = (snapshot: BleServiceStatus) => state().setScanSnapshot(snapshot);

  async function refreshSnapshot(): Promise<BleServiceStatus | null> {
    try {
      const snapshot = await bridge.getBleScanSnapshot();
      stored(snapshot);
      return snapshot;
    } catch (e) {
      log.error('[ble] refresh snapshot failed:', errorText(e));
      return null;
    }
  }

  async function startTimedScan(): Promise<void> {
    state().setScanBusy(true);
    let started: BleServiceStatus;
    try {
      started = await bridge.startBleScan();
    } catch (e) {
      state().setScanBusy(false);
      await refreshSnapshot();
      message(`Start scan failed: ${errorText(e)}`);
      return;
    }
    state().setScanBusy(false);
    stored(started);
    // An answer that is not scanning (no adapter, a radio that refused) says why.
    if (!started.isScanning) {
      message(started.lastEvent);
      return;
    }
    message('BLE scan started. Scanning for 10 seconds...');
    // Each call stops the scan 10 s after its own start; a later call does not cancel it.
    setTimeout(() => {
      void bridge.stopBleScan().then(
        (snapshot) => {
          stored(snapshot);
          message('Scan complete.');
        },
        (e: unknown) => log.error('[ble] stop of the timed scan failed:', errorText(e)),
      );
    }, TIMED_SCAN_MS);
  }

  async function removeManagedDevice(deviceId: string): Promise<void> {
    message(`Removing ${deviceId}...`);
    try {
      stored(await bridge.unmanageBleDevice(deviceId));
      const remaining = state().cachedManagedDevices.filter((d) => d.deviceId !== deviceId);
      state().setCachedManagedDevices(remaining);
      saveManagedDevices(storage, remaining);
      message('Device removed from this application.');
    } catch (e) {
      await refreshSnapshot();
      message(`Failed to remove device: ${errorText(e)}`);
    } finally {
      state().setDisconnectModalDeviceId(null);
    }
  }

  async function renameDevice(deviceId: string, name: string): Promise<void> {
    message(`Renaming device ${deviceId}...`);
    try {
      stored(await bridge.sendDeviceText(deviceId, `SET_NAME:${name}`));
      message(`Device renamed to "${name}".`);
    } catch (e) {
      await refreshSnapshot();
      message(`Failed to rename device: ${errorText(e)}`);
    }
  }

  return { refreshSnapshot, startTimedScan, removeManagedDevice, renameDevice };
}

export type BleActions = ReturnType<typeof createBleActions>;
