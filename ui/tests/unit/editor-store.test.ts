// @vitest-environment happy-dom
// The show editor's store as components read it: a probe per clip and per
// lane counts its renders, so a selection or a drag that re-rendered more than
// the clips or lanes it touches shows here.

import { act, createElement, type FC } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import {
  useClipDrag,
  useClipSelected,
  useLaneDrag,
  useLaneEdited,
  useLaneSelection,
  useShowEditor,
  useShowEditorStore,
} from '../../src/hooks/useShowEditor';
import { ShowEditorProvider } from '../../src/providers/ShowEditorProvider';
import type { ShowEditorStore } from '../../src/stores/show-editor-store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CLIPS = Array.from({ length: 40 }, (_, i) => `clip-${i}`);
// Lanes holding the clips above, read as a lane's track reads them.
// Lane d holds clips by the keys of their sources, as the event dialog names them.
const LANES = {
  a: new Set(CLIPS.slice(0, 10)),
  b: new Set(CLIPS.slice(10, 30)),
  c: new Set(CLIPS.slice(30)),
  d: new Set(['output:output1:e1', 'output:output1:e2']),
};

let root: Root;
let store: ShowEditorStore;
let renders: Map<string, number>;
let laneRenders: Map<string, number>;

const count = (name: string) => renders.set(name, (renders.get(name) ?? 0) + 1);

const ClipProbe: FC<{ id: string }> = ({ id }) => {
  useClipSelected(id);
  useClipDrag(id);
  count(id);
  return null;
};
// A reader of the editor's shared keys, as the screens and hooks are.
const WideProbe: FC = () => {
  useShowEditor();
  count('wide');
  return null;
};
const LaneProbe: FC<{ name: string; ids: ReadonlySet<string> }> = ({ name, ids }) => {
  useLaneSelection(ids);
  useLaneDrag(ids);
  useLaneEdited(ids);
  laneRenders.set(name, (laneRenders.get(name) ?? 0) + 1);
  return null;
};
const StoreProbe: FC = () => {
  store = useShowEditorStore();
  return null;
};

/** The probes (the clip and wide ones, or the lane ones) that rendered again since the last call. */
function rendered(of: 'clips' | 'lanes' = 'clips'): string[] {
  const counts = of === 'clips' ? renders : laneRenders;
  const again = [...counts].filter(([, n]) => n > 0).map(([name]) => name);
  for (const name of counts.keys()) counts.set(name, 0);
  return again.sort();
}

beforeEach(() => {
  renders = new Map();
  laneRenders = new Map();
  root = createRoot(document.createElement('div'));
  act(() =>
    root.render(
      createElement(
        ShowEditorProvider,
        null,
        createElement(StoreProbe),
        createElement(WideProbe),
        ...CLIPS.map((id) => createElement(ClipProbe, { key: id, id })),
        ...Object.entries(LANES).map(([name, ids]) => createElement(LaneProbe, { key: name, name, ids })),
      ),
    ),
  );
  expect(rendered()).toHaveLength(CLIPS.length + 1);
  expect(rendered('lanes')).toEqual(['a', 'b', 'c', 'd']);
});

afterEach(() => act(() => root.unmount()));

