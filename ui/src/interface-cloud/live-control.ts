// The state of the "Live Control (hold)" card: the broker connection, which
// outputs are held, and the repeats that keep them on. A held output is
// published on at once and every 500 ms; the device turns it off by itself
// 1.5 s after the messages stop, so the repeats are what keeps it on.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { CloudClock, TimerHandle } from './clock';
import type { LiveClientState, LiveStateListener } from './live-control-client';
import type { LiveOutput } from './live-outputs';
import type { BrokerCredentials } from './sigv4';

export type LiveState = 'disconnected' | LiveClientState;

export interface LiveControlState {
  liveState: LiveState;
  liveError: string | null;
  /** The `wireId`s held now, in the order they were pressed. */
  held: readonly string[];
}

/** The client as the card uses it. */
export interface LiveClient {
  connect(credentials: BrokerCredentials): Promise<void>;
  publish(thingName: string, wireId: string, on: boolean): boolean;
  connected(): boolean;
  close(): void;
}

export interface LiveControlDeps {
  getCredentials(idToken: string): Promise<BrokerCredentials>;
  grant(identityId: string, accessToken: string): Promise<unknown>;
  createClient(listener: LiveStateListener): LiveClient;
  clock: CloudClock;
}

/** A key press as the card sees it. */
export interface LiveKey {
  key: string;
  repeat: boolean;
  /** The focus is in an input, select or text field. */
  inField: boolean;
}

export interface LiveControl {
  store: StoreApi<LiveControlState>;
  connect(idToken: string | null, accessToken: string | null): Promise<void>;
  hold(wireId: string, thingName: string | null): void;
  release(wireId: string, thingName: string | null): void;
  releaseAll(thingName: string | null): void;
  disconnect(thingName: string | null): void;
  /** A key went down: true when it held an output (and so should do nothing else). */
  keyDown(key: LiveKey, outputs: readonly LiveOutput[], thingName: string | null): boolean;
  keyUp(key: string, outputs: readonly LiveOutput[], thingName: string | null): void;
  /** The card goes away: the repeats stop without an off message, and the client closes. */
  dispose(): void;
}

const REPEAT_MS = 500;

/** The output a number key "1"–"8" stands for, or null. */
function outputForKey(key: string, outputs: readonly LiveOutput[]): LiveOutput | null {
  if (!/^[1-8]$/.test(key)) return null;
  return outputs[Number(key) - 1] ?? null;
}

export function createLiveControl(deps: LiveControlDeps): LiveControl {
  const { clock } = deps;
  const store = createStore<LiveControlState>(() => ({ liveState: 'disconnected', liveError: null, held: [] }));
  const set = (patch: Partial<LiveControlState>) => store.setState(patch);
  let client: LiveClient | null = null;
  const repeats = new Map<string, TimerHandle>();
  const showHeld = () => set({ held: [...repeats.keys()] });

  const release = (wireId: string, thingName: string | null) => {
    const timer = repeats.get(wireId);
    if (timer === undefined) return;
    clock.clearInterval(timer);
    repeats.delete(wireId);
    showHeld();
    if (thingName) client?.publish(thingName, wireId, false);
  };

  const releaseAll = (thingName: string | null) => {
    for (const wireId of [...repeats.keys()]) release(wireId, thingName);
  };

  const hold = (wireId: string, thingName: string | null) => {
    const current = client;
    if (!current?.connected() || !thingName || repeats.has(wireId)) return;
    current.publish(thingName, wireId, true);
    repeats.set(
      wireId,
      clock.setInterval(() => {
        if (!current.publish(thingName, wireId, true)) release(wireId, thingName);
      }, REPEAT_MS),
    );
    showHeld();
  };

  return {
    store,
    async connect(idToken, accessToken) {
      if (!idToken || !accessToken) return;
      set({ liveError: null });
      try {
        const credentials = await deps.getCredentials(idToken);
        await deps.grant(credentials.identityId, accessToken);
        const next = deps.createClient((state, error) => {
          set(state === 'error' && error ? { liveState: state, liveError: error } : { liveState: state });
        });
        client?.close();
        client = next;
        await next.connect(credentials);
      } catch (e) {
        set({ liveState: 'error', liveError: errorText(e) });
      }
    },
    hold,
    release,
    releaseAll,
    disconnect(thingName) {
      releaseAll(thingName);
      client?.close();
      client = null;
    },
    keyDown(key, outputs, thingName) {
      if (store.getState().liveState !== 'connected' || key.repeat || key.inField) return false;
      const output = outputForKey(key.key, outputs);
      if (!output) return false;
      hold(output.wireId, thingName);
      return true;
    },
    keyUp(key, outputs, thingName) {
      const output = outputForKey(key, outputs);
      if (output) release(output.wireId, thingName);
    },
    dispose() {
      for (const timer of repeats.values()) clock.clearInterval(timer);
      repeats.clear();
      client?.close();
      client = null;
    },
  };
}
