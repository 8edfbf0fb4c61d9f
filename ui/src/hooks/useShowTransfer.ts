// Sends the edited show or trigger file to the open device, switches the
// whole show on or off, and runs and stops it.

import { useMemo, useRef } from 'react';

import { bridge } from '../bridge';
import { useShowEditor, useShowEditorStore } from './useShowEditor';
import { latestEditorState } from '../stores/show-editor-store';
import { routes } from '../routes';
import { operationsFor } from '../routes/operations';
import { routeOf } from '../stores/routes';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../stores';
import { sequenceIdSource } from '../show/model';
import { createShowTransfer } from '../routes/show-transfer';
import { changedOnDevice } from '../show/timeline-view';
import { heldOnDevice } from './useTimelineView';

export function useShowTransfer(hasActiveTab: boolean) {
  const editor = useShowEditor();
  const store = useShowEditorStore();
  const latest = useRef({ editor, hasActiveTab });
  latest.current = { editor, hasActiveTab };
  return useMemo(
    () =>
      createShowTransfer({
        editor: {
          deviceId: () => latest.current.editor.timelineDeviceId,
          // The document as it is now, with what a field still holds: what was typed is what is sent.
          document: () => latestEditorState(store).timelineEditorResponse,
          hasActiveTab: () => latest.current.hasActiveTab,
          deviceCopyChanged: () => {
            const state = store.getState();
            return changedOnDevice({ baseline: state.timelineEditorBaseline, loaded: state.timelineEditorLoaded });
          },
          setDocument: (doc) => latest.current.editor.setTimelineEditorResponse(doc),
          setBaseline: (doc) => {
            latest.current.editor.setTimelineEditorBaseline(doc);
            latest.current.editor.setTimelineEditorLoaded(doc);
          },
          heldOnDevice: (deviceId, file, doc) => heldOnDevice(store, deviceId, file, doc),
          setSavingShowDeviceId: (id) => latest.current.editor.setSavingShowDeviceId(id),
          closeTriggerInitDialog: () => latest.current.editor.setTriggerInitDialog(null),
        },
        ble: useBleStore,
        data: useDeviceDataStore,
        route: (deviceId) => routeOf(useRouteStore.getState().routeByDevice, deviceId),
        ops: (deviceId) => operationsFor(routes.operations, deviceId),
        bridge,
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        newId: sequenceIdSource(),
        confirm: (question) => window.confirm(question),
      }),
    [],
  );
}
