import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deviceTextWrappers } from '../../src/bridge/device-text';
import { motorStatusFromReply, type MotorStatus } from '../../src/bridge/replies';
import type { BleServiceStatus } from '../../src/bridge/types';
import { RouteUnsupportedError } from '../../src/routes/errors';
import { MotorResetOptions, POST_DELAY_NEEDED } from '../../src/screens/manual-testing/MotorOptionsDialog';
import {
  BluetoothMotorController,
  FaultEdge,
  NetworkMotorController,
  OverloadController,
  activeLimitsText,
  bleMotorStatusText,
  faultMarks,
  limitApplyAllowed,
  limitFieldsFromStatus,
  motorLimitsObject,
  networkMotorStatusText,
  overloadReadingText,
  type LimitFields,
} from '../../src/screens/manual-testing/motor';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const DEVICE = 'dev-1';
const clock = {
  setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
  clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
};

const status = (over: Partial<MotorStatus> = {}): MotorStatus => ({
  ...(motorStatusFromReply('{"enabled":false,"speed":0}') as MotorStatus),
  ...over,
});

const deferred = <T>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the overload limits as sent', () => {
  const fields = (over: Partial<LimitFields>): LimitFields => ({
    limit: '6',
    debounce: '200',
    trips: '6',
    mode: 'window',
    windowMs: '10000',
    ...over,
  });
  it.each<[Partial<LimitFields>, string]>([
    [{}, '{"limit_a":6,"debounce_ms":200,"max_trips":6,"trip_mode":"window","window_ms":10000}'],
    [{ limit: '' }, '{"limit_a":0,"debounce_ms":200,"max_trips":6,"trip_mode":"window","window_ms":10000}'],
    [
      { limit: '2.5', mode: 'count' },
      '{"limit_a":2.5,"debounce_ms":200,"max_trips":6,"trip_mode":"count","window_ms":10000}',
    ],
    [{ trips: '2.6' }, '{"limit_a":6,"debounce_ms":200,"max_trips":3,"trip_mode":"window","window_ms":10000}'],
    [{ trips: '0' }, '{"limit_a":6,"debounce_ms":200,"max_trips":1,"trip_mode":"window","window_ms":10000}'],
    [{ trips: '' }, '{"limit_a":6,"debounce_ms":200,"max_trips":1,"trip_mode":"window","window_ms":10000}'],
    [{ trips: '-3' }, '{"limit_a":6,"debounce_ms":200,"max_trips":1,"trip_mode":"window","window_ms":10000}'],
    [{ windowMs: 'x' }, '{"limit_a":6,"debounce_ms":200,"max_trips":6,"trip_mode":"window","window_ms":0}'],
    [
      { debounce: '12.5', windowMs: '-1' },
      '{"limit_a":6,"debounce_ms":13,"max_trips":6,"trip_mode":"window","window_ms":0}',
    ],
    [{ limit: '1e3' }, '{"limit_a":1000,"debounce_ms":200,"max_trips":6,"trip_mode":"window","window_ms":10000}'],
  ])('%j → %s', (over, text) => {
    expect(JSON.stringify(motorLimitsObject(fields(over)))).toBe(text);
  });

  it.each([
    ['', true],
    ['0', true],
    ['2.5', true],
    ['-1', false],
    ['x', false],
    ['Infinity', false],
  ])('limit %j lets Apply send: %s', (limit, allowed) => {
    expect(limitApplyAllowed(fields({ limit }))).toBe(allowed);
  });

  it('fills the form from the device: the limit to two decimals, the rest whole', () => {
    expect(
      limitFieldsFromStatus(
        status({ ampLimit: 2.5, debounceMs: 150.4, maxTrips: 3, tripMode: 'count', windowMs: 500 }),
      ),
    ).toEqual({
      limit: '2.50',
      debounce: '150',
      trips: '3',
      mode: 'count',
      windowMs: '500',
    });
    expect(limitFieldsFromStatus(status({ ampLimit: 0 })).limit).toBe('0');
  });
});

