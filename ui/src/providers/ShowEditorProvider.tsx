// The show editor's store for the whole interface: one store per provider,
// read through selectors. `useShowEditor(selector)` re-renders its component
// only when the selected value changes; `useShowEditor()` gives the editor's
// shared keys and setters without the ones that change while the user works
// the timeline (the selection and the drag), so the wide
// readers are not re-rendered by a click or a drag step.

import { useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';

import {
  createShowEditorStore,
  TIMELINE_WORK_KEYS,
  type ShowEditorState,
  type ShowEditorStore,
  type TimelineDrag,
} from '../stores/show-editor-store';
import { requiredContext } from './context';

export type ShowEditorValue = Omit<ShowEditorState, (typeof TIMELINE_WORK_KEYS)[number]>;

const OUTSIDE = 'useShowEditor must be used within a ShowEditorProvider';
const showEditor = requiredContext<ShowEditorStore>(OUTSIDE);

/** The provider's store itself, for reading the latest state inside handlers. */
export const useShowEditorStore = showEditor.use;

const left = new Set<string>(TIMELINE_WORK_KEYS);
function shared(state: ShowEditorState): ShowEditorValue {
  const out: Record<string, unknown> = {};
  for (const key in state) if (!left.has(key)) out[key] = state[key as keyof ShowEditorState];
  return out as ShowEditorValue;
}

export function useShowEditor(): ShowEditorValue;
export function useShowEditor<T>(selector: (state: ShowEditorState) => T): T;
export function useShowEditor<T>(selector?: (state: ShowEditorState) => T): T | ShowEditorValue {
  const store = showEditor.use();
  // useShallow keeps the picked object while none of its keys changed.
  const wide = useShallow(shared);
  return useStore(store, (selector ?? wide) as (state: ShowEditorState) => T | ShowEditorValue);
}

export function ShowEditorProvider({ children }: { children: ReactNode }) {
  const [store] = useState(createShowEditorStore);
  return <showEditor.Context.Provider value={store}>{children}</showEditor.Context.Provider>;
}

/** Whether the clip is the selected one: true or false changes only for the clip gaining or losing it. */
export function useClipSelected(clipId: string): boolean {
  return useShowEditor((s) => s.selectedTimelineClipId === clipId);
}

/** How the clip is being dragged, or null: changes only for the clip the drag names. */
export function useClipDrag(clipId: string): TimelineDrag['mode'] | null {
  return useShowEditor((s) => (s.timelineInteraction?.clipId === clipId ? s.timelineInteraction.mode : null));
}
