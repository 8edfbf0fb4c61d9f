// Whether a switch that replaces the editor's open document may go ahead.
// The editor keeps no undo, so a document that differs from what was loaded
// or last saved is replaced only when the user agrees to drop its changes.

import { showFileKey, type ShowResponse } from './model';
import { hasUnsavedChanges } from './timeline-view';

/** The open document as the editor holds it. */
export interface OpenDocument {
  deviceId: string | null;
  /** The device file the editor shows. */
  fileName: string;
  document: ShowResponse | null;
  /** The document as loaded or last saved. */
  baseline: ShowResponse | null;
}

/**
 * What the user chose: another file of the device, another device, a document
 * from elsewhere, the device's copy of the open file read again (Refresh), or
 * to close the window (which drops the document).
 */
export type DocumentSwitch =
  | { kind: 'file'; fileName: string }
  | { kind: 'device'; deviceId: string | null }
  | { kind: 'open' }
  | { kind: 'reload' }
  | { kind: 'close' };

/** Whether the switch puts another document in the editor (choosing what is open already does not). */
export function replacesDocument(open: OpenDocument, to: DocumentSwitch): boolean {
  if (to.kind === 'file') return showFileKey(to.fileName) !== showFileKey(open.fileName);
  if (to.kind === 'device') return to.deviceId !== open.deviceId;
  return true;
}

/** The question to ask before the switch, or null when it loses nothing. */
export function discardQuestion(open: OpenDocument, to: DocumentSwitch): string | null {
  if (!replacesDocument(open, to) || !hasUnsavedChanges(open.document, open.baseline)) return null;
  return `Discard the changes to ${showFileKey(open.fileName)}?`;
}

/** Whether the switch may go ahead: it loses nothing, or the user agreed when asked. */
export function maySwitchDocument(
  open: OpenDocument,
  to: DocumentSwitch,
  confirm: (question: string) => boolean,
): boolean {
  const question = discardQuestion(open, to);
  return question === null || confirm(question);
}
