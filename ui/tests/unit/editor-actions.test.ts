// The Show Editor's actions table: every control's action runs the editing
// operation it names, against the handlers of the moment it is run.

import { describe, expect, it, vi } from 'vitest';

import type { TimelineInteraction } from '../../src/hooks/useTimelineInteraction';
import type { TimelineClip, TimelineLane } from '../../src/show/lanes';
import {
  bindEditorActions,
  EDITOR_ACTIONS,
  type EditorActionContext,
  type EditorActionId,
} from '../../src/screens/show-editor/actions';

const outputLane = {
  id: 'output1',
  label: 'Output 1',
  target: { kind: 'output', outputId: 'output1' },
} as TimelineLane;
const triggerLane = { id: 'trigger-1', label: 'Trigger Audio', target: { kind: 'trigger' } } as TimelineLane;
const clip = { id: 'c' } as TimelineClip;
const event = {} as never;

/** A context whose every operation is a spy. */
function context(): EditorActionContext & { interaction: Record<string, ReturnType<typeof vi.fn>> } {
  const interaction = new Proxy({} as Record<string, ReturnType<typeof vi.fn>>, {
    get: (spies, name: string) => (spies[name] ??= vi.fn()),
  });
  return {
    interaction: interaction as unknown as TimelineInteraction & Record<string, ReturnType<typeof vi.fn>>,
    openOutputOptions: vi.fn(),
    openOutputAlerts: vi.fn(),
    openTriggerAudio: vi.fn(),
  } as never;
}

// Each action, the operation it must reach, what it is run with and what that operation receives.
const cases: Array<[EditorActionId, string, unknown[], unknown[]]> = [
  ['pressClip', 'handleTimelinePointerDown', [event, clip, 'resize-end'], [event, clip, 'resize-end']],
  ['openClip', 'handleTimelineClipDoubleClick', [event, clip, outputLane], [event, clip, outputLane]],
  ['clipMenu', 'handleTimelineClipContextMenu', [event, clip], [event, clip]],
  ['addEvent', 'handleTimelineTrackDoubleClick', [event, outputLane], [event, outputLane]],
  ['deleteMenuEvent', 'deleteContextMenuEvent', [], []],
  ['editOutputName', 'openTimelineOutputNameEditor', [outputLane], [outputLane]],
  ['toggleLane', 'handleToggleTimelineOutputEnabled', [outputLane], [outputLane]],
  ['toggleLane', 'handleToggleTriggerEnabled', [triggerLane], [triggerLane]],
  ['zoomIn', 'handleTimelineZoomIn', [], []],
  ['zoomOut', 'handleTimelineZoomOut', [], []],
  ['clearTriggers', 'handleClearTriggers', [], []],
  ['outputOptions', 'openOutputOptions', [outputLane], ['output1']],
  ['outputAlerts', 'openOutputAlerts', [outputLane], ['output1']],
  ['editTriggerAudio', 'openTriggerAudio', [], []],
];

describe('the editor actions', () => {
  it('cover every action of the table, each naming its control', () => {
    expect(new Set(cases.map(([id]) => id))).toEqual(new Set(Object.keys(EDITOR_ACTIONS)));
    for (const entry of Object.values(EDITOR_ACTIONS)) expect(entry.control).not.toBe('');
  });

  it.each(cases)('%s runs %s', (id, operation, args, expected) => {
    const c = context();
    const actions = bindEditorActions({ current: c });
    (actions[id] as (...a: unknown[]) => void)(...args);
    const own = (c as unknown as Record<string, ReturnType<typeof vi.fn>>)[operation];
    const spy = own ?? c.interaction[operation];
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy).toHaveBeenCalledWith(...expected);
  });

  it('keep their identity and run the handlers of the moment they are called', () => {
    const latest = { current: context() };
    const actions = bindEditorActions(latest);
    const zoomIn = actions.zoomIn;
    const before = latest.current;
    latest.current = context();
    zoomIn();
    expect(actions.zoomIn).toBe(zoomIn);
    expect(latest.current.interaction.handleTimelineZoomIn).toHaveBeenCalledTimes(1);
    expect(before.interaction.handleTimelineZoomIn).not.toHaveBeenCalled();
  });

  it('switch no lane but an output or the trigger audio', () => {
    const c = context();
    bindEditorActions({ current: c }).toggleLane({
      id: 'red-1',
      target: { kind: 'dmx-red', address: 1 },
    } as TimelineLane);
    expect(c.interaction.handleToggleTimelineOutputEnabled).not.toHaveBeenCalled();
    expect(c.interaction.handleToggleTriggerEnabled).not.toHaveBeenCalled();
  });
});