describe('the motor status record and lines', () => {
  it.each([
    ['{"enabled":true}', null],
    ['[1]', null],
    ['{"enabled":"yes","speed":5}', null],
    [
      '{"enabled":true,"speed":5,"direction":"REVERSE","trip_mode":"COUNT"}',
      { direction: 'forward', tripMode: 'window' },
    ],
  ])('%s', (payload, expected) => {
    const s = motorStatusFromReply(payload);
    if (expected === null) expect(s).toBeNull();
    else expect(s).toMatchObject(expected);
  });

  it('writes the status lines', () => {
    const running = status({ enabled: true, speed: 40, direction: 'reverse', amps: 1.234, ampLimit: 2.5 });
    expect(bleMotorStatusText(running)).toBe('Running · 40% · reverse · 1.23 A / 2.50 A limit');
    expect(bleMotorStatusText(status())).toBe('Stopped · 0% · forward · 0.00 A');
    expect(activeLimitsText(status({ ampLimit: 6 }))).toBe(
      'Active: 6.00 A · 200 ms · 6 trips (window / 10000 ms) · now 0.00 A',
    );
    expect(activeLimitsText(status({ tripMode: 'count', maxTrips: 2, amps: 0.5 }))).toBe(
      'Active: limit disabled · 200 ms · 2 trips (count) · now 0.50 A',
    );
    expect(overloadReadingText(status({ amps: 0.5 }))).toBe('0.50 A now / limit off');
    expect(overloadReadingText(status({ amps: 0.5, ampLimit: 3 }))).toBe('0.50 A now / 3.00 A limit');
    expect(networkMotorStatusText(false, 50, 'forward', 'wifi')).toBe('Stopped · 50% · forward · WiFi');
    expect(networkMotorStatusText(true, 80, 'reverse', 'cloud')).toBe('Running · 80% · reverse · Cloud');
    expect(faultMarks(status({ fault: true }))).toEqual({ mark: '⚠ FAULT', button: 'Reset Fault' });
    expect(faultMarks(status({ fault: true, faultLatched: true }))).toEqual({
      mark: '⚠ OVER-CURRENT',
      button: 'Re-enable',
    });
    expect(faultMarks(status())).toBeNull();
  });

  it('tells a fault once per rising edge', () => {
    const edge = new FaultEdge();
    expect([false, true, true, false, true].map((f) => edge.rising(f))).toEqual([false, true, false, false, true]);
  });
});

/**
 * The Bluetooth motor helpers over a scripted device: each MOTOR_GET_STATUS
 * answers the next scripted payload (the last one repeats), every text is
 * written down with its device.
 */
function bleRig(script: string[], fail: (text: string) => boolean = () => false) {
  const sent: string[] = [];
  let next = 0;
  const link = deviceTextWrappers({
    async sendText(deviceId, text): Promise<BleServiceStatus> {
      sent.push(`${deviceId} ${text}`);
      if (fail(text)) throw new Error('link lost');
      const payload = text === 'MOTOR_GET_STATUS' ? (script[Math.min(next++, script.length - 1)] ?? '') : '';
      return scanSnapshot([
        deviceEntry(deviceId, {
          ...READY,
          lastResponseCommand: text.split(':')[0] ?? '',
          lastResponsePayload: payload,
        }),
      ]);
    },
    sendQuick: async () => {},
    writeStaged: async () => scanSnapshot([]),
  });
  const panel = new BluetoothMotorController(link, DEVICE, clock);
  return { panel, sent, texts: () => sent.map((s) => s.slice(DEVICE.length + 1)) };
}

const idle = '{"enabled":false,"speed":30}';
const running = '{"enabled":true,"speed":30}';
const faulted = '{"enabled":true,"speed":30,"fault":true}';

