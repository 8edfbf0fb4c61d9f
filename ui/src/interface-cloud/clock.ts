// The timers the cloud state runs on, handed in so that tests can move time
// themselves.

export type TimerHandle = unknown;

export interface CloudClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

export const pageClock: CloudClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

/** A diagnostic line sink: the console, and the back end's output for lines worth keeping. */
export interface CloudLog {
  info(line: string): void;
  warn(line: string): void;
}
