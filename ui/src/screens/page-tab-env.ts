// The settings tabs' environment on the page: the routes' Bluetooth link, the
// page's stores and timers.

import { routes } from '../routes';
import { refreshSnapshot, useBleStore, useDeviceDataStore } from '../stores';
import type { TabEnv } from './tab-env';

export const pageTabEnv: TabEnv = {
  send: (deviceId, text) => routes.operations.link.read(deviceId, text),
  refreshSnapshot,
  ble: useBleStore,
  data: useDeviceDataStore,
  clock: {
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
  },
  log: (...parts) => console.log(...parts),
};
