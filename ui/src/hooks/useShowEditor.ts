// The show editor's store as hooks and screens read it, through selectors;
// ShowEditorProvider holds one store for the whole interface.
// `useShowEditor(selector)` re-renders its component only when the selected
// value changes; `useShowEditor()` gives the editor's shared keys and setters
// without the ones that change while the user works the timeline (the
// selection and the drag), so the wide readers are not re-rendered by a click
// or a drag step.

import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';

import {
  TIMELINE_WORK_KEYS,
  type ShowEditorState,
  type ShowEditorStore,
  type TimelineDrag,
} from '../stores/show-editor-store';
import { clipSourceKey, type ClipSource } from '../show/model';
import { requiredContext } from './context';

export type ShowEditorValue = Omit<ShowEditorState, (typeof TIMELINE_WORK_KEYS)[number]>;

export const showEditorContext = requiredContext<ShowEditorStore>(
  'useShowEditor must be used within a ShowEditorProvider',
);

/** The provider's store itself, for reading the latest state inside handlers. */
export const useShowEditorStore = showEditorContext.use;

const left = new Set<string>(TIMELINE_WORK_KEYS);
function shared(state: ShowEditorState): ShowEditorValue {
  const out: Record<string, unknown> = {};
  for (const key in state) if (!left.has(key)) out[key] = state[key as keyof ShowEditorState];
  return out as ShowEditorValue;
}

export function useShowEditor(): ShowEditorValue;
export function useShowEditor<T>(selector: (state: ShowEditorState) => T): T;
export function useShowEditor<T>(selector?: (state: ShowEditorState) => T): T | ShowEditorValue {
  const store = showEditorContext.use();
  // useShallow keeps the picked object while none of its keys changed.
  const wide = useShallow(shared);
  return useStore(store, (selector ?? wide) as (state: ShowEditorState) => T | ShowEditorValue);
}

/** Whether the clip is the selected one: true or false changes only for the clip gaining or losing it. */
export function useClipSelected(clipId: string): boolean {
  return useShowEditor((s) => s.selectedTimelineClipId === clipId);
}

/** How the clip is being dragged, or null: changes only for the clip the drag names. */
export function useClipDrag(clipId: string): TimelineDrag['mode'] | null {
  return useShowEditor((s) => (s.timelineInteraction?.clipId === clipId ? s.timelineInteraction.mode : null));
}

/** Which clip ids are a lane's: a set of them, or a test that needs none. */
export interface LaneClipIds {
  has(clipId: string): boolean;
}

/**
 * The selected clip's id when it is one of `clipIds` (a lane's clips), else
 * null: changes only for the lanes gaining or losing the selection, so a
 * lane reads it once for all its clips.
 */
export function useLaneSelection(clipIds: LaneClipIds): string | null {
  return useShowEditor((s) => {
    const id = s.selectedTimelineClipId;
    return id !== null && clipIds.has(id) ? id : null;
  });
}

/** The drag when it names one of `clipIds`, else null. */
export function useLaneDrag(clipIds: LaneClipIds): TimelineDrag | null {
  return useShowEditor((s) => {
    const drag = s.timelineInteraction;
    return drag && clipIds.has(drag.clipId) ? drag : null;
  });
}

/** The id of the clip whose event dialog is open when it is one of `clipIds`, else null. */
export function useLaneEdited(clipIds: LaneClipIds): string | null {
  return useShowEditor((s) => {
    const editor = s.timelineClipEditor as { source?: ClipSource } | null;
    if (!editor?.source) return null;
    const id = clipSourceKey(editor.source);
    return clipIds.has(id) ? id : null;
  });
}
