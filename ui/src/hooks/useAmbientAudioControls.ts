// The open device's ambient and trigger audio: the settings as the controls
// show them, the sliders' local values, and the operations that change the
// editor's show, the device live and the device's show.json.

import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';

import {
  ambientOperations,
  audioSelection,
  ambientSoundOf,
  followLevels,
  readDeviceAudio,
  type AudioControlsEnv,
  type Levels,
} from '../audio/controls';
import {
  browserState,
  folderCacheKey,
  readStorage,
  storageLabel,
  storageSourceName,
  type PlaybackMode,
  type StorageKind,
} from '../audio/rules';
import { bridge } from '../bridge';
import {
  FALLBACK_GET_AUDIO_STATE,
  FALLBACK_GET_STORAGE,
  FALLBACK_SET_BASS,
  FALLBACK_SET_TREBLE,
  FALLBACK_SET_VOLUME,
  protocolCommand,
} from '../bridge/builtin-records';
import { buildProtocolCommandText } from '../bridge/helpers';
import type { Show, SoundSettings } from '../bridge/show-records';
import type { ProtocolCommand } from '../bridge/types';
import { mergeSound } from '../show/editing';
import { operationsFor, routes } from '../routes';
import { refreshSnapshot, useBleStore, useDeviceDataStore } from '../stores';
import { useAmbientBrowser } from './useAmbientBrowser';
import { useAmbientCommandQueue } from './useAmbientCommandQueue';
import { useShowEditor, useShowEditorStore } from './useShowEditor';
import { openDeviceNow, useStorageBrowser } from './useStorageBrowser';
import { heldOnDevice, type TimelineView } from './useTimelineView';

const FALLBACKS: Record<string, ProtocolCommand> = {
  SET_VOLUME: FALLBACK_SET_VOLUME,
  SET_BASS: FALLBACK_SET_BASS,
  SET_TREBLE: FALLBACK_SET_TREBLE,
  GET_STORAGE: FALLBACK_GET_STORAGE,
  GET_AUDIO_STATE: FALLBACK_GET_AUDIO_STATE,
};

export function audioCommand(name: string): ProtocolCommand {
  return protocolCommand(useBleStore.getState().protocolInfo, name, FALLBACKS[name] ?? FALLBACK_SET_VOLUME);
}

