// A context value made of a state container's current state and its
// operations, new whenever the state changes.

import { useMemo } from 'react';
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand/vanilla';

type StateOf<C> = C extends { store: StoreApi<infer S> } ? S : never;

export function useControllerValue<C extends { store: StoreApi<object> }, K extends keyof C>(
  controller: C,
  lifecycle: readonly K[],
): StateOf<C> & Omit<C, 'store' | K> {
  const operations = useMemo(() => {
    const copy: Record<string, unknown> = { ...controller };
    for (const key of ['store', ...lifecycle]) delete copy[key as string];
    return copy as Omit<C, 'store' | K>;
    // The lifecycle names are fixed per provider.
  }, [controller]);
  const state = useStore(controller.store) as StateOf<C>;
  return useMemo(() => ({ ...state, ...operations }), [state, operations]);
}
