// The interface's one set of stores, made over the page's local storage and
// bridge when the script loads. Tests make their own with the factories.

import { bridge } from '../bridge';
import { STORAGE_KEYS } from '../constants/storage-keys';
import { createLanStore, createRouteStore, loadLanKeys } from './routes';
import { browserStorage } from '../storage/local';
import { createProtectedRecords, hostSealing, type ProtectedKey } from '../storage/protected';
import { createBleActions } from './actions';
import { createBleStore } from './ble-store';
import { createDemoPlaybackStore } from './demo-playback-store';
import { createDeviceDataStore } from './device-data-store';
import { saveManagedDevices as saveManagedList, systemTimeZone, type ManagedDevice } from './managed-devices';

const storage = browserStorage();
const transport = bridge.activeTransport();

export const protectedRecords = createProtectedRecords(
  storage,
  hostSealing(transport ? (cmd, args) => transport.invoke(cmd, args) : null),
);

export const useBleStore = createBleStore(storage);
export const useDeviceDataStore = createDeviceDataStore(storage, systemTimeZone);
export const useDemoPlaybackStore = createDemoPlaybackStore();
export const useRouteStore = createRouteStore(storage);
export const useLanStore = createLanStore(storage, {
  read: () => protectedRecords.read(STORAGE_KEYS.lanKeys),
  write: (text) => void protectedRecords.write(STORAGE_KEYS.lanKeys, text),
});

export const { refreshSnapshot, startTimedScan, removeManagedDevice, renameDevice } = createBleActions({
  store: useBleStore,
  bridge,
  storage,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
});

export const saveManagedDevices = (devices: readonly ManagedDevice[]) => saveManagedList(storage, devices);

/** Unseals the credential records; run before the root renders. */
export async function primeProtectedRecords(): Promise<void> {
  await protectedRecords.prime();
  useLanStore.setState({ keyByDevice: loadLanKeys(protectedRecords.read(STORAGE_KEYS.lanKeys)) });
}

export const readProtected = (key: ProtectedKey) => protectedRecords.read(key);
export const writeProtected = (key: ProtectedKey, value: string | null) => protectedRecords.write(key, value);

export { browserStorage };
