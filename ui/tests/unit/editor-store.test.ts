// @vitest-environment happy-dom
// The show editor's store as components read it: a probe per clip counts its
// renders, so a selection or a drag that re-rendered more than the clips it
// touches shows here.

import { act, createElement, type FC } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { useClipDrag, useClipSelected, useShowEditor, useShowEditorStore } from '../../src/hooks/useShowEditor';
import { ShowEditorProvider } from '../../src/providers/ShowEditorProvider';
import type { ShowEditorStore } from '../../src/stores/show-editor-store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CLIPS = Array.from({ length: 40 }, (_, i) => `clip-${i}`);

let root: Root;
let store: ShowEditorStore;
let renders: Map<string, number>;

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
const StoreProbe: FC = () => {
  store = useShowEditorStore();
  return null;
};

/** The probes that rendered again since the last call. */
function rendered(): string[] {
  const again = [...renders].filter(([, n]) => n > 0).map(([name]) => name);
  renders = new Map([...renders].map(([name]) => [name, 0]));
  return again.sort();
}

beforeEach(() => {
  renders = new Map();
  root = createRoot(document.createElement('div'));
  act(() =>
    root.render(
      createElement(
        ShowEditorProvider,
        null,
        createElement(StoreProbe),
        createElement(WideProbe),
        ...CLIPS.map((id) => createElement(ClipProbe, { key: id, id })),
      ),
    ),
  );
  expect(rendered()).toHaveLength(CLIPS.length + 1);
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

  it('leaves the clips alone on the other keys, and the wide readers alone on the selection and drag', () => {
    act(() => store.getState().setTimelineZoomIndex(4));
    expect(rendered()).toEqual(['wide']);
    act(() => store.getState().setTimelineEditorResponse({ shows: [] }));
    expect(rendered()).toEqual(['wide']);
    act(() => {
      store.getState().setSelectedTimelineClipId('clip-1');
      store.getState().setTimelineInteraction({ clipId: 'clip-1', mode: 'move' });
    });
    expect(rendered()).toEqual(['clip-1']);
  });
});
