// Keeps the interface's picture of the Bluetooth side current and managed
// controllers connected: start-up reads, snapshot polling, the managed-list
// mirror, id migrations, the reconnect loops, the signal-strength poll and
// the LAN rediscovery cadence. The work is in devices/lifecycle.ts; this hook
// starts each piece and cancels it when what it depends on changes.

import { useEffect, useMemo, useRef, type MutableRefObject } from 'react';

import { bridge } from '../bridge';
import { clearRequestMarkers } from '../devices/request-markers';
import {
  isBleActive,
  LAN_REDISCOVERY_MS,
  migratedId,
  mirrorManaged,
  startDevicesViewLoop,
  startOpenDeviceLoop,
  startRssiPoll,
  startSnapshotPoll,
  startUp,
  type LifecycleDeps,
} from '../devices/lifecycle';
import { useShowEditor } from './useShowEditor';
import { routes } from '../routes';
import type { ViewId } from '../constants/views';
import { saveManagedDevices, useBleStore, useRouteStore } from '../stores';

export type RefreshDeviceFiles = () => Promise<void>;

const pageClock = {
  setTimeout: (fn: () => void, ms: number) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h: unknown) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn: () => void, ms: number) => globalThis.setInterval(fn, ms),
  clearInterval: (h: unknown) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export function useBleLifecycle(activeView: ViewId, refreshDeviceFilesRef: MutableRefObject<RefreshDeviceFiles>): void {
  const { timelineDeviceId, setTimelineDeviceId } = useShowEditor();
  const snapshot = useBleStore((s) => s.scanSnapshot);
  const managed = useBleStore((s) => s.cachedManagedDevices);
  const connectingDeviceId = useBleStore((s) => s.connectingDeviceId);
  const scanBusy = useBleStore((s) => s.scanBusy);

  const deps = useMemo<LifecycleDeps>(
    () => ({ bridge, clock: pageClock, ble: useBleStore, routes: useRouteStore, clearRequestMarkers, log: console }),
    [],
  );

  useEffect(() => startUp(deps), [deps]);

  const active = isBleActive({ snapshot, activeView, timelineDeviceId, managedCount: managed.length });
  useEffect(() => (active ? startSnapshotPoll(deps) : undefined), [active, deps]);

  useEffect(() => {
    const next = mirrorManaged(useBleStore.getState().cachedManagedDevices, snapshot);
    if (!next) return;
    useBleStore.getState().setCachedManagedDevices(next);
    saveManagedDevices(next);
  }, [snapshot.discoveredDevices, snapshot]);

  useEffect(() => {
    const to = migratedId(timelineDeviceId, snapshot.deviceIdMigrations);
    if (!to || !timelineDeviceId) return;
    console.log(`[ble] Timeline device migrated ${timelineDeviceId} → ${to} after UUID rotation`);
    setTimelineDeviceId(to);
  }, [snapshot.deviceIdMigrations, timelineDeviceId, setTimelineDeviceId]);

  useEffect(() => {
    if (!timelineDeviceId) return undefined;
    return startOpenDeviceLoop(deps, timelineDeviceId, {
      refreshDeviceFiles: () => refreshDeviceFilesRef.current(),
    });
  }, [timelineDeviceId, deps, refreshDeviceFilesRef]);

  useEffect(
    () => (activeView === 'devices' ? startDevicesViewLoop(deps, timelineDeviceId) : undefined),
    [activeView, connectingDeviceId, scanBusy, timelineDeviceId, deps],
  );

  useEffect(() => startRssiPoll(deps), [managed, deps]);

  // The LAN rediscovery: on every change of the managed ids, and every minute.
  const ids = managed.map((d) => d.deviceId).join(',');
  const idsRef = useRef(ids);
  idsRef.current = ids;
  useEffect(() => {
    void routes.scanNetworkAndPromote(ids.split(',').filter((id) => id !== ''));
  }, [ids]);
  useEffect(() => {
    const timer = setInterval(
      () => void routes.scanNetworkAndPromote(idsRef.current.split(',').filter((id) => id !== '')),
      LAN_REDISCOVERY_MS,
    );
    return () => clearInterval(timer);
  }, []);
}
