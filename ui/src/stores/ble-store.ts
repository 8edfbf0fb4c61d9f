// The Bluetooth side of the interface as the screens share it: the scan
// snapshot, the one status line, busy markers, modal targets and the managed
// list. The store saves nothing itself; callers persist the managed list.

import { create } from 'zustand';

import type { AppCapabilities, BleProtocolInfo, BleServiceStatus } from '../bridge/types';
import { BUILTIN_CAPABILITIES, BUILTIN_PROTOCOL_INFO } from '../bridge/builtin-records';
import type { KeyValueStorage } from '../storage/local';
import { cachedManagedDevices, type ManagedDevice } from './managed-devices';
import { storeSetters, type Setters } from './setters';

export interface BleStoreValues {
  devToolsOpen: boolean;
  cachedManagedDevices: ManagedDevice[];
  capabilities: AppCapabilities;
  protocolInfo: BleProtocolInfo;
  scanSnapshot: BleServiceStatus;
  scanMessage: string;
  scanBusy: boolean;
  connectingDeviceId: string | null;
  readingShowDeviceId: string | null;
  sendingCommandDeviceId: string | null;
  disconnectModalDeviceId: string | null;
  rssiByDevice: Record<string, number>;
  bleExclusiveDeviceId: string | null;
}

export type BleStoreState = BleStoreValues & Setters<BleStoreValues>;

export const INITIAL_SCAN_SNAPSHOT: BleServiceStatus = {
  isScanning: false,
  transportReady: false,
  scanRequestCount: 0,
  pendingSessionCount: 0,
  lastEvent: 'BLE status has not been loaded yet.',
  discoveredDevices: [],
  deviceIdMigrations: {},
};

export function initialBleValues(storage: KeyValueStorage | null): BleStoreValues {
  return {
    devToolsOpen: false,
    cachedManagedDevices: cachedManagedDevices(storage),
    capabilities: BUILTIN_CAPABILITIES,
    protocolInfo: BUILTIN_PROTOCOL_INFO,
    scanSnapshot: INITIAL_SCAN_SNAPSHOT,
    scanMessage: 'BLE idle.',
    scanBusy: false,
    connectingDeviceId: null,
    readingShowDeviceId: null,
    sendingCommandDeviceId: null,
    disconnectModalDeviceId: null,
    rssiByDevice: {},
    bleExclusiveDeviceId: null,
  };
}

export function createBleStore(storage: KeyValueStorage | null) {
  const initial = initialBleValues(storage);
  return create<BleStoreState>()((set, get) => ({ ...initial, ...storeSetters(initial, set, get) }));
}

export type BleStore = ReturnType<typeof createBleStore>;
