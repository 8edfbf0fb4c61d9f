// The records that hold credentials (the cloud session, the hardware token and
// the LAN keys) are kept sealed at rest: the host seals a record's text for the
// current user and the page stores only {"qorviSealed": "<sealed text>"}.
// They are unsealed once before the root renders, so that reads answer at once.
// A value stored unsealed by an earlier version is still read, and sealed in
// its place straight away.

import { STORAGE_KEYS } from '../constants/storage-keys';
import { parseJsonText, readText, removeKey, type KeyValueStorage } from './local';

export const PROTECTED_KEYS = [STORAGE_KEYS.cloudSession, STORAGE_KEYS.hardwareToken, STORAGE_KEYS.lanKeys] as const;
export type ProtectedKey = (typeof PROTECTED_KEYS)[number];

/** The host's sealing of a text under a record's key name. */
export interface SealingHost {
  seal(key: string, text: string): Promise<string>;
  unseal(key: string, sealed: string): Promise<string>;
}

const SEALED_FIELD = 'qorviSealed';

/** The sealed text of a stored value in the sealed form, else null. */
function sealedTextOf(raw: string): string | null {
  const value = parseJsonText(raw);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const keys = Object.keys(value);
  const sealed = (value as Record<string, unknown>)[SEALED_FIELD];
  return keys.length === 1 && typeof sealed === 'string' ? sealed : null;
}

export interface ProtectedRecords {
  /** Unseals every protected record; later reads answer from what it found. */
  prime(): Promise<void>;
  /** The record's text, or null when it is absent or did not unseal. */
  read(key: ProtectedKey): string | null;
  /** Replaces the record (null removes it); one key's writes reach storage in call order. */
  write(key: ProtectedKey, value: string | null): Promise<void>;
  /** Resolves once every write asked for so far has reached storage. */
  settled(): Promise<void>;
}

export function createProtectedRecords(
  storage: KeyValueStorage | null,
  host: SealingHost | null,
  log: Pick<Console, 'warn'> = console,
): ProtectedRecords {
  const values = new Map<ProtectedKey, string | null>();
  const queues = new Map<ProtectedKey, Promise<void>>();

  async function store(key: ProtectedKey, value: string | null): Promise<void> {
    if (value === null) {
      removeKey(storage, key);
      return;
    }
    // Without a host nothing can be sealed, and nothing is written in the clear.
    if (!host || !storage) return;
    try {
      const sealed = await host.seal(key, value);
      storage.setItem(key, JSON.stringify({ [SEALED_FIELD]: sealed }));
    } catch {
      log.warn(`[secure-store] could not seal ${key}; it was not stored`);
    }
  }

  function enqueue(key: ProtectedKey, value: string | null): Promise<void> {
    const next = (queues.get(key) ?? Promise.resolve()).then(() => store(key, value));
    queues.set(key, next);
    return next;
  }

  async function primeOne(key: ProtectedKey): Promise<void> {
    const raw = readText(storage, key);
    if (raw === null) {
      values.set(key, null);
      return;
    }
    const sealed = sealedTextOf(raw);
    if (sealed === null) {
      // A record from before sealing: read it and seal it at once.
      values.set(key, raw);
      if (host) await enqueue(key, raw);
      return;
    }
    try {
      if (!host) throw new Error('no host');
      values.set(key, await host.unseal(key, sealed));
    } catch {
      // It stays stored until a write replaces it.
      log.warn(`[secure-store] ${key} could not be unsealed; read as absent`);
      values.set(key, null);
    }
  }

  return {
    prime: async () => {
      await Promise.all(PROTECTED_KEYS.map(primeOne));
    },
    read: (key) => values.get(key) ?? null,
    write(key, value) {
      values.set(key, value);
      return enqueue(key, value);
    },
    settled: async () => {
      await Promise.all([...queues.values()]);
    },
  };
}

/** The host's sealing through a transport's built-in operations. */
export function hostSealing(
  invoke: ((cmd: string, args: Record<string, unknown>) => Promise<unknown>) | null,
): SealingHost | null {
  if (!invoke) return null;
  return {
    seal: async (key, text) => String(await invoke('plugin:secure-store|seal', { key, text })),
    unseal: async (key, sealed) => String(await invoke('plugin:secure-store|unseal', { key, sealed })),
  };
}