describe('the Bluetooth motor panel', () => {
  it('reads a reply without a speed as no motor', async () => {
    const r = bleRig(['{"enabled":true}']);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.panel.snapshot).toMatchObject({ detected: 'no', status: null, busy: false });
    expect(r.texts()).toEqual(['MOTOR_GET_STATUS']);
  });

  it.each([
    [
      'dial off: the motor is brought to speed 0 first',
      idle,
      ['MOTOR_GET_STATUS', 'MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_GET_STATUS'],
    ],
    ['dial on: the dial keeps the speed', '{"enabled":false,"speed":30,"pot_mode":true}', ['MOTOR_GET_STATUS']],
  ])('%s', async (_name, first, texts) => {
    const r = bleRig([first]);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.texts()).toEqual(texts);
    expect(r.panel.snapshot.detected).toBe('yes');
  });

  it('probes only once a device can be commanded, and once per panel', async () => {
    const r = bleRig([idle]);
    r.panel.setUnlocked(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sent).toEqual([]);
    r.panel.setUnlocked(true);
    r.panel.setUnlocked(false);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.texts().filter((t) => t.startsWith('MOTOR_SET_SPEED'))).toHaveLength(1);
  });

  it('polls every second while enabled, and sends one speed 0 on a fault that rises', async () => {
    const r = bleRig([running, running, running, faulted, faulted, running]);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    r.sent.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.texts()).toEqual(['MOTOR_GET_STATUS']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.texts()).toEqual(['MOTOR_GET_STATUS', 'MOTOR_GET_STATUS', 'MOTOR_SET_SPEED:{"speed":0}']);
    expect(r.panel.snapshot.dragged).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.texts().filter((t) => t.startsWith('MOTOR_SET_SPEED'))).toHaveLength(1);
  });

  it('stops polling once the motor is disabled and not on the dial', async () => {
    const r = bleRig([idle]);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.texts()).toEqual(['MOTOR_GET_STATUS', 'MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_GET_STATUS']);
  });

  it('runs one action at a time and reads the status after it', async () => {
    const r = bleRig([idle]);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    r.sent.length = 0;
    const first = r.panel.setDirection('reverse');
    void r.panel.setEnabled(true);
    await first;
    expect(r.texts()).toEqual(['MOTOR_SET_DIRECTION:{"direction":"reverse"}', 'MOTOR_GET_STATUS']);
  });

  it('resets a fault: dial off when on, speed 0, then enable', async () => {
    const r = bleRig(['{"enabled":false,"speed":0,"pot_mode":true,"fault_latched":true}']);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    r.sent.length = 0;
    await r.panel.resetFault();
    expect(r.texts()).toEqual([
      'MOTOR_SET_POT_MODE:{"enable":false}',
      'MOTOR_SET_SPEED:{"speed":0}',
      'MOTOR_SET_ENABLE:{"enable":true}',
      'MOTOR_GET_STATUS',
    ]);
  });

  it('shows a failed action and keeps the last status', async () => {
    const r = bleRig([idle], (t) => t.startsWith('MOTOR_SET_ENABLE'));
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    await r.panel.setEnabled(true);
    expect(r.panel.snapshot).toMatchObject({ error: 'link lost', busy: false, status: { speed: 30 } });
  });

  it('leaves the previous device stopped, ignoring failures', async () => {
    let broken = false;
    const r = bleRig([running], () => broken);
    r.panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(0);
    r.sent.length = 0;
    broken = true;
    await r.panel.leave();
    expect(r.sent).toEqual([
      `${DEVICE} MOTOR_SET_SPEED:{"speed":0}`,
      `${DEVICE} MOTOR_SET_POT_MODE:{"enable":false}`,
      `${DEVICE} MOTOR_SET_ENABLE:{"enable":false}`,
    ]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.sent).toHaveLength(3);
  });

  it('does not poll again when a status read before leaving is answered after it', async () => {
    const held: { answer?: () => void } = {};
    const sent: string[] = [];
    const link = deviceTextWrappers({
      sendText: (deviceId, text) => {
        sent.push(text);
        const reply = scanSnapshot([
          deviceEntry(deviceId, { ...READY, lastResponseCommand: 'MOTOR_GET_STATUS', lastResponsePayload: running }),
        ]);
        if (text !== 'MOTOR_GET_STATUS' || sent.length < 4) return Promise.resolve(reply);
        return new Promise<BleServiceStatus>((resolve) => (held.answer = () => resolve(reply)));
      },
      sendQuick: async () => {},
      writeStaged: async () => scanSnapshot([]),
    });
    const panel = new BluetoothMotorController(link, DEVICE, clock);
    panel.setUnlocked(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(held.answer).toBeDefined();
    void panel.leave();
    held.answer?.();
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent.filter((t) => t === 'MOTOR_GET_STATUS')).toHaveLength(3);
  });
});