describe('the show editor store', () => {
  it('re-renders only the clip that gains the selection and the one that loses it', () => {
    act(() => store.getState().setSelectedTimelineClipId('clip-3'));
    expect(rendered()).toEqual(['clip-3']);
    act(() => store.getState().setSelectedTimelineClipId('clip-17'));
    expect(rendered()).toEqual(['clip-17', 'clip-3']);
    act(() => store.getState().setSelectedTimelineClipId('clip-17'));
    expect(rendered()).toEqual([]);
    act(() => store.getState().setSelectedTimelineClipId(null));
    expect(rendered()).toEqual(['clip-17']);
  });

  it('re-renders only the dragged clip while the drag starts, changes mode and ends', () => {
    act(() => store.getState().setTimelineInteraction({ clipId: 'clip-5', mode: 'move' }));
    expect(rendered()).toEqual(['clip-5']);
    act(() => store.getState().setTimelineInteraction({ clipId: 'clip-5', mode: 'resize-end' }));
    expect(rendered()).toEqual(['clip-5']);
    act(() => store.getState().setTimelineInteraction(null));
    expect(rendered()).toEqual(['clip-5']);
  });

  it('leaves the clips alone on the other keys, and the wide readers alone on the selection, drag and event dialog', () => {
    act(() => store.getState().setTimelineZoomIndex(4));
    expect(rendered()).toEqual(['wide']);
    act(() => store.getState().setTimelineEditorResponse({ shows: [] }));
    expect(rendered()).toEqual(['wide']);
    act(() => {
      store.getState().setSelectedTimelineClipId('clip-1');
      store.getState().setTimelineInteraction({ clipId: 'clip-1', mode: 'move' });
    });
    expect(rendered()).toEqual(['clip-1']);
    // A key typed into the event dialog, and a check of its fields.
    act(() => {
      store.getState().setTimelineClipEditor({ startInput: '1.5' });
      store.getState().setTimelineClipEditorError('Start must be a number.');
    });
    expect(rendered()).toEqual([]);
  });

  it('commits every held edit when asked, each once, and none that was released', () => {
    const committed: string[] = [];
    expect(store.getState().holdsEdits()).toBe(false);
    const releaseName = store.getState().holdEdit(() => committed.push('name'));
    const releaseDuration = store.getState().holdEdit(() => committed.push('duration'));
    expect(store.getState().holdsEdits()).toBe(true);
    store.getState().commitHeldEdits();
    expect(committed.sort()).toEqual(['duration', 'name']);
    releaseName();
    committed.length = 0;
    store.getState().commitHeldEdits();
    expect(committed).toEqual(['duration']);
    // A commit that releases its own hold, as a field does, is not run again.
    committed.length = 0;
    releaseDuration();
    expect(store.getState().holdsEdits()).toBe(false);
    const release = store.getState().holdEdit(() => {
      committed.push('post-delay');
      release();
    });
    store.getState().commitHeldEdits();
    store.getState().commitHeldEdits();
    expect(committed).toEqual(['post-delay']);
  });

  it('re-renders only the lanes whose clip gains or loses the selection', () => {
    const steps: [string | null, string[]][] = [
      ['clip-2', ['a']],
      ['clip-3', ['a']],
      ['clip-12', ['a', 'b']],
      ['clip-12', []],
      ['no such clip', ['b']],
      [null, []],
    ];
    for (const [id, lanes] of steps) {
      act(() => store.getState().setSelectedTimelineClipId(id));
      expect(rendered('lanes'), `selecting ${id}`).toEqual(lanes);
    }
  });

  it('re-renders only the lane whose clip the event dialog opens or closes on, never for typing in it', () => {
    const dialog = (sequenceId: string, startInput: string) => ({
      source: { kind: 'output', outputId: 'output1', sequenceId },
      laneLabel: 'Output 1',
      tone: 'output',
      startInput,
      durationInput: '1',
    });
    act(() => store.getState().setTimelineClipEditor(dialog('e1', '0')));
    expect(rendered('lanes')).toEqual(['d']);
    act(() => store.getState().setTimelineClipEditor(dialog('e1', '0.5')));
    expect(rendered('lanes')).toEqual([]);
    act(() => store.getState().setTimelineClipEditor(dialog('e2', '0.5')));
    expect(rendered('lanes')).toEqual(['d']);
    act(() => store.getState().setTimelineClipEditor(null));
    expect(rendered('lanes')).toEqual(['d']);
  });

  it('re-renders only the lane of the dragged clip while the drag starts, changes mode and ends, and no lane on other keys', () => {
    act(() => store.getState().setTimelineInteraction({ clipId: 'clip-31', mode: 'move' }));
    expect(rendered('lanes')).toEqual(['c']);
    act(() => store.getState().setTimelineInteraction({ clipId: 'clip-31', mode: 'resize-end' }));
    expect(rendered('lanes')).toEqual(['c']);
    act(() => store.getState().setTimelineInteraction(null));
    expect(rendered('lanes')).toEqual(['c']);
    act(() => store.getState().setTimelineZoomIndex(4));
    expect(rendered('lanes')).toEqual([]);
  });
});
