// @vitest-environment happy-dom
// A lane's track takes its clips' presses and reads their selection and drag
// once for the lane: which part of a clip a press landed on, and which lanes
// re-render when the selection or the drag moves.

import { act, createElement, type FC } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { useLaneDrag, useLaneSelection, useShowEditorStore } from '../../src/hooks/useShowEditor';
import { ShowEditorProvider } from '../../src/providers/ShowEditorProvider';
import { clipPartAt } from '../../src/screens/show-editor/Timeline';
import type { ShowEditorStore } from '../../src/stores/show-editor-store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('clipPartAt', () => {
  const track = document.createElement('div');
  track.className = 'timeline-track';
  track.innerHTML =
    '<div class="timeline-clip" data-clip="c1">' +
    '<span class="timeline-clip-handle start"></span><span class="timeline-clip-label">1.0s</span>' +
    '<span class="timeline-clip-handle end"></span></div>' +
    '<div class="timeline-clip narrow" data-clip="c2"></div>' +
    '<div class="timeline-clip"></div>' +
    '<span class="timeline-grid-line"></span>';
  const q = (selector: string) => track.querySelector(selector);

  it.each([
    ['the body of a clip', '[data-clip="c1"]', { clipId: 'c1', mode: 'move' }],
    ['its label', '.timeline-clip-label', { clipId: 'c1', mode: 'move' }],
    ['its start handle', '.timeline-clip-handle.start', { clipId: 'c1', mode: 'resize-start' }],
    ['its end handle', '.timeline-clip-handle.end', { clipId: 'c1', mode: 'resize-end' }],
    ['a clip without handles', '[data-clip="c2"]', { clipId: 'c2', mode: 'move' }],
    ['a clip that names no event', '.timeline-clip:not([data-clip])', null],
    ['a grid line of the track', '.timeline-grid-line', null],
    ['the track itself', null, null],
  ])('reads a press on %s', (_, selector, want) => {
    expect(clipPartAt(selector === null ? track : q(selector))).toEqual(want);
  });

  it('reads nothing without an element', () => {
    expect(clipPartAt(null)).toBeNull();
    expect(clipPartAt(window)).toBeNull();
  });
});

describe('the lane reads of the selection and the drag', () => {
  const LANES = { a: new Set(['a1', 'a2', 'a3']), b: new Set(['b1', 'b2']), c: new Set(['c1']) };
  let root: Root;
  let store: ShowEditorStore;
  let renders: Map<string, number>;

  const LaneProbe: FC<{ name: string; ids: ReadonlySet<string> }> = ({ name, ids }) => {
    useLaneSelection(ids);
    useLaneDrag(ids);
    renders.set(name, (renders.get(name) ?? 0) + 1);
    return null;
  };
  const StoreProbe: FC = () => {
    store = useShowEditorStore();
    return null;
  };
  const rendered = () => {
    const again = [...renders].filter(([, n]) => n > 0).map(([name]) => name);
    renders = new Map();
    return again.sort();
  };

  beforeEach(() => {
    renders = new Map();
    root = createRoot(document.createElement('div'));
    act(() =>
      root.render(
        createElement(
          ShowEditorProvider,
          null,
          createElement(StoreProbe),
          ...Object.entries(LANES).map(([name, ids]) => createElement(LaneProbe, { key: name, name, ids })),
        ),
      ),
    );
    expect(rendered()).toEqual(['a', 'b', 'c']);
  });
  afterEach(() => act(() => root.unmount()));

  it('re-renders only the lanes that gain or lose the selection', () => {
    const steps: [string | null, string[]][] = [
      ['a2', ['a']],
      ['a3', ['a']],
      ['b1', ['a', 'b']],
      ['b1', []],
      ['gone', ['b']],
      [null, []],
    ];
    for (const [id, lanes] of steps) {
      act(() => store.getState().setSelectedTimelineClipId(id));
      expect(rendered(), `selecting ${id}`).toEqual(lanes);
    }
  });

  it('re-renders only the lane of the dragged clip while a drag starts, changes mode and ends', () => {
    act(() => store.getState().setTimelineInteraction({ clipId: 'b2', mode: 'move' }));
    expect(rendered()).toEqual(['b']);
    act(() => store.getState().setTimelineInteraction({ clipId: 'b2', mode: 'resize-end' }));
    expect(rendered()).toEqual(['b']);
    act(() => store.getState().setTimelineInteraction(null));
    expect(rendered()).toEqual(['b']);
    act(() => store.getState().setTimelineZoomIndex(4));
    expect(rendered()).toEqual([]);
  });
});