/** The network panel over a recording motorControl; `hold` keeps each answer until released. */
function netRig(hold = false) {
  const calls: Array<{ at: number; action: string; speed?: number; direction?: string | null }> = [];
  const pending: Array<() => void> = [];
  let fail = false;
  const panel = new NetworkMotorController((action, speed, direction) => {
    calls.push({ at: Date.now(), action, speed, direction });
    if (fail) return Promise.reject(new Error('get out'));
    if (!hold) return Promise.resolve({ route: 'wifi' });
    const d = deferred<unknown>();
    pending.push(() => d.resolve({ route: 'wifi' }));
    return d.promise;
  }, clock);
  return { panel, calls, pending, failing: () => (fail = true), runs: () => calls.filter((c) => c.action === 'run') };
}

describe('the network motor panel', () => {
  beforeEach(() => vi.setSystemTime(0));

  it('runs at once and every 500 ms with the target speed and direction', async () => {
    const r = netRig();
    r.panel.run();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.calls).toEqual([0, 500, 1000].map((at) => ({ at, action: 'run', speed: 50, direction: 'forward' })));
  });

  it('skips a tick while the previous run is unanswered', async () => {
    const r = netRig(true);
    r.panel.run();
    await vi.advanceTimersByTimeAsync(600);
    expect(r.runs().map((c) => c.at)).toEqual([0]);
    r.pending.shift()?.();
    await vi.advanceTimersByTimeAsync(400);
    expect(r.runs().map((c) => c.at)).toEqual([0, 1000]);
  });

  it('sends a released speed and a new direction at once while running, and only then', async () => {
    const r = netRig();
    r.panel.release(30);
    r.panel.setDirection('reverse');
    expect(r.calls).toEqual([]);
    r.panel.run();
    await vi.advanceTimersByTimeAsync(100);
    r.panel.drag(79);
    r.panel.release(80.4);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.runs().map((c) => [c.at, c.speed, c.direction])).toEqual([
      [0, 30, 'reverse'],
      [100, 80, 'reverse'],
    ]);
    await vi.advanceTimersByTimeAsync(400);
    expect(r.runs().at(-1)).toMatchObject({ at: 500, speed: 80 });
    expect(r.panel.snapshot).toMatchObject({ speed: 80, dragged: null });
  });

  it('stops on Stop, on lost control and on leaving', async () => {
    const stop = netRig();
    stop.panel.run();
    await stop.panel.stop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(stop.calls.map((c) => c.action)).toEqual(['run', 'stop']);

    const lost = netRig();
    lost.panel.run();
    lost.panel.lostControl();
    await vi.advanceTimersByTimeAsync(2000);
    expect(lost.calls.map((c) => c.action)).toEqual(['run', 'stop']);
    expect(lost.panel.snapshot.running).toBe(false);

    const leave = netRig();
    leave.panel.run();
    await vi.advanceTimersByTimeAsync(0);
    leave.failing();
    leave.panel.leave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(leave.calls.map((c) => c.action)).toEqual(['run', 'stop']);

    const idle = netRig();
    idle.panel.leave();
    expect(idle.calls).toEqual([]);
  });

  it('shows a failed run and keeps repeating', async () => {
    const r = netRig();
    r.failing();
    r.panel.run();
    await vi.advanceTimersByTimeAsync(500);
    expect(r.runs()).toHaveLength(2);
    expect(r.panel.snapshot.error).toBe('get out');
  });
});

