// Files every device reply that arrives in the scan snapshot into the device
// data store and the per-device file cache.

import { useRef, type MutableRefObject } from 'react';

import { bridge } from '../bridge';
import { routeReplies, type RouterMarks } from '../devices/reply-router';
import { useEveryChange } from './useEveryChange';
import { useShowEditor } from './useShowEditor';
import { useBleStore, useDeviceDataStore } from '../stores';
import { setterName } from '../stores/setters';

export function useSnapshotReplyRouter(marks: RouterMarks, deviceTimezoneRef: MutableRefObject<string>): void {
  const editor = useShowEditor();
  const editorRef = useRef(editor);
  editorRef.current = editor;

  useEveryChange(
    useBleStore,
    (s) => s.scanSnapshot.discoveredDevices,
    (devices) => {
      const state = useDeviceDataStore.getState();
      const result = routeReplies(devices, state, marks, deviceTimezoneRef.current || 'UTC');
      const setters = state as unknown as Record<string, (value: unknown) => void>;
      for (const [key, value] of Object.entries(result.changes)) setters[setterName(key)]!(value);
      for (const line of result.logs) console.log(...line);
      for (const dialog of result.dialogs) editorRef.current.setTriggerInitDialog(dialog);
      for (const save of result.saves) {
        bridge
          .saveBleCacheEntry(save.deviceId, save.key, save.md5, save.content)
          .catch((e: unknown) =>
            console.log(`[ble-cache] save ${save.what} failed:`, e instanceof Error ? e.message : e),
          );
      }
    },
  );
}
