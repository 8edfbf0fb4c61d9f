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
export type ShowEditorState = ShowEditorStoreValues & Setters<ShowEditorStoreValues>;

/** The keys that change while the user works the timeline, which the wide readers leave out. */
export const TIMELINE_WORK_KEYS = ['selectedTimelineClipId', 'timelineInteraction'] as const;

export function createShowEditorStore() {
  const initial: ShowEditorStoreValues = { ...initialShowEditorValues(), timelineInteraction: null };
  return create<ShowEditorState>()((set, get) => ({ ...initial, ...storeSetters(initial, set, get) }));
}

export type ShowEditorStore = ReturnType<typeof createShowEditorStore>;
