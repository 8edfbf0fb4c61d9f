import { describe, expect, it, vi } from 'vitest';

import type { Show } from '../../src/show/model';
import {
  Recorder,
  runMotorSampling,
  type MotorLink,
  type MotorStatusReading,
  type RecorderDeps,
} from '../../src/show/recording';

const output = (n: number, enabled: boolean, seqs: Array<[number, number]> = []) => ({
  outputId: `output-${n}`,
  name: '',
  enabled,
  programStart: null,
  programEnd: null,
  activationSequences: seqs.map(([start, duration], i) => ({ id: `o${n}-${i}`, start, duration })),
});

const baseShow = (): Show => ({
  id: 1,
  name: 'T',
  duration: '10000',
  isEnabled: true,
  triggerType: 'manual',
  scheduleTime: null,
  outputs: [output(1, true, [[2, 1]]), output(2, false, [[3, 1]]), output(3, true)],
  sounds: { trigger: { sequences: [], file: '/sd/boom.mp3', source: 'SPIFFS' } },
});

/** A recorder on a hand-stepped clock, with every device call written down. */
function rig(motor: MotorLink | null = null) {
  let now = 0;
  let timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let nextId = 1;
  let show: Show = baseShow();
  let ids = 0;
  const calls: string[] = [];
  const deps: RecorderDeps = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (h) => {
      timers = timers.filter((t) => t.id !== h);
    },
    sleep: () => Promise.resolve(),
    newId: () => `rec-${++ids}`,
    show: () => ({ show, lengthSeconds: 10 }),
    updateShow: (change) => {
      show = change(show);
    },
    live: (id, on) => calls.push(`${on ? 'on' : 'off'} ${id}`),
    playTriggerAudio: (path, storage) => calls.push(`audio ${path} ${storage}`),
    motor,
    stopDevice: () => calls.push('stop'),
    onPhase: (p) => calls.push(`phase ${p}`),
  };
  const recorder = new Recorder(deps);
  const advanceTo = (t: number) => {
    now = t;
    for (const timer of timers.filter((x) => x.at <= t)) {
      timers = timers.filter((x) => x !== timer);
      timer.fn();
    }
  };
  const start = (atMs: number) => {
    advanceTo(atMs);
    recorder.toggle();
    expect(recorder.keyDown('Enter', false)).toBe(true);
  };
  return { recorder, calls, advanceTo, start, show: () => show, timerCount: () => timers.length };
}

const events = (show: Show, n: number) => show.outputs[n - 1]?.activationSequences.map((s) => [s.start, s.duration]);

