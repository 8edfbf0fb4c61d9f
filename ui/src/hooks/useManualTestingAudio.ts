// The audio members of Manual Testing: its levels, amplifier mode and chosen
// file, kept while the panel is shown, with the handlers that send them.

import { useEffect, useMemo, useRef, useState } from 'react';

import { manualAudioOperations, manualBrowser, MANUAL_AUDIO_DEFAULTS, type ManualAudioValues } from '../audio/manual';
import { audioBrowserEntries } from '../audio/rules';
import { bridge } from '../bridge';
import type { SoundSettings } from '../bridge/show-records';
import { operationsFor, routes } from '../routes';
import { refreshSnapshot, useBleStore, useDeviceDataStore } from '../stores';
import { audioCommand } from './useAmbientAudioControls';
import { useAmbientCommandQueue } from './useAmbientCommandQueue';
import { useShowEditor, useShowEditorStore } from './useShowEditor';
import { openDeviceNow } from './useStorageBrowser';

export function useManualTestingAudio() {
  const editor = useShowEditorStore();
  const queue = useAmbientCommandQueue();
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const editorDoc = useShowEditor((s) => s.timelineEditorResponse);
  const browser = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));
  const showJson = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId]?.['show.json'] : undefined));
  const [values, setValues] = useState<ManualAudioValues>(MANUAL_AUDIO_DEFAULTS);
  const valuesRef = useRef(values);
  valuesRef.current = values;

  const activeAmbientBrowser = useMemo(() => {
    const ambient = (showJson?.shows?.[0]?.sounds?.ambient ?? editorDoc?.shows?.[0]?.sounds?.ambient) as
      SoundSettings | undefined;
    return manualBrowser(browser, ambient);
  }, [browser, showJson, editorDoc]);
  const browserRef = useRef(activeAmbientBrowser);
  browserRef.current = activeAmbientBrowser;

  const operations = useMemo(() => {
    const ops = () => operationsFor(routes.operations, editor.getState().timelineDeviceId);
    return manualAudioOperations({
      open: () => openDeviceNow(editor),
      values: () => valuesRef.current,
      set: (changes) => {
        valuesRef.current = { ...valuesRef.current, ...changes };
        setValues(valuesRef.current);
      },
      command: audioCommand,
      queue: { send: queue.send, reset: queue.reset, restartChain: queue.restartChain },
      browserStorage: () => browserRef.current.storage || 'SD',
      sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
      audioControl: (action, value) => ops().audioControl(action, value),
      playAudio: (path, storage) => ops().playAudio(path, storage),
      setSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
      refreshSnapshot: async () => void (await refreshSnapshot()),
      say: (text) => useBleStore.getState().setScanMessage(text),
      setTimer: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimer: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
  }, [editor, queue]);
  useEffect(() => () => operations.dispose(), [operations]);

  return {
    ...values,
    ...operations,
    activeAmbientBrowser,
    ambientBrowserEntries: audioBrowserEntries(activeAmbientBrowser.entries),
  };
}

export type ManualTestingAudioControls = ReturnType<typeof useManualTestingAudio>;
