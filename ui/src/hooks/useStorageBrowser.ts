// The audio browser's folder listing, `browse`, bound to the stores, the
// bridge, the open device's route and the shared holders of the provider.

import { useMemo, useRef } from 'react';

import { browse as browseFolder, type BrowseEnv } from '../audio/browse';
import { bridge } from '../bridge';
import { activeCommand, canControl } from '../devices/device-reads';
import { demoSimulator, operationsFor, routes } from '../routes';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../stores';
import { routeOf, type RouteId } from '../stores/routes';
import type { ShowEditorStore } from '../stores/show-editor-store';
import { useAmbientBrowser } from './useAmbientBrowser';
import { useShowEditorStore } from './useShowEditor';

export interface StorageBrowser {
  /** Lists one folder of a device's storage into its browser state. */
  browse(deviceId: string, storage: string, path: string): Promise<void>;
}

/** The open device as it stands now: its id, route, whether it takes commands, the command it still answers. */
export function openDeviceNow(editor: ShowEditorStore): {
  deviceId: string | null;
  route: RouteId;
  controllable: boolean;
  activeCommand: string | null;
} {
  const deviceId = editor.getState().timelineDeviceId;
  const entry = useBleStore.getState().scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId) ?? null;
  const routeState = useRouteStore.getState();
  const route = routeOf(routeState.routeByDevice, deviceId);
  const status = deviceId ? routeState.statusByDevice[deviceId] : undefined;
  return { deviceId, route, controllable: canControl(route, entry, status), activeCommand: activeCommand(entry) };
}

export function useStorageBrowser(): StorageBrowser {
  const holders = useAmbientBrowser();
  const editor = useShowEditorStore();
  const envRef = useRef<BrowseEnv | null>(null);
  envRef.current ??= {
    holders: {
      fileCache: holders.ambientFileCacheRef.current,
      processedPayload: holders.browserProcessedPayloadRef.current,
      pending: holders.pendingBrowserFetchRef,
    },
    openDevice: () => openDeviceNow(editor),
    browser: (id) => useDeviceDataStore.getState().ambientBrowserByDevice[id],
    setBrowser: (id, state) =>
      useDeviceDataStore.setState((s) => ({ ambientBrowserByDevice: { ...s.ambientBrowserByDevice, [id]: state } })),
    say: (text) => useBleStore.getState().setScanMessage(text),
    setSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
    sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
    getSnapshot: () => bridge.getBleScanSnapshot(),
    listFiles: (storage, path) =>
      operationsFor(routes.operations, editor.getState().timelineDeviceId).listFiles(storage, path),
    local: {
      hasLocalLibrary: () => demoSimulator().hasLocalLibrary(),
      listLocalFolder: (path) => demoSimulator().listLocalFolder(path),
    },
    sleep: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
  };
  return useMemo(() => ({ browse: (id, storage, path) => browseFolder(envRef.current!, id, storage, path) }), []);
}
