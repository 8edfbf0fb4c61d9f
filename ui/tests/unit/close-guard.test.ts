// @vitest-environment happy-dom
// The page's answer before the window closes: the interface registers it with
// the window's bridge while it runs, asks about the editor's open document
// only when that holds changes, and takes the answer back when it goes.

import { act, createElement, type FC } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { CloseCheck } from '../../src/bridge/transport';
import { blankShowResponse, mapShows } from '../../src/show/model';
import type { ShowEditorStore } from '../../src/stores/show-editor-store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const loaded = blankShowResponse('trigger1.json', 1);
const withClip = mapShows(loaded, (show) => ({
  ...show,
  outputs: show.outputs.map((o) => ({ ...o, activationSequences: [{ id: 'a', start: 1, duration: 1 }] })),
}));

afterEach(() => {
  delete (globalThis as { __QORVI__?: unknown }).__QORVI__;
  vi.restoreAllMocks();
  vi.resetModules();
});

/** Mounts the show editor's provider over a window bridge that records the close check. */
async function mountInWindow() {
  const checks: Array<CloseCheck | null> = [];
  (globalThis as { __QORVI__?: unknown }).__QORVI__ = {
    invoke: async () => null,
    listen: async () => async () => {},
    setCloseCheck: (check: CloseCheck | null) => checks.push(check),
  };
  // The bridge picks its transport when it is first loaded.
  const { ShowEditorProvider } = await import('../../src/providers/ShowEditorProvider');
  const { useShowEditorStore } = await import('../../src/hooks/useShowEditor');
  let store: ShowEditorStore | null = null;
  const Probe: FC = () => {
    store = useShowEditorStore();
    return null;
  };
  const root = createRoot(document.createElement('div'));
  act(() => root.render(createElement(ShowEditorProvider, null, createElement(Probe))));
  return { checks, store: store as unknown as ShowEditorStore, unmount: () => act(() => root.unmount()) };
}

describe('the page answers before the window closes', () => {
  it.each<[string, typeof loaded | null, boolean, boolean, string[]]>([
    ['unsaved changes, declined: the window stays', withClip, false, false, ['Discard the changes to trigger1.json?']],
    ['unsaved changes, accepted: the window closes', withClip, true, true, ['Discard the changes to trigger1.json?']],
    ['nothing changed: it closes without a question', structuredClone(loaded), false, true, []],
    ['no document open: it closes without a question', null, false, true, []],
  ])('%s', async (_name, document, answer, mayClose, asked) => {
    const { checks, store, unmount } = await mountInWindow();
    const questions: string[] = [];
    vi.spyOn(window, 'confirm').mockImplementation((q?: string) => {
      questions.push(String(q));
      return answer;
    });
    act(() => {
      store.getState().setSelectedShowFilename('trigger1.json');
      store.getState().setTimelineEditorBaseline(loaded);
      store.getState().setTimelineEditorResponse(document);
    });

    expect(checks).toHaveLength(1);
    expect(checks[0]!()).toBe(mayClose);
    expect(questions).toEqual(asked);

    unmount();
    expect(checks).toHaveLength(2);
    expect(checks[1]).toBeNull();
  });
});
