// The setter rule every store and state table shares: one setter per key,
// named `set` + the key with a capital first letter, taking a new value or an
// updater that is called with the key's current value.

export type Update<T> = T | ((previous: T) => T);

export type Setters<S> = {
  [K in keyof S & string as `set${Capitalize<K>}`]: (update: Update<S[K]>) => void;
};

/** The value an update gives for `previous`. */
export function applyUpdate<T>(previous: T, update: Update<T>): T {
  return typeof update === 'function' ? (update as (p: T) => T)(previous) : update;
}

export const setterName = (key: string) => `set${key.charAt(0).toUpperCase()}${key.slice(1)}`;

/**
 * One setter per key of `initial`, each changing only its own key through
 * `change(key, update)`.
 */
export function settersFor<S extends object>(
  initial: S,
  change: <K extends keyof S>(key: K, update: Update<S[K]>) => void,
): Setters<S> {
  const setters: Record<string, unknown> = {};
  for (const key of Object.keys(initial) as (keyof S & string)[]) {
    setters[setterName(key)] = (update: Update<S[typeof key]>) => change(key, update);
  }
  return setters as Setters<S>;
}

/**
 * Setters for a zustand store's keys. A setter whose result is the same value
 * leaves the state object as it was, so nobody is notified.
 */
export function storeSetters<S extends object>(
  initial: S,
  set: (partial: Partial<S>) => void,
  get: () => S,
): Setters<S> {
  return settersFor(initial, (key, update) => {
    const previous = get()[key];
    const next = applyUpdate(previous, update);
    if (!Object.is(previous, next)) set({ [key]: next } as unknown as Partial<S>);
  });
}
