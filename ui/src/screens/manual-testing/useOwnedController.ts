// A controller owned by one mounting of a panel: made when the panel mounts
// or its key changes, handed to `dispose` when it unmounts or the key moves
// on, and its state followed as it changes.

import { useEffect, useState, useSyncExternalStore } from 'react';

interface Followed {
  readonly snapshot: unknown;
  subscribe(fn: () => void): () => void;
}

const noSubscription = () => () => {};

export function useOwnedController<C extends Followed>(
  make: () => C | null,
  dispose: (controller: C) => void,
  key: unknown,
): [C | null, C['snapshot'] | null] {
  const [owned, setOwned] = useState<C | null>(null);
  useEffect(() => {
    const controller = make();
    setOwned(controller);
    return () => {
      if (controller) dispose(controller);
    };
    // The key alone decides when a new controller is made.
  }, [key]);
  const state = useSyncExternalStore(owned?.subscribe ?? noSubscription, () => (owned ? owned.snapshot : null));
  return [owned, state];
}

/** The page's interval timers, as the controllers take them. */
export const windowClock = {
  setInterval: (fn: () => void, ms: number) => window.setInterval(fn, ms),
  clearInterval: (h: unknown) => window.clearInterval(h as number),
};
