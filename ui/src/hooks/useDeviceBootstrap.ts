// Loads the open device's files over Bluetooth (checksums, show, listing,
// controller and trigger files), one step per run, reusing cached files whose
// checksum is unchanged.

import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';

import { bridge } from '../bridge';
import type { ProtocolCommand } from '../bridge/types';
import { emptyBootstrapMarks, type Progress } from '../devices/bootstrap';
import { refreshDeviceFiles, runBootstrapStep, type BootstrapEnv } from '../devices/bootstrap-runner';
import { emptyRouterMarks, type RouterMarks } from '../devices/reply-router';
import { useAmbientBrowser } from './useAmbientBrowser';
import { useShowEditor, useShowEditorStore } from './useShowEditor';
import { autoSelectFile, holdsUnsavedChanges } from './useDocumentSwitchGuard';
import { useDeviceControlGate } from './useDeviceControlGate';
import type { ViewId } from '../constants/views';
import { useBleStore, useDeviceDataStore } from '../stores';
import { requestLanReload } from './useLanLoadGate';

export type BootstrapProgress = Progress;

export interface DeviceBootstrap {
  handleRefreshDeviceFiles: () => Promise<void>;
  bootstrapProgress: BootstrapProgress | null;
  /** Set while a request of the file load is pending, across all devices. */
  bootstrapInFlightRef: MutableRefObject<boolean>;
  /** Devices whose show-discovery listing has been sent. */
  showDiscoverySentRef: MutableRefObject<Set<string>>;
  /** What the load awaits and what the reply router has applied, shared by both. */
  marks: RouterMarks;
}

export function useDeviceBootstrap(
  activeView: ViewId,
  _listFiles: ProtocolCommand,
  deviceTimezoneRef: MutableRefObject<string>,
): DeviceBootstrap {
  const bootstrapInFlightRef = useRef(false);
  const marksRef = useRef<RouterMarks | null>(null);
  // The folder cache and the listing last taken are the audio browser's, shared with it.
  const ambient = useAmbientBrowser();
  marksRef.current ??= {
    ...emptyRouterMarks(),
    ambientFileCache: ambient.ambientFileCacheRef.current,
    browserProcessedPayload: ambient.browserProcessedPayloadRef.current,
  };
  const marks = marksRef.current;
  const ownMarks = useRef(emptyBootstrapMarks()).current;
  const showDiscoverySentRef = useRef(marks.showDiscoverySent);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [retry, setRetry] = useState(0);
  const editor = useShowEditor();
  const store = useShowEditorStore();
  const editorRef = useRef(editor);
  editorRef.current = editor;
  const { timelineDeviceId: deviceId, canControlTimelineDevice, isBleRoute } = useDeviceControlGate();

  const md5s = useDeviceDataStore((s) => (deviceId ? s.deviceMd5sByDevice[deviceId] : undefined));
  const showCache = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId] : undefined));
  const showFilenames = useDeviceDataStore((s) => (deviceId ? s.deviceShowFilenames[deviceId] : undefined));
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const trigger = useDeviceDataStore((s) => (deviceId ? s.triggerByDevice[deviceId] : undefined));

  const envRef = useRef<BootstrapEnv | null>(null);
  envRef.current ??= {
    bridge,
    data: useDeviceDataStore,
    setScanSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
    setScanMessage: (text) => useBleStore.getState().setScanMessage(text),
    lastPayload: (id) =>
      useBleStore.getState().scanSnapshot.discoveredDevices.find((d) => d.deviceId === id)?.lastResponsePayload ?? null,
    setProgress,
    selectShowFile: (file) => autoSelectFile(store, file),
    // A load's first selection leaves the tab of an edited document alone.
    selectInputTab: (tab) => {
      if (!holdsUnsavedChanges(store)) store.getState().setActiveInputTab(tab);
    },
    marks: ownMarks,
    routerMarks: marks,
    inFlight: bootstrapInFlightRef,
    bumpRetry: () => setRetry((n) => n + 1),
    timeZone: () => deviceTimezoneRef.current,
    sleep: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
    setTimeout: (fn, ms) => void globalThis.setTimeout(fn, ms),
    log: (...args) => console.log(...args),
  };

  useEffect(() => {
    if (activeView !== 'timeline' || !deviceId || !canControlTimelineDevice || !isBleRoute) return;
    void runBootstrapStep(envRef.current!, deviceId).catch((e: unknown) => console.log('[bootstrap] step failed:', e));
  }, [
    activeView,
    deviceId,
    canControlTimelineDevice,
    isBleRoute,
    md5s,
    showCache,
    showFilenames,
    controller,
    trigger,
    retry,
  ]);

  const handleRefreshDeviceFiles = useCallback(async () => {
    const id = editorRef.current.timelineDeviceId;
    if (!id) return;
    requestLanReload(id);
    refreshDeviceFiles(envRef.current!, id);
  }, []);

  return { handleRefreshDeviceFiles, bootstrapProgress: progress, bootstrapInFlightRef, showDiscoverySentRef, marks };
}
