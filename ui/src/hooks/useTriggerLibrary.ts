// The device's library of trigger programs, with this user's own listing
// state. Library reads of one device run one at a time, whoever asks.

import { useMemo, useState } from 'react';

import { bridge } from '../bridge';
import { askBeforeSwitch } from './useDocumentSwitchGuard';
import { useShowEditorStore, type ShowEditorValue } from './useShowEditor';
import { routes } from '../routes';
import { operationsFor } from '../routes/operations';
import { routeOf } from '../stores/routes';
import { useBleStore, useRouteStore } from '../stores';
import {
  createTriggerLibrary,
  INITIAL_LIBRARY_STATE,
  perDeviceQueue,
  type LibraryEditorPort,
  type LibraryState,
} from '../routes/trigger-library';
import { sequenceIdSource, type ShowResponse } from '../show/model';

const libraryReads = perDeviceQueue();

/**
 * The editor as the library and the file actions load into it and read from
 * it: its state as it is at the moment of asking (an open that waits on a
 * device compares what is open before and after the wait).
 */
export function editorPort(now: () => ShowEditorValue): LibraryEditorPort {
  // What a field still holds goes into the document before it is read or replaced.
  const latest = () => {
    now().commitHeldEdits();
    return now();
  };
  return {
    deviceId: () => now().timelineDeviceId,
    document: () => latest().timelineEditorResponse,
    selectedShowFilename: () => now().selectedShowFilename,
    load(doc: ShowResponse) {
      const e = now();
      e.setTimelineEditorResponse(doc);
      e.setTimelineEditorBaseline(doc);
      e.setTimelineEditorLoaded(doc);
      e.setSelectedShowId(doc.shows[0] ? String(doc.shows[0].id) : null);
    },
    mayReplace: () => askBeforeSwitch(latest(), { kind: 'open' }),
    setSavingShowDeviceId: (id) => now().setSavingShowDeviceId(id),
  };
}

export function useTriggerLibrary() {
  const store = useShowEditorStore();
  const [state, setState] = useState<LibraryState>(INITIAL_LIBRARY_STATE);
  const library = useMemo(
    () =>
      createTriggerLibrary({
        editor: editorPort(store.getState),
        ble: useBleStore,
        route: (deviceId) => routeOf(useRouteStore.getState().routeByDevice, deviceId),
        ops: (deviceId) => operationsFor(routes.operations, deviceId),
        bridge,
        sleep: (ms) => new Promise((r) => window.setTimeout(r, ms)),
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        newId: sequenceIdSource(),
        update: (change) => setState((s) => ({ ...s, ...change })),
        queue: libraryReads,
      }),
    [store],
  );
  return { ...state, ...library };
}

export type TriggerLibraryHook = ReturnType<typeof useTriggerLibrary>;