describe('recording output presses', () => {
  it('arms, starts on the first key, clears the enabled outputs and plays the trigger sound', () => {
    const r = rig();
    r.recorder.toggle();
    expect(r.recorder.phase).toBe('armed');
    // Modifiers and repeats do not start it; Escape disarms.
    expect(r.recorder.keyDown('Shift', false)).toBe(false);
    expect(r.recorder.keyDown('a', true)).toBe(false);
    expect(r.recorder.phase).toBe('armed');
    expect(r.recorder.keyDown('Escape', false)).toBe(true);
    expect(r.recorder.phase).toBe('idle');

    r.start(500);
    expect(r.recorder.phase).toBe('recording');
    expect(events(r.show(), 1)).toEqual([]);
    expect(events(r.show(), 2)).toEqual([[3, 1]]); // disabled outputs keep theirs
    expect(r.calls).toContain('audio /sd/boom.mp3 internal');
  });

  it('records 3 pressed at 1.0 s and released at 1.02 s as 0.05 s, switching it live', () => {
    const r = rig();
    r.start(0);
    r.advanceTo(1000);
    expect(r.recorder.keyDown('3', false)).toBe(true);
    r.advanceTo(1020);
    expect(r.recorder.keyUp('3')).toBe(true);
    expect(events(r.show(), 3)).toEqual([[1, 0.05]]);
    expect(r.calls.filter((c) => c.endsWith('output-3'))).toEqual(['on output-3', 'off output-3']);
  });

  it('ignores a disabled output, an unknown key and a repeat', () => {
    const r = rig();
    r.start(0);
    r.advanceTo(1000);
    expect(r.recorder.keyDown('2', false)).toBe(false);
    expect(r.recorder.keyDown('7', false)).toBe(false);
    expect(r.recorder.keyDown('3', false)).toBe(true);
    expect(r.recorder.keyDown('3', true)).toBe(false);
    r.advanceTo(1500);
    r.recorder.keyUp('3');
    r.recorder.keyUp('2');
    expect(events(r.show(), 2)).toEqual([[3, 1]]);
    expect(events(r.show(), 3)).toEqual([[1, 0.5]]);
  });

  it('a key held when the recording stops runs to the stop, and the device is stopped', () => {
    const r = rig();
    r.start(0);
    r.advanceTo(2000);
    r.recorder.keyDown('1', false);
    r.advanceTo(4500);
    r.recorder.toggle(); // Stop Recording
    expect(r.recorder.phase).toBe('idle');
    expect(events(r.show(), 1)).toEqual([[2, 2.5]]);
    expect(r.calls.slice(-2)).toEqual(['off output-1', 'stop']);
    expect(r.timerCount()).toBe(0);
  });

  it('stops by itself 250 ms after the timeline length', () => {
    const r = rig();
    r.start(1000);
    r.recorder.keyDown('1', false);
    r.advanceTo(1000 + 10_249);
    expect(r.recorder.phase).toBe('recording');
    r.advanceTo(1000 + 10_250);
    expect(r.recorder.phase).toBe('idle');
    expect(events(r.show(), 1)).toEqual([[0, 10.25]]);
  });

  it('leaving the screen cancels the auto-stop without recording held keys', () => {
    const r = rig();
    r.start(0);
    r.recorder.keyDown('1', false);
    r.recorder.dispose();
    expect(r.timerCount()).toBe(0);
    r.advanceTo(20_000);
    expect(events(r.show(), 1)).toEqual([]);
  });
});

describe('motor sampling', () => {
  it('stops the motor on a fault, signs reverse speeds and waits the rest of each 100 ms pass', async () => {
    vi.useFakeTimers();
    try {
      const readings: Array<MotorStatusReading | null | 'fail'> = [
        { speed: 40.4, direction: 'forward', fault: false },
        { speed: 150, direction: 'reverse', fault: true },
        'fail',
        { speed: 20, direction: 'forward', fault: false },
      ];
      const readTimes: number[] = [];
      const stops: number[] = [];
      const recorded: number[] = [];
      let pass = 0;
      const motor = {
        async readStatus() {
          readTimes.push(Date.now());
          const r = readings[pass++];
          // The third read takes 150 ms: no wait follows it.
          if (pass === 3) await new Promise((res) => setTimeout(res, 150));
          else await new Promise((res) => setTimeout(res, 30));
          if (r === 'fail') throw new Error('read failed');
          return r ?? null;
        },
        stopSpeed: async () => {
          stops.push(Date.now());
        },
      };
      const start = Date.now();
      const loop = runMotorSampling(motor, {
        running: () => recorded.length < 3,
        now: () => Date.now(),
        sleep: (ms) => new Promise((res) => setTimeout(res, ms)),
        record: (speed) => void recorded.push(speed),
      });
      await vi.advanceTimersByTimeAsync(1000);
      await loop;
      expect(readTimes.map((t) => t - start)).toEqual([0, 100, 200, 350]);
      expect(recorded).toEqual([40, -100, 20]);
      expect(stops.map((t) => t - start)).toEqual([130]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('commits the sampled slots when the recording stops and disarms the motor', async () => {
    const sent: string[] = [];
    const motor: MotorLink = {
      arm: async () => void sent.push('arm'),
      readStatus: async () => null,
      stopSpeed: async () => void sent.push('speed 0'),
      disarm: async () => void sent.push('disarm'),
    };
    const r = rig(motor);
    r.start(0);
    r.recorder.toggle();
    await r.recorder.motorLoopDone;
    await Promise.resolve();
    expect(sent).toEqual(['arm', 'speed 0', 'disarm']);
    // No sample moved the motor: the curve is empty.
    expect(r.show().motor).toEqual([]);
  });
});
