// The page's routes: one set over the page's bridge, stores, timers and
// cloud session, with the demo device's simulator behind the demo host. The
// hooks through which screens use them live in hooks/.

import { bridge } from '../bridge';
import type { RegisteredDevice } from '../bridge/types';
import { createDemoSimulator, type AudioPlayer, type DemoSimulator } from '../demo/simulator';
import type { LocalLibraryState } from '../demo/local-library';
import { loadCloudSession } from '../interface-cloud/session-storage';
import {
  protectedRecords,
  useBleStore,
  useDemoPlaybackStore,
  useDeviceDataStore,
  useLanStore,
  useRouteStore,
} from '../stores';
import type { LanSimulator } from './env';
import type { DeviceRouteContext } from './operations';
import { createRoutes } from './routes';

export * from './errors';
export type { DeviceRouteContext, DeviceOperations, BleResult, OperationName } from './operations';
export { OPERATIONS, operationsFor } from './operations';
export type { ScanResult } from './health';
export { createRoutes, type Routes } from './routes';

let simulator: DemoSimulator | null = null;

/** The demo device's picked folder as its screens show it, and who listens for a change. */
let libraryState: LocalLibraryState = { folder: null, trackCount: 0 };
const libraryListeners = new Set<() => void>();
export const localLibraryState = (): LocalLibraryState => libraryState;
export function subscribeLocalLibrary(listener: () => void): () => void {
  libraryListeners.add(listener);
  return () => libraryListeners.delete(listener);
}

/** The demo device's simulator, made the first time the demo device is used. */
export function demoSimulator(): DemoSimulator {
  simulator ??= createDemoSimulator({
    now: () => Date.now(),
    timers: {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
      clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
    },
    createPlayer: () => new Audio() as unknown as AudioPlayer,
    urls: {
      create: (file) => URL.createObjectURL(file as unknown as Blob),
      revoke: (url) => URL.revokeObjectURL(url),
    },
    publish: (deviceId, state) => useDemoPlaybackStore.getState().publish(deviceId, state),
    reset: (deviceId) => useDemoPlaybackStore.getState().reset(deviceId),
    onLibraryChange: (state) => {
      libraryState = state;
      for (const listener of libraryListeners) listener();
    },
  });
  return simulator;
}

/** The cloud device list as the provider last loaded it. */
let cloudDevices: readonly RegisteredDevice[] = [];

/** Keeps the routes' view of the cloud device list current (useCloudDeviceList calls it). */
export function setCloudDeviceList(list: readonly RegisteredDevice[]): void {
  cloudDevices = list;
}

export const routes = createRoutes({
  bridge,
  clock: {
    now: () => Date.now(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  },
  routes: useRouteStore,
  lan: useLanStore,
  data: useDeviceDataStore,
  ble: useBleStore,
  cloud: () => ({ session: loadCloudSession(protectedRecords, Date.now), devices: cloudDevices }),
  simulator: () => demoSimulator() as unknown as LanSimulator,
  sha256: (bytes) => crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>),
  log: (line) => console.log(line),
});

/** The fault store's two operations, on a context it built. */
export const ackFaults = (ctx: DeviceRouteContext) => routes.ackFaults(ctx);
export const resetFaultCounts = (ctx: DeviceRouteContext) => routes.resetFaultCounts(ctx);
/** A fresh context of a device, as every operation builds it. */
export const buildDeviceRouteContext = (deviceId: string | null) => routes.operations.buildContext(deviceId);
