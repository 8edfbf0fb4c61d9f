// Asks before a switch of trigger file or device, an open from elsewhere, or
// the window closing, replaces an open document that holds changes: with the
// window's own yes-or-no question, as the interface's other confirmations do.

import { useCallback, useEffect } from 'react';

import { setCloseCheck } from '../bridge';
import { maySwitchDocument, type DocumentSwitch, type OpenDocument } from '../show/document-switch';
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
