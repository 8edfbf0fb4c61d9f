// The show editor's state as a store: the keys of the editor's state table
// (show/editor-state.ts) with a setter each, plus the clip being dragged or
// resized. Components read it through narrow selectors, so a
// selection or a drag step re-renders only the clips it touches.

import { create } from 'zustand';

import { initialShowEditorValues, type ShowEditorValues } from './show-editor-state';
import { storeSetters, type Setters } from './setters';

/** The clip under the pointer while it is moved or resized. */
export interface TimelineDrag {
  clipId: string;
  mode: 'move' | 'resize-start' | 'resize-end';
}

export interface TimelineWorkValues {
  timelineInteraction: TimelineDrag | null;
}

export type ShowEditorStoreValues = ShowEditorValues & TimelineWorkValues;

/**
 * Edits a field holds back from the document while the user types (its text
 * goes into the document once typing pauses or the field is left), so that a
 * key costs the field alone rather than a render of the whole editor. Whatever
 * reads the document for the user (a send, a save, the unsaved question)
 * commits them first, so it sees everything typed.
 */
export interface HeldEdits {
  /** Holds a field's edit; `commit` writes it into the document. Answers the release, for once it is written. */
  holdEdit(commit: () => void): () => void;
  /** Writes every held edit into the document now. */
  commitHeldEdits(): void;
  /** Whether a field holds text not yet written into the document. */
  holdsEdits(): boolean;
}

export type ShowEditorState = ShowEditorStoreValues & Setters<ShowEditorStoreValues> & HeldEdits;

/**
 * The keys that change while the user works the timeline (the selection, the
 * drag, the event dialog's fields as they are typed), which the wide readers
 * leave out.
 */
export const TIMELINE_WORK_KEYS = [
  'selectedTimelineClipId',
  'timelineInteraction',
  'timelineClipEditor',
  'timelineClipEditorError',
] as const;

export function createShowEditorStore() {
  const initial: ShowEditorStoreValues = { ...initialShowEditorValues(), timelineInteraction: null };
  const held = new Set<() => void>();
  const edits: HeldEdits = {
    holdEdit(commit) {
      // Each hold its own entry, so that a field holding the same commit again is released once.
      const entry = () => commit();
      held.add(entry);
      return () => held.delete(entry);
    },
    commitHeldEdits() {
      for (const commit of [...held]) commit();
    },
    holdsEdits: () => held.size > 0,
  };
  return create<ShowEditorState>()((set, get) => ({ ...initial, ...storeSetters(initial, set, get), ...edits }));
}

/** The editor's state with every held edit written into the document: what a send, a save or a question reads. */
export function latestEditorState(store: ShowEditorStore): ShowEditorState {
  store.getState().commitHeldEdits();
  return store.getState();
}

export type ShowEditorStore = ReturnType<typeof createShowEditorStore>;
