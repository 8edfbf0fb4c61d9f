// Loads the open device's data over the network route, once per opening,
// when the route is healthy.

import { useEffect, useRef, useState, useSyncExternalStore, type MutableRefObject } from 'react';

import { runLanLoad } from '../devices/lan-load';
import { useShowEditor, useShowEditorStore } from './useShowEditor';
import { autoSelectFile } from './useDocumentSwitchGuard';
import { routes } from '../routes';
import { operationsFor } from '../routes/operations';
import { isLanRoute, routeOf } from '../stores/routes';
import type { ViewId } from '../constants/views';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../stores';

/** Devices whose data has been loaded, or is being loaded, over the network. */
export const lanLoadedDevices = new Set<string>();

let reloadCounter = 0;
const subscribers = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

/** Forgets that a device was loaded and wakes every gate, so that it loads again. */
export function requestLanReload(deviceId: string): void {
  lanLoadedDevices.delete(deviceId);
  reloadCounter += 1;
  for (const listener of [...subscribers]) listener();
}

/** Keeps only the open device as loaded (none when no device is open). */
export function pruneLanLoaded(openDeviceId: string | null): void {
  for (const id of [...lanLoadedDevices]) if (id !== openDeviceId) lanLoadedDevices.delete(id);
}

const log = (...args: unknown[]) => console.log(...args);

export function useLanLoadGate(
  activeView: ViewId,
  deviceTimezoneRef: MutableRefObject<string>,
): { lanLoading: boolean } {
  const editor = useShowEditor();
  const store = useShowEditorStore();
  const deviceId = editor.timelineDeviceId;
  const route = useRouteStore((s) => routeOf(s.routeByDevice, deviceId));
  const health = useRouteStore((s) => (deviceId ? s.statusByDevice[deviceId]?.health : undefined));
  const counter = useSyncExternalStore(subscribe, () => reloadCounter);
  const [lanLoading, setLanLoading] = useState(false);
  const runningRef = useRef(false);
  const openDeviceRef = useRef(deviceId);
  openDeviceRef.current = deviceId;

  useEffect(() => {
    pruneLanLoaded(deviceId);
  }, [deviceId]);

  useEffect(() => {
    if (activeView !== 'timeline' || !deviceId) return;
    const facts = { view: activeView, device: deviceId, route, health };
    if (!isLanRoute(route)) {
      log('[lan-bootstrap] gate: skip — not a LAN route', facts);
      return;
    }
    if (health !== 'connected') {
      log('[lan-bootstrap] gate: wait — route not green yet', facts);
      return;
    }
    if (lanLoadedDevices.has(deviceId) || runningRef.current) return;
    log('[lan-bootstrap] gate: START load', facts);
    lanLoadedDevices.add(deviceId);
    runningRef.current = true;
    setLanLoading(true);
    const isCurrent = () =>
      openDeviceRef.current === deviceId && isLanRoute(routeOf(useRouteStore.getState().routeByDevice, deviceId));
    void runLanLoad({
      deviceId,
      route,
      ops: operationsFor(routes.operations, deviceId),
      data: useDeviceDataStore,
      setScanMessage: (text) => useBleStore.getState().setScanMessage(text),
      isCurrent,
      timeZone: () => deviceTimezoneRef.current,
      selectTrigger: (file) => autoSelectFile(store, file, 0),
      log,
    })
      // The load has logged what escaped it; the page has nobody else to tell.
      .catch(() => {})
      .finally(() => {
        runningRef.current = false;
        setLanLoading(false);
      });
    // `lanLoading` is listed so that a device opened while another one's load
    // was still running is looked at again once that load ends.
  }, [activeView, deviceId, route, health, counter, lanLoading, deviceTimezoneRef]);

  return { lanLoading };
}
