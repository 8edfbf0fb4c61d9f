// Asks before a switch of trigger file or device, an open from elsewhere, or
// the window closing, replaces an open document that holds changes: with the
// window's own yes-or-no question, as the interface's other confirmations do.

import { useCallback, useEffect } from 'react';

import { setCloseCheck } from '../bridge';
import { discardQuestion, maySwitchDocument, type DocumentSwitch, type OpenDocument } from '../show/document-switch';
import { hasUnsavedChanges } from '../show/timeline-view';
import { latestEditorState, type ShowEditorStore } from '../stores/show-editor-store';
import type { ShowEditorValue } from './useShowEditor';
import { useShowEditorStore } from './useShowEditor';

type EditorKeys = Pick<
  ShowEditorValue,
  'timelineDeviceId' | 'selectedShowFilename' | 'timelineEditorResponse' | 'timelineEditorBaseline'
>;

export function openDocumentOf(editor: EditorKeys): OpenDocument {
  return {
    deviceId: editor.timelineDeviceId,
    fileName: editor.selectedShowFilename,
    document: editor.timelineEditorResponse,
    baseline: editor.timelineEditorBaseline,
  };
}

/** Whether the switch may go ahead, asking the user when it would drop changes. */
export function askBeforeSwitch(editor: EditorKeys, to: DocumentSwitch): boolean {
  return maySwitchDocument(openDocumentOf(editor), to, (question) => window.confirm(question));
}

/**
 * Whether the user's reload of the open device's files may go ahead, asking
 * when it would drop changes. Agreed, the document goes back to its baseline,
 * so that the load rule takes the device's copy when it comes in.
 */
export function askBeforeReload(store: ShowEditorStore): boolean {
  const state = latestEditorState(store);
  const question = discardQuestion(openDocumentOf(state), { kind: 'reload' });
  if (question === null) return true;
  if (!window.confirm(question)) return false;
  state.setTimelineEditorResponse(state.timelineEditorBaseline);
  state.setTimelineEditorLoaded(state.timelineEditorBaseline);
  return true;
}

/** Whether the open document holds unsaved changes, a field's held text included. */
export function holdsUnsavedChanges(store: ShowEditorStore): boolean {
  const state = latestEditorState(store);
  return hasUnsavedChanges(state.timelineEditorResponse, state.timelineEditorBaseline);
}

/**
 * Selects a file (and input tab) the application chose by itself: a load's
 * first file, a tab that gave way. Another file is not selected while the
 * open document holds unsaved changes: the user's selection stands, so the
 * editor keeps their document.
 */
export function autoSelectFile(store: ShowEditorStore, fileName: string, tab?: number): void {
  const { selectedShowFilename, activeInputTab, setSelectedShowFilename, setActiveInputTab } = store.getState();
  if (fileName !== selectedShowFilename) {
    if (holdsUnsavedChanges(store)) return;
    setSelectedShowFilename(fileName);
  }
  if (tab !== undefined && tab !== activeInputTab) setActiveInputTab(tab);
}

/** The user's reload (↺ Refresh, a retry of a failed load): asks first when it would drop changes. */
export function useRefreshGuard(refresh: () => Promise<void>): () => Promise<void> {
  const store = useShowEditorStore();
  return useCallback(async () => {
    if (askBeforeReload(store)) await refresh();
  }, [store, refresh]);
}

/** The guard over the editor's latest state, for handlers. */
export function useDocumentSwitchGuard(): (to: DocumentSwitch) => boolean {
  const store = useShowEditorStore();
  return useCallback((to: DocumentSwitch) => askBeforeSwitch(latestEditorState(store), to), [store]);
}

/**
 * While mounted, the window asks the page before it closes (Quit, Close
 * Window, the close button), and the page asks the user when the open
 * document holds changes.
 */
export function useCloseGuard(store: ShowEditorStore): void {
  useEffect(() => {
    setCloseCheck(() => askBeforeSwitch(latestEditorState(store), { kind: 'close' }));
    return () => setCloseCheck(null);
  }, [store]);
}
