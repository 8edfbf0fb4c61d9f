// A field of the open show whose text is kept in the field while the user
// types and written into the document as one edit: when typing pauses (for a
// field given a pause), when the field is left, and whenever something reads
// the document for the user (the editor store's held edits). A key then
// renders the field alone, not the editor and its timeline.

import { useCallback, useEffect, useRef, useState } from 'react';

import { useShowEditorStore } from './useShowEditor';

export interface HeldDraft {
  /** The text typed since the last commit, or null when the field shows the document's value. */
  draft: string | null;
  /** The field's new text, as typed. */
  change(text: string): void;
  /** Writes the draft into the document now (nothing without one). */
  commit(): void;
}

/**
 * The draft of one field. `write` puts a committed text into the document;
 * `pauseMs`, when given, commits once typing has paused that long; a new
 * `resetKey` (another show or file) drops the draft unwritten, so it never
 * lands in another show. A field that goes away commits what it holds.
 */
export function useHeldDraft(write: (text: string) => void, resetKey: unknown, pauseMs?: number): HeldDraft {
  const store = useShowEditorStore();
  const [draft, setDraft] = useState<string | null>(null);
  const latest = useRef({ write, text: null as string | null });
  latest.current.write = write;
  const hold = useRef<{ release: () => void; timer: number | undefined } | null>(null);

  const letGo = useCallback(() => {
    const h = hold.current;
    hold.current = null;
    if (!h) return;
    window.clearTimeout(h.timer);
    h.release();
  }, []);

  const commit = useCallback(() => {
    const text = latest.current.text;
    letGo();
    if (text === null) return;
    latest.current.text = null;
    setDraft(null);
    latest.current.write(text);
  }, [letGo]);

  const change = useCallback(
    (text: string) => {
      latest.current.text = text;
      setDraft(text);
      if (!hold.current) hold.current = { release: store.getState().holdEdit(commit), timer: undefined };
      if (pauseMs !== undefined) {
        window.clearTimeout(hold.current.timer);
        hold.current.timer = window.setTimeout(commit, pauseMs);
      }
    },
    [store, commit, pauseMs],
  );

  const seenKey = useRef(resetKey);
  useEffect(() => {
    if (Object.is(seenKey.current, resetKey)) return;
    seenKey.current = resetKey;
    letGo();
    latest.current.text = null;
    setDraft(null);
  }, [resetKey, letGo]);

  useEffect(() => commit, [commit]);

  return { draft, change, commit };
}
