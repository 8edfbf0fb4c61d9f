// Watches a value of a store at every change, not at every render: React
// renders once for several updates that land together, so a watcher in an
// effect over the rendered value would miss all but the last of them (two
// device replies answered within one frame, say, the first one lost).

import { useEffect, useRef } from 'react';
import type { StoreApi } from 'zustand';

export function useEveryChange<S, V>(
  store: Pick<StoreApi<S>, 'getState' | 'subscribe'>,
  select: (state: S) => V,
  watch: (value: V) => void,
): void {
  const selectRef = useRef(select);
  const watchRef = useRef(watch);
  selectRef.current = select;
  watchRef.current = watch;
  useEffect(() => {
    let last = selectRef.current(store.getState());
    watchRef.current(last);
    return store.subscribe((state) => {
      const next = selectRef.current(state);
      if (Object.is(next, last)) return;
      last = next;
      watchRef.current(next);
    });
  }, [store]);
}
