// What the Show Editor's controls do, in one table: each action names the
// control that runs it and what it does. Lanes, clips, menus and the footer
// run actions from the bound table instead of taking a handler each, so a
// screen that adds a control adds an action here, not a prop down the tree.

import type { MouseEvent, PointerEvent } from 'react';

import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { DragMode } from '../../show/editing';
import type { TimelineClip, TimelineLane } from '../../show/lanes';

/** What the actions act on: the editing operations and the screen's own dialogs. */
export interface EditorActionContext {
  interaction: TimelineInteraction;
  openOutputOptions(laneId: string): void;
  openOutputAlerts(laneId: string): void;
  openTriggerAudio(): void;
}

type Run<A extends unknown[]> = { control: string; run: (c: EditorActionContext, ...args: A) => void };
const action = <A extends unknown[]>(control: string, run: (c: EditorActionContext, ...args: A) => void): Run<A> => ({
  control,
  run,
});

export const EDITOR_ACTIONS = {
  pressClip: action(
    'a press on a clip (a move) or on one of its handles (a resize)',
    (c, e: PointerEvent<HTMLElement>, clip: TimelineClip, mode: DragMode) =>
      c.interaction.handleTimelinePointerDown(e, clip, mode),
  ),
  openClip: action(
    'a double-click on a clip: the event dialog',
    (c, e: MouseEvent<HTMLElement>, clip: TimelineClip, lane: TimelineLane) =>
      c.interaction.handleTimelineClipDoubleClick(e, clip, lane),
  ),
  clipMenu: action('a right-click on a clip: the event menu', (c, e: MouseEvent<HTMLElement>, clip: TimelineClip) =>
    c.interaction.handleTimelineClipContextMenu(e, clip),
  ),
  addEvent: action(
    'a double-click on an empty stretch of a lane: a new event',
    (c, e: MouseEvent<HTMLElement>, lane: TimelineLane) => c.interaction.handleTimelineTrackDoubleClick(e, lane),
  ),
  deleteMenuEvent: action('the event menu\'s "Delete event"', (c) => c.interaction.deleteContextMenuEvent()),
  editOutputName: action("an output lane's name button: the output name dialog", (c, lane: TimelineLane) =>
    c.interaction.openTimelineOutputNameEditor(lane),
  ),
  toggleLane: action("a lane's Enabled/Disabled switch", (c, lane: TimelineLane) => {
    if (lane.target.kind === 'output') c.interaction.handleToggleTimelineOutputEnabled(lane);
    else if (lane.target.kind === 'trigger') c.interaction.handleToggleTriggerEnabled(lane);
  }),
  outputOptions: action('an output lane\'s "Options"', (c, lane: TimelineLane) => c.openOutputOptions(lane.id)),
  outputAlerts: action("an output lane's fault alert button", (c, lane: TimelineLane) => c.openOutputAlerts(lane.id)),
  editTriggerAudio: action('the Trigger Audio lane\'s "Edit"', (c) => c.openTriggerAudio()),
  zoomIn: action('"+" (Zoom in timeline)', (c) => c.interaction.handleTimelineZoomIn()),
  zoomOut: action('"−" (Zoom out timeline)', (c) => c.interaction.handleTimelineZoomOut()),
  clearTriggers: action('"Clear Triggers"', (c) => c.interaction.handleClearTriggers()),
};

export type EditorActionId = keyof typeof EDITOR_ACTIONS;
type ArgsOf<K extends EditorActionId> = (typeof EDITOR_ACTIONS)[K] extends Run<infer A> ? A : never;
export type EditorActions = { [K in EditorActionId]: (...args: ArgsOf<K>) => void };

/**
 * The table bound to a context: functions that keep their identity for good
 * and run against whatever `latest.current` holds when they are called, so
 * the components holding them never re-render because a handler changed.
 */
export function bindEditorActions(latest: { readonly current: EditorActionContext }): EditorActions {
  const bound: Record<string, (...args: unknown[]) => void> = {};
  for (const [id, entry] of Object.entries(EDITOR_ACTIONS)) {
    const run = entry.run as (c: EditorActionContext, ...args: unknown[]) => void;
    bound[id] = (...args) => run(latest.current, ...args);
  }
  return bound as EditorActions;
}
