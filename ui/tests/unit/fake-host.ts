// A desktop host of the test's own, and a bridge made over it: each test gets
// its own bridge, picked the way the page picks the real host.

import { createBridge, type Bridge } from '../../src/bridge/bridge';
import { pickTransport } from '../../src/bridge/transport';

export interface FakeHost {
  calls: Array<[string, Record<string, unknown>]>;
  /** The event names listened to, in order. */
  listened: string[];
  answer: (cmd: string, args: Record<string, unknown>) => unknown;
}

/** A bridge over `host` as the window's `__QORVI__`, or over no host at all. */
export function bridgeWith(host: FakeHost | null): Bridge {
  if (!host) return createBridge(null);
  return createBridge(
    pickTransport({
      __QORVI__: {
        invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
          host.calls.push([cmd, args]);
          return host.answer(cmd, args);
        },
        listen: async (event: string) => {
          host.listened.push(event);
          return async () => {};
        },
      },
    }),
  );
}

export function recordingHost(answer: FakeHost['answer'] = () => null): FakeHost {
  return { calls: [], listened: [], answer };
}
