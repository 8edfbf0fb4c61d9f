// The web view's per-user local storage, reached through a small interface so
// that stores and tests can hand in their own. Every read and write here is
// forgiving: a storage that is missing, full or refuses access, and a value
// that is not JSON, read as absent and are never an error of the caller.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's local storage, or null where there is none (or it refuses access). */
export function browserStorage(): KeyValueStorage | null {
  try {
    const storage = (globalThis as { localStorage?: KeyValueStorage }).localStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

/** The stored text under `key`, or null. */
export function readText(storage: KeyValueStorage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * JSON text parsed, or undefined for no text, bad JSON or a text too deeply
 * nested for the engine (its RangeError is caught like any other).
 */
export function parseJsonText(text: string | null | undefined): unknown {
  if (typeof text !== 'string' || text === '') return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** The stored JSON value under `key`, or undefined. */
export function readJson(storage: KeyValueStorage | null, key: string): unknown {
  return parseJsonText(readText(storage, key));
}

/** Stores `value` as JSON; a failed write (or a value that cannot be written) is ignored. */
export function writeJson(storage: KeyValueStorage | null, key: string, value: unknown): void {
  if (!storage) return;
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refusing storage only loses persistence.
  }
}

export function removeKey(storage: KeyValueStorage | null, key: string): void {
  if (!storage) return;
  try {
    storage.removeItem(key);
  } catch {
    // As for writes.
  }
}

/** A storage held in memory: for pages without one, and for tests. */
export function memoryStorage(
  initial: Record<string, string> = {},
): KeyValueStorage & { dump(): Record<string, string> } {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, String(value)),
    removeItem: (key) => void items.delete(key),
    dump: () => Object.fromEntries(items),
  };
}
