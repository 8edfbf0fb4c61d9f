// Stand-ins for what the cloud state is handed: a fetch that records every
// request and answers from a script, sealed records in memory, a clock that
// moves only when told, and a log that keeps its lines.

import type { FetchLike, FetchReply } from '../../src/interface-cloud/auth';
import type { CloudClock, CloudLog } from '../../src/interface-cloud/clock';

export interface SeenRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string;
}

export type Answer = { status: number; body?: string } | ((request: SeenRequest) => { status: number; body?: string });

/** Answers requests in turn from `answers` (the last one repeats); `fail` makes text() reject. */
export function fetchRecorder(...answers: Answer[]) {
  const requests: SeenRequest[] = [];
  const gates: Array<() => void> = [];
  let held = false;
  const fetch: FetchLike = async (url, init) => {
    const request = { url, method: init.method, headers: init.headers, body: init.body };
    requests.push(request);
    if (held) await new Promise<void>((resolve) => gates.push(resolve));
    const next = answers.length > 1 ? answers.shift()! : answers[0];
    if (!next) throw new Error('no scripted answer');
    const { status, body = '' } = typeof next === 'function' ? next(request) : next;
    const reply: FetchReply = { status, text: async () => body };
    return reply;
  };
  return {
    fetch,
    requests,
    /** Later requests wait until `release`. */
    hold: () => void (held = true),
    release: () => {
      held = false;
      for (const gate of gates.splice(0)) gate();
    },
  };
}

export const json = (status: number, value: unknown) => ({ status, body: JSON.stringify(value) });

export function memoryRecords(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  const writes: Array<[string, string | null]> = [];
  return {
    values,
    writes,
    read: (key: string) => values.get(key) ?? null,
    write: async (key: string, value: string | null) => {
      writes.push([key, value]);
      if (value === null) values.delete(key);
      else values.set(key, value);
    },
  };
}

interface Timer {
  at: number;
  every: number | null;
  fn: () => void;
}

export function fakeClock(start = 1_700_000_000_000) {
  let now = start;
  let nextId = 1;
  const timers = new Map<number, Timer>();
  const clock: CloudClock & { advance(ms: number): Promise<void>; pending(): number } = {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(nextId, { at: now + ms, every: null, fn }), nextId++),
    clearTimeout: (h) => void timers.delete(h as number),
    setInterval: (fn, ms) => (timers.set(nextId, { at: now + ms, every: ms, fn }), nextId++),
    clearInterval: (h) => void timers.delete(h as number),
    /** Moves time on, running every timer that falls due, and lets their promises settle. */
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every === null) timers.delete(id);
        else timer.at += timer.every;
        timer.fn();
        await settle();
      }
      now = until;
      await settle();
    },
    pending: () => timers.size,
  };
  return clock;
}

/** Lets every chained promise run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}

export function lineLog() {
  const lines: string[] = [];
  const log: CloudLog = { info: (l) => void lines.push(l), warn: (l) => void lines.push(l) };
  return { log, lines };
}

/** A token whose middle part carries `payload` (or the raw text given). */
export function tokenWith(payload: unknown, raw?: string): string {
  const middle = raw ?? Buffer.from(JSON.stringify(payload)).toString('base64url');
  return `h.${middle}.s`;
}
