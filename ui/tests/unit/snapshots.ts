// Scan snapshots as the back end answers them, for tests that hand the
// interface a device list: every member present, the rest as the test says.

import type { BleDeviceSnapshot, BleServiceStatus } from '../../src/bridge/types';

/** A managed device's entry, not connected, with `extra` over it. */
export const deviceEntry = (deviceId: string, extra: Partial<BleDeviceSnapshot> = {}): BleDeviceSnapshot => ({
  deviceId,
  name: null,
  status: 'managed',
  connectionState: 'disconnected',
  serviceDiscovered: false,
  characteristicCount: 0,
  commandCharacteristicReady: false,
  dataCharacteristicReady: false,
  statusCharacteristicReady: false,
  notificationsSubscribed: false,
  v1CommandCharacteristicReady: false,
  v1EventCharacteristicReady: false,
  pendingCommand: null,
  bufferedResponseKind: null,
  lastResponseCommand: null,
  lastResponsePayload: null,
  lastSeenRssi: null,
  earlyDataPayload: null,
  earlyOk: false,
  protocolFormat: 'json',
  isAdoptionProtocol: false,
  ...extra,
});

/** The members of a device that is connected and ready for commands. */
export const READY: Partial<BleDeviceSnapshot> = {
  connectionState: 'connected',
  commandCharacteristicReady: true,
  notificationsSubscribed: true,
};

/** A snapshot of these devices, with `extra` over it. */
export const scanSnapshot = (
  devices: BleDeviceSnapshot[],
  extra: Partial<BleServiceStatus> = {},
): BleServiceStatus => ({
  isScanning: false,
  transportReady: true,
  scanRequestCount: 0,
  pendingSessionCount: 0,
  lastEvent: '',
  discoveredDevices: devices,
  deviceIdMigrations: {},
  ...extra,
});
