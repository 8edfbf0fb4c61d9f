// @vitest-environment happy-dom
// A store watcher sees every value the store held, also when several updates
// land before React renders again: two device replies answered within one
// frame must both be filed.

import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';

import { useEveryChange } from '../../src/hooks/useEveryChange';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface State {
  reply: string;
  other: number;
}

const unmounts: Array<() => void> = [];
afterEach(() => {
  for (const unmount of unmounts.splice(0)) act(unmount);
});

/** A store and a mounted watcher of its `reply`, with what the watcher saw. */
function watched() {
  const store = createStore<State>(() => ({ reply: 'none', other: 0 }));
  const seen: string[] = [];
  const Watcher = () => {
    useEveryChange(
      store,
      (s) => s.reply,
      (v) => seen.push(v),
    );
    return null;
  };
  const root = createRoot(document.createElement('div'));
  act(() => root.render(createElement(Watcher)));
  unmounts.push(() => root.unmount());
  return { store, seen };
}

describe('useEveryChange', () => {
  it('hands the watcher each value set between two renders, and nothing for an unrelated change', () => {
    const { store, seen } = watched();
    act(() => {
      store.setState({ reply: 'GET_WIFI' });
      store.setState({ reply: 'GET_WIFI_STATUS' });
      store.setState({ other: 1 });
    });
    expect(seen).toEqual(['none', 'GET_WIFI', 'GET_WIFI_STATUS']);
  });

  it('stops watching once unmounted', () => {
    const { store, seen } = watched();
    for (const unmount of unmounts.splice(0)) act(unmount);
    store.setState({ reply: 'late' });
    expect(seen).toEqual(['none']);
  });
});
