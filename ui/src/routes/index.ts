// The page's routes: one set over the page's bridge, stores, timers and
// cloud session, with the demo device's simulator behind the demo host; and
// the hooks through which screens use them.

import { useEffect, useMemo } from 'react';

import { bridge } from '../bridge';
import type { RegisteredDevice } from '../bridge/types';
import { createDemoSimulator, type AudioPlayer, type DemoSimulator } from '../demo/simulator';
import { loadCloudSession } from '../interface-cloud/session-storage';
import { useCloudDevices } from '../hooks/useCloudDevices';
import { useShowEditor } from '../hooks/useShowEditor';
import { protectedRecords, useBleStore, useDemoPlaybackStore, useDeviceDataStore, useLanStore, useRouteStore } from '../stores';
import { activeCommand, bleLinkReady } from '../devices/device-reads';
import type { LanSimulator } from './env';
import { operationsFor, type DeviceOperations, type DeviceRouteContext } from './operations';
import { createRoutes } from './routes';
import { isLanRoute, routeOf, type RouteId } from '../stores/routes';

export * from './errors';
export * from '../stores/routes';
export type { DeviceRouteContext, DeviceOperations, BleResult, OperationName } from './operations';
export { OPERATIONS } from './operations';
export type { ScanResult } from './health';
export { createRoutes, type Routes } from './routes';

let simulator: DemoSimulator | null = null;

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
  });
  return simulator;
}

/** The cloud device list as the provider last loaded it. */
let cloudDevices: readonly RegisteredDevice[] = [];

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

/** Keeps the routes' view of the cloud device list current. */
function useCloudDeviceList(): void {
  const { cloudDevices: list } = useCloudDevices();
  useEffect(() => {
    cloudDevices = list;
  }, [list]);
}

/** The operations on the device open in the workspace, over its current route. */
export function useDeviceOperations(): DeviceOperations & { deviceId: string | null; route: RouteId; isLan: boolean } {
  useCloudDeviceList();
  const { timelineDeviceId } = useShowEditor();
  const route = useRouteStore((s) => routeOf(s.routeByDevice, timelineDeviceId));
  return useMemo(
    () => ({
      deviceId: timelineDeviceId,
      route,
      isLan: isLanRoute(route),
      ...operationsFor(routes.operations, timelineDeviceId),
    }),
    [timelineDeviceId, route],
  );
}

/** The fault store's two operations, on a context it built. */
export const ackFaults = (ctx: DeviceRouteContext) => routes.ackFaults(ctx);
export const resetFaultCounts = (ctx: DeviceRouteContext) => routes.resetFaultCounts(ctx);
/** A fresh context of a device, as every operation builds it. */
export const buildDeviceRouteContext = (deviceId: string | null) => routes.operations.buildContext(deviceId);

/** Whether the open device can take commands now, and what it is still answering. */
export function useDeviceControlGate() {
  const { timelineDeviceId } = useShowEditor();
  const entry = useBleStore(
    (s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId) ?? null,
  );
  const route = useRouteStore((s) => routeOf(s.routeByDevice, timelineDeviceId));
  const health = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId]?.health : undefined));
  const bleReady = bleLinkReady(entry);
  const isBleRoute = route === 'ble';
  return {
    timelineDeviceId,
    timelineTargetDevice: entry,
    route,
    isBleRoute,
    bleReady,
    canControlTimelineDevice: isBleRoute ? bleReady : health === 'connected',
    timelineDeviceActiveCommand: activeCommand(entry),
  };
}

/** The check of a device's current route, writing its status. */
export function useRouteValidation(): { validateRoute: typeof routes.validateRoute } {
  useCloudDeviceList();
  return { validateRoute: routes.validateRoute };
}