export function useAmbientAudioControls(bootstrapInFlightRef: MutableRefObject<boolean>, view: TimelineView) {
  const ambient = useAmbientBrowser();
  const editorStore = useShowEditorStore();
  const queue = useAmbientCommandQueue();
  const { browse } = useStorageBrowser();
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const show = view.selectedTimelineShow;

  const showJson = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId]?.['show.json'] : undefined));
  const lastReply = useDeviceDataStore((s) => (deviceId ? s.showResponsesByDevice[deviceId] : undefined));
  const audioState = useDeviceDataStore((s) => (deviceId ? s.ambientAudioStateByDevice[deviceId] : undefined));
  const storageInfo = useDeviceDataStore((s) => (deviceId ? s.ambientStorageInfoByDevice[deviceId] : undefined));
  const browser = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));

  const selection = useMemo(
    () =>
      audioSelection({
        ambient: ambientSoundOf(deviceId, showJson, lastReply, show),
        trigger: (show?.sounds?.trigger as SoundSettings | undefined) ?? null,
        audioState,
        storageInfo,
        browser,
      }),
    [deviceId, showJson, lastReply, show, audioState, storageInfo, browser],
  );
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  // The sliders' own values follow the settings, except an ambient slider being dragged.
  const [localVolume, setLocalVolume] = useState(selection.ambientLevels.volume);
  const [localBass, setLocalBass] = useState(selection.ambientLevels.bass);
  const [localTreble, setLocalTreble] = useState(selection.ambientLevels.treble);
  const [localGain, setLocalGain] = useState(selection.ambientLevels.gain);
  const [localTriggerVolume, setLocalTriggerVolume] = useState(selection.triggerLevels.volume);
  const [localTriggerBass, setLocalTriggerBass] = useState(selection.triggerLevels.bass);
  const [localTriggerTreble, setLocalTriggerTreble] = useState(selection.triggerLevels.treble);
  const [localTriggerGain, setLocalTriggerGain] = useState(selection.triggerLevels.gain);
  const sliderDraggingRef = useRef<Partial<Record<keyof Levels, boolean>>>({});
  const sliderLatestRef = useRef<Levels>({ ...selection.ambientLevels });

  const { volume, bass, treble, gain } = selection.ambientLevels;
  useEffect(() => {
    const next = followLevels(sliderLatestRef.current, { volume, bass, treble, gain }, sliderDraggingRef.current);
    sliderLatestRef.current = next;
    setLocalVolume(next.volume);
    setLocalBass(next.bass);
    setLocalTreble(next.treble);
    setLocalGain(next.gain);
  }, [volume, bass, treble, gain]);
  const t = selection.triggerLevels;
  useEffect(() => {
    setLocalTriggerVolume(t.volume);
    setLocalTriggerBass(t.bass);
    setLocalTriggerTreble(t.treble);
    setLocalTriggerGain(t.gain);
  }, [t.volume, t.bass, t.treble, t.gain]);

  const localRef = useRef({ trigger: t });
  localRef.current = {
    trigger: { volume: localTriggerVolume, bass: localTriggerBass, treble: localTriggerTreble, gain: localTriggerGain },
  };
  const viewRef = useRef(view);
  viewRef.current = view;
  const previewRef = useRef(ambient.ambientPreviewDeviceId);
  previewRef.current = ambient.ambientPreviewDeviceId;

  const say = (text: string) => useBleStore.getState().setScanMessage(text);
  const open = useCallback(() => {
    const now = openDeviceNow(editorStore);
    return {
      deviceId: now.deviceId,
      route: now.route,
      controllable: now.controllable,
      busy: now.activeCommand !== null,
    };
  }, [editorStore]);
  const ops = useCallback(
    () => operationsFor(routes.operations, editorStore.getState().timelineDeviceId),
    [editorStore],
  );

  const operations = useMemo(() => {
    const env: AudioControlsEnv = {
      open,
      selectedShow: () => viewRef.current.selectedTimelineShow,
      updateSelectedShow: (change) => viewRef.current.updateSelectedTimelineShow(change),
      browser: (id) => useDeviceDataStore.getState().ambientBrowserByDevice[id],
      showJson: (id) => {
        const data = useDeviceDataStore.getState();
        return data.deviceShowCache[id]?.['show.json'] ?? data.showResponsesByDevice[id] ?? null;
      },
      storeShowJson: (id, doc) => {
        heldOnDevice(editorStore, id, 'show.json', doc);
        useDeviceDataStore.setState((s) => ({
          showResponsesByDevice: { ...s.showResponsesByDevice, [id]: doc },
          deviceShowCache: { ...s.deviceShowCache, [id]: { ...(s.deviceShowCache[id] ?? {}), 'show.json': doc } },
        }));
      },
      setSavingShowDeviceId: (id) => editorStore.getState().setSavingShowDeviceId(id),
      ambientLevels: () => ({ ...sliderLatestRef.current }),
      triggerLevels: () => localRef.current.trigger,
      command: audioCommand,
      send: (command, value, message) => void queue.send(command, value, message),
      writeFile: (file, content) => ops().writeFile(file, content),
      audioControl: (action, value) => ops().audioControl(action, value),
      playAudio: (path, storage) => ops().playAudio(path, storage),
      sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
      setSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
      refreshSnapshot: async () => void (await refreshSnapshot()),
      say,
      setPreviewDeviceId: (id) => ambient.setAmbientPreviewDeviceId(id),
      previewDeviceId: () => previewRef.current,
      sleep: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
      later: (fn, ms) => void globalThis.setTimeout(fn, ms),
    };
    return ambientOperations(env, () => selectionRef.current);
  }, [open, ops, editorStore, queue, ambient]);

  /** Shows the browser's folder: from the cache at once, else fetched now or once the device is idle. */
  const ensureListing = useCallback(() => {
    const id = editorStore.getState().timelineDeviceId;
    if (!id) return;
    const current = useDeviceDataStore.getState().ambientBrowserByDevice[id];
    const storage = readStorage(current?.storage ?? 'SD');
    const path = current?.path ?? selectionRef.current.selectedAmbientDirectory;
    const setBrowser = (state: ReturnType<typeof browserState>) =>
      useDeviceDataStore.setState((s) => ({ ambientBrowserByDevice: { ...s.ambientBrowserByDevice, [id]: state } }));
    const cached = ambient.ambientFileCacheRef.current[folderCacheKey(id, storage, path)];
    if (cached) {
      setBrowser(browserState(storage, path, { entries: cached, loaded: true }));
      return;
    }
    const now = open();
    if (!now.controllable) return;
    if (now.busy || bootstrapInFlightRef.current) {
      ambient.pendingBrowserFetchRef.current = { deviceId: id, storage, path };
      setBrowser(
        browserState(storage, path, {
          entries: current?.entries ?? [],
          loading: true,
          loaded: current?.loaded ?? false,
        }),
      );
      return;
    }
    void browse(id, storage, path);
  }, [editorStore, ambient, open, bootstrapInFlightRef, browse]);

  const openAmbientDialog = useCallback(() => {
    const s = selectionRef.current;
    const e = editorStore.getState();
    e.setAmbientDialogPickMode(s.selectedAmbientDirectoryPath && !s.selectedAmbientFilePath ? 'directory' : 'file');
    e.setAmbientDialogPendingFile(s.selectedAmbientFilePath);
    e.setAmbientDialogPendingDirectory(s.selectedAmbientDirectoryPath);
    e.setAmbientDialogMode(s.selectedAmbientMode);
    e.setAmbientDialogCustomOrder(s.selectedAmbientCustomOrder);
    e.setShowAmbientDialog(true);
    ensureListing();
  }, [editorStore, ensureListing]);

  const openTriggerDialog = useCallback(() => {
    const e = editorStore.getState();
    e.setTriggerDialogPendingFile(selectionRef.current.selectedTriggerFilePath);
    e.setShowTriggerDialog(true);
    ensureListing();
  }, [editorStore, ensureListing]);

  const handleAmbientRefresh = useCallback(() => {
    const now = open();
    if (!now.deviceId || !now.controllable) return;
    const id = now.deviceId;
    const cache = ambient.ambientFileCacheRef.current;
    for (const key of Object.keys(cache)) delete cache[key];
    // The listing last taken is forgotten with the cache, so that the same
    // answer to the next LIST_FILES counts as new and is read again.
    delete ambient.browserProcessedPayloadRef.current[id];
    useDeviceDataStore.setState((s) => {
      const without = <T>(map: Record<string, T>) => {
        const { [id]: _gone, ...rest } = map;
        return rest;
      };
      return {
        ambientStorageInfoByDevice: without(s.ambientStorageInfoByDevice),
        ambientBrowserByDevice: without(s.ambientBrowserByDevice),
        ambientAudioStateByDevice: without(s.ambientAudioStateByDevice),
      };
    });
    say('Refreshing ambient data…');
  }, [open, ambient]);

  /**
   * The browsers' "Refresh": the ambient data read again, and the folder on
   * show listed again at once, so the list the user looks at does not stay
   * empty until some other step wants the audio.
   */
  const handleBrowserRefresh = useCallback(() => {
    const now = open();
    if (!now.deviceId || !now.controllable) return;
    const id = now.deviceId;
    const current = useDeviceDataStore.getState().ambientBrowserByDevice[id];
    handleAmbientRefresh();
    if (current) void browse(id, current.storage, current.path);
  }, [open, handleAmbientRefresh, browse]);

  const deviceRead = useCallback(
    (which: 'storage' | 'audio', id: string) =>
      readDeviceAudio(
        {
          open,
          command: audioCommand,
          sendText: (deviceId, command) => bridge.sendDeviceText(deviceId, buildProtocolCommandText(command, '')),
          setSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
          refreshSnapshot: async () => void (await refreshSnapshot()),
          say,
          mark: (deviceId, on) => {
            const set =
              which === 'storage' ? ambient.setAmbientStorageRefreshDeviceId : ambient.setAmbientAudioRefreshDeviceId;
            set((current) => (on ? deviceId : current === deviceId ? null : current));
          },
        },
        which,
        id,
      ),
    [open, ambient],
  );
  const handleAmbientRefreshStorage = useCallback((id: string) => deviceRead('storage', id), [deviceRead]);
  const handleAmbientRefreshAudioState = useCallback((id: string) => deviceRead('audio', id), [deviceRead]);

  /** Shows the storage's root in the browser: cached at once, else listed. */
  const showStorageRoot = useCallback(
    (id: string, storage: StorageKind) => {
      const cached = ambient.ambientFileCacheRef.current[folderCacheKey(id, storage, '/')];
      const setBrowser = (state: ReturnType<typeof browserState>) =>
        useDeviceDataStore.setState((s) => ({ ambientBrowserByDevice: { ...s.ambientBrowserByDevice, [id]: state } }));
      if (cached) {
        setBrowser(browserState(storage, '/', { entries: cached, loaded: true }));
        say(`Switched to ${storageLabel(storage)} (cached).`);
        return;
      }
      setBrowser(browserState(storage, '/'));
      if (open().controllable || storage === 'LOCAL') void browse(id, storage, '/');
      else say(`Ambient source updated to ${storageLabel(storage)} in the show editor.`);
    },
    [ambient, open, browse],
  );

  const handleAmbientStorageSelect = useCallback(
    (storage: StorageKind) => {
      viewRef.current.updateSelectedTimelineShow((s: Show) =>
        mergeSound(s, 'ambient', { source: storageSourceName(storage), file: null }),
      );
      const id = editorStore.getState().timelineDeviceId;
      if (id) showStorageRoot(id, storage);
    },
    [editorStore, showStorageRoot],
  );

  /**
   * The storage selector's own correction to a storage the device offers: the
   * browser moves there, and the show keeps its ambient choice, since the user
   * chose nothing.
   */
  const handleAmbientStorageForce = useCallback(
    (storage: StorageKind) => {
      const id = editorStore.getState().timelineDeviceId;
      if (id) showStorageRoot(id, storage);
    },
    [editorStore, showStorageRoot],
  );

  return {
    ...selection,
    localVolume,
    setLocalVolume,
    localBass,
    setLocalBass,
    localTreble,
    setLocalTreble,
    localGain,
    setLocalGain,
    localTriggerVolume,
    setLocalTriggerVolume,
    localTriggerBass,
    setLocalTriggerBass,
    localTriggerTreble,
    setLocalTriggerTreble,
    localTriggerGain,
    setLocalTriggerGain,
    sliderDraggingRef,
    sliderLatestRef,
    openAmbientDialog,
    openTriggerDialog,
    handleAmbientRefresh,
    handleBrowserRefresh,
    handleAmbientRefreshStorage,
    handleAmbientRefreshAudioState,
    handleAmbientStorageSelect,
    handleAmbientStorageForce,
    ...operations,
    ambientPreviewDeviceId: ambient.ambientPreviewDeviceId,
    browse,
  };
}

export type AmbientAudioControls = ReturnType<typeof useAmbientAudioControls>;
export type { PlaybackMode };
