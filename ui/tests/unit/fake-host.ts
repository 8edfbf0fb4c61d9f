// A desktop bridge of the test's own, installed before the bridge module is
// loaded, so that the module picks it at start as it picks the real one.

import { vi } from 'vitest';

export interface FakeHost {
  calls: Array<[string, Record<string, unknown>]>;
  answer: (cmd: string, args: Record<string, unknown>) => unknown;
}

type Bridge = typeof import('../../src/bridge/index');

/** Loads a fresh bridge module that finds `host` as window.__QORVI__ (or no host at all). */
export async function loadBridge(host: FakeHost | null): Promise<Bridge> {
  vi.resetModules();
  const scope = globalThis as { __QORVI__?: unknown };
  if (host) {
    scope.__QORVI__ = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        host.calls.push([cmd, args]);
        return host.answer(cmd, args);
      },
      listen: async () => async () => {},
    };
  } else {
    delete scope.__QORVI__;
  }
  try {
    return await import('../../src/bridge/index');
  } finally {
    delete scope.__QORVI__;
  }
}

export function recordingHost(answer: FakeHost['answer'] = () => null): FakeHost {
  return { calls: [], answer };
}
