// The live output picture of devices whose outputs are simulated rather than
// read: the demo simulator publishes into it, the screens draw from it.

import { create } from 'zustand';

import { storeSetters, type Setters } from './setters';

/** The live output picture of a simulated device. */
export interface SimulatedOutputState {
  active: string[];
  position: number | null;
  duration: number | null;
  program: string | null;
  ambient: boolean;
  source: string;
}

export interface DemoPlaybackValues {
  byDevice: Record<string, SimulatedOutputState>;
}

export interface DemoPlaybackActions {
  publish(deviceId: string, state: SimulatedOutputState): void;
  /** The default picture, keeping the old record's `ambient` and `source`. */
  reset(deviceId: string): void;
  clear(deviceId: string): void;
}

export type DemoPlaybackState = DemoPlaybackValues & Setters<DemoPlaybackValues> & DemoPlaybackActions;

export const DEFAULT_SIMULATED_OUTPUT: Readonly<SimulatedOutputState> = Object.freeze({
  active: [],
  position: null,
  duration: null,
  program: null,
  ambient: false,
  source: 'simulated',
});

const defaultState = (): SimulatedOutputState => ({ ...DEFAULT_SIMULATED_OUTPUT, active: [] });

/** A device's picture, the default for a device without one (or none). */
export function simulatedStateOf(
  byDevice: Readonly<Record<string, SimulatedOutputState>>,
  deviceId: string | null | undefined,
): SimulatedOutputState {
  if (!deviceId || !Object.hasOwn(byDevice, deviceId)) return defaultState();
  return byDevice[deviceId] as SimulatedOutputState;
}

export function createDemoPlaybackStore() {
  const initial: DemoPlaybackValues = { byDevice: {} };
  return create<DemoPlaybackState>()((set, get) => ({
    ...initial,
    ...storeSetters(initial, set, get),
    publish(deviceId, state) {
      set({ byDevice: { ...get().byDevice, [deviceId]: state } });
    },
    reset(deviceId) {
      const old = Object.hasOwn(get().byDevice, deviceId) ? get().byDevice[deviceId] : undefined;
      const next = { ...defaultState(), ambient: old?.ambient ?? false, source: old?.source ?? 'simulated' };
      set({ byDevice: { ...get().byDevice, [deviceId]: next } });
    },
    clear(deviceId) {
      if (!Object.hasOwn(get().byDevice, deviceId)) return;
      const rest = { ...get().byDevice };
      delete rest[deviceId];
      set({ byDevice: rest });
    },
  }));
}

export type DemoPlaybackStore = ReturnType<typeof createDemoPlaybackStore>;