/** The overload panel over scripted answers of motorGetStatus. */
function overloadRig(answers: Array<MotorStatus | null | Error>) {
  const calls: string[] = [];
  let next = 0;
  const panel = new OverloadController(
    {
      motorGetStatus: async () => {
        calls.push('status');
        const a = answers[Math.min(next++, answers.length - 1)] ?? null;
        if (a instanceof Error) throw a;
        return a;
      },
      motorAmpLimit: async (args) => void calls.push(`amp ${JSON.stringify(args)}`),
      motorPotMode: async (on) => void calls.push(`pot ${on}`),
      motorControl: async (action, speed) => void calls.push(`${action} ${speed}`),
    },
    clock,
  );
  return { panel, calls, reads: () => calls.filter((c) => c === 'status').length };
}

describe('the overload protection panel', () => {
  it.each<[string, Array<MotorStatus | null | Error>, string, number]>([
    ['a status: present, polled every second', [status()], 'present', 4],
    ['none: absent, no more polling', [null], 'absent', 1],
    ['none after present stays present', [status(), null, null], 'present', 4],
    [
      'a route refusal: unavailable, no polling',
      [new RouteUnsupportedError('cloud', 'get_motor_status', 'motor status needs Bluetooth or WiFi')],
      'unavailable',
      1,
    ],
    ['a failure shows and polling goes on', [new Error('timeout')], 'unknown', 4],
  ])('%s', async (_name, answers, presence, reads) => {
    const r = overloadRig(answers);
    r.panel.setActive(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.panel.snapshot.presence).toBe(presence);
    expect(r.reads()).toBe(reads);
  });

  it('keeps a polling error until the next action, and forgets everything on a change of device or route', async () => {
    const r = overloadRig([new Error('timeout'), status()]);
    r.panel.setActive(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.panel.snapshot).toMatchObject({ presence: 'present', error: 'timeout' });
    await r.panel.applyLimits({ limit_a: 2.5 });
    expect(r.panel.snapshot.error).toBeNull();
    r.panel.reset();
    expect(r.panel.snapshot).toMatchObject({ presence: 'unknown', status: null, error: null });
  });

  it('does not poll while disabled', async () => {
    const r = overloadRig([status()]);
    r.panel.setActive(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.reads()).toBe(0);
  });

  it('clears a fault with the dial off first, then a run at speed 0', async () => {
    const r = overloadRig([status({ potMode: true, faultLatched: true })]);
    await r.panel.refresh();
    await r.panel.resetFault();
    expect(r.calls).toEqual(['status', 'pot false', 'run 0', 'status']);
  });
});

describe('the motor reset options', () => {
  const render = (over: Partial<Parameters<typeof MotorResetOptions>[0]> = {}) =>
    renderToStaticMarkup(
      createElement(MotorResetOptions, {
        resetEnabled: false,
        resetDirection: 'A',
        parkEnabled: false,
        postDelayEnabled: false,
        onChangeReset: () => {},
        ...over,
      }),
    );

  it('offers direction and park only while reset is on', () => {
    expect(render()).not.toContain('Direction A');
    const on = render({ resetEnabled: true, resetDirection: 'B' });
    expect(on).toContain('Park at limit switch');
    expect(on).toMatch(/aria-pressed="true"[^>]*>Direction B</);
  });

  it('asks for the post-delay cooldown only when reset is on without it', () => {
    expect(render({ resetEnabled: true })).toContain(POST_DELAY_NEEDED.trim());
    expect(render({ resetEnabled: true, postDelayEnabled: true })).not.toContain(POST_DELAY_NEEDED.trim());
    expect(render({ resetEnabled: false })).not.toContain(POST_DELAY_NEEDED.trim());
  });
});
