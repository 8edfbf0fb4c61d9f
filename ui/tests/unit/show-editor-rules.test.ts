import { describe, expect, it } from 'vitest';

import { contextMenuPosition } from '../../src/hooks/useTimelineInteraction';
import {
  commitDuration,
  commitPostDelay,
  deviceHasMotor,
  durationFieldText,
  interruptChipCount,
  loadingFraction,
  loadingLine,
  playHighlightMs,
  playTooltip,
  recordButton,
  toggleInterruptInput,
  transportBlockedReason,
  triggerIndexOf,
  type RecordPhase,
  type TransportGate,
} from '../../src/screens/show-editor/rules';
import type { TriggerTab } from '../../src/show/lanes';
import type { Show } from '../../src/show/model';

const show = (extra: Partial<Show> = {}): Show => ({
  id: 1,
  name: 'T',
  duration: null,
  isEnabled: true,
  triggerType: 'manual',
  scheduleTime: null,
  outputs: [],
  sounds: {},
  ...extra,
});

describe('transport blocked reason', () => {
  const open: TransportGate = {
    deviceId: 'd1',
    sendingCommandDeviceId: null,
    savingShowDeviceId: null,
    canControl: true,
    hasShow: true,
    route: 'ble',
  };
  const cases: Array<[string, Partial<TransportGate>, string | null]> = [
    ['not blocked', {}, null],
    ['no device', { deviceId: null, sendingCommandDeviceId: null }, 'No device is open.'],
    [
      'command in flight',
      { sendingCommandDeviceId: 'd1', savingShowDeviceId: 'd1' },
      'A device command is already in flight.',
    ],
    ['another device busy is no block', { sendingCommandDeviceId: 'd2' }, null],
    ['saving', { savingShowDeviceId: 'd1', canControl: false }, 'Saving to the device.'],
    ['no show', { hasShow: false }, 'No show is loaded — press Refresh to read it from the device.'],
    ['not connected over ble', { canControl: false }, 'Not connected over Bluetooth.'],
    [
      'route not validated',
      { canControl: false, route: 'wifi' },
      'The wifi route has not validated — check the connection chip in Device Manager.',
    ],
  ];
  it.each(cases)('%s', (_name, change, want) => {
    expect(transportBlockedReason({ ...open, ...change })).toBe(want);
  });
});

describe('Play', () => {
  const tab = (id: number, filename = `trigger${id}.json`): TriggerTab => ({ id, name: `T${id}`, filename });

  it.each([
    [tab(3), 2],
    [tab(1), 0],
    [null, null],
    [tab(0), null],
    [tab(1.5), null],
  ])('runs trigger index of %j → %s', (t, want) => {
    expect(triggerIndexOf(t)).toBe(want);
  });

  it.each([
    ['a 0.2 s show still lights for half a second', show(), 0.2, 500],
    ['a 10 s show with a 1.5 s post-delay', show({ postDelay: 1500 }), 10, 11_500],
    ['a negative post-delay counts as none', show({ postDelay: -200 }), 2, 2000],
    ['without a show', null, 10, 500],
  ])('%s', (_name, s, length, want) => {
    expect(playHighlightMs(s, length)).toBe(want);
  });

  it('names the file and the transport, or the playing text, or the block', () => {
    expect(playTooltip(null, false, tab(2), 1, 'wifi')).toBe('Play trigger2.json over WiFi');
    expect(playTooltip(null, false, null, 0, 'ble')).toBe('Play Trigger 1 over Bluetooth');
    expect(playTooltip(null, true, null, 0, 'ble')).toMatch(/^Playing — /);
    expect(playTooltip('Saving to the device.', true, null, 0, 'ble')).toBe('Saving to the device.');
  });
});

describe('show fields', () => {
  it.each([
    ['12.5', '12500'],
    ['0.1', '100'],
    ['0.05', null],
    ['', null],
    ['x', null],
    ['-3', null],
  ])('Duration %j commits %j', (typed, want) => {
    expect(commitDuration(typed)).toBe(want);
  });

  it.each([
    ['16000', '16.0'],
    ['0', ''],
    [null, ''],
    ['abc', ''],
  ])('Duration field shows %j as %j', (duration, want) => {
    expect(durationFieldText(duration)).toBe(want);
  });

  it.each([
    ['1.5', 1500],
    ['0.0004', 0],
    ['-2', 0],
    ['x', 0],
    ['', 0],
  ])('Post-delay %j commits %j', (typed, want) => {
    expect(commitPostDelay(typed)).toBe(want);
  });

  it('caps the interrupt chips between 1 and 8', () => {
    expect([0, 1, 3, 8, 12].map(interruptChipCount)).toEqual([1, 1, 3, 8, 8]);
  });

  it('keeps interrupt inputs ascending and without repeats', () => {
    expect(toggleInterruptInput([3, 0], 1, true)).toEqual([0, 1, 3]);
    expect(toggleInterruptInput([0, 1], 1, true)).toEqual([0, 1]);
    expect(toggleInterruptInput([0, 1, 3], 1, false)).toEqual([0, 3]);
    expect(toggleInterruptInput(undefined, 2, true)).toEqual([2]);
  });
});

describe('record button', () => {
  it.each<[RecordPhase, string | null, string, string, boolean, RegExp]>([
    ['idle', null, '●', 'Record', false, /^Record output presses\./],
    ['armed', null, '⏺', 'Waiting for key…', true, /^Armed — press any key/],
    ['recording', null, '⏺', 'Stop Recording', true, /^Record output presses\./],
    ['idle', 'No device is open.', '●', 'Record', false, /^No device is open\.$/],
  ])('%s (blocked: %s)', (phase, blocked, symbol, label, marked, tooltip) => {
    const b = recordButton(phase, blocked);
    expect([b.symbol, b.label, b.marked]).toEqual([symbol, label, marked]);
    expect(b.tooltip).toMatch(tooltip);
  });
});

describe('timeline context menu', () => {
  it('keeps the context menu inside the window', () => {
    expect(contextMenuPosition(1000, 700, 1200, 760)).toEqual({ x: 1000, y: 680 });
    expect(contextMenuPosition(1190, 2, 1200, 760)).toEqual({ x: 1020, y: 8 });
    expect(contextMenuPosition(3, 500, 100, 60)).toEqual({ x: 8, y: 8 });
  });
});

describe('workspace loading and device features', () => {
  it('words the load and fills the bar', () => {
    const p = { label: 'trigger1.json', loaded: 2, total: 5 };
    expect(loadingLine(p)).toBe('Loading device files — trigger1.json (2/5)…');
    expect(loadingLine(null)).toBe('Loading device files…');
    expect(loadingFraction(p)).toBeCloseTo(0.4);
    expect(loadingFraction(null)).toBe(1);
  });

  it('finds a motor in the build caps or the controller modules', () => {
    expect(deviceHasMotor({ caps: { motor: true } }, null)).toBe(true);
    expect(deviceHasMotor(null, { modules: { motor: true } })).toBe(true);
    expect(deviceHasMotor(null, { modules: { motor: 'true' } })).toBe(false);
    expect(deviceHasMotor({ caps: {} }, { modules: {} })).toBe(false);
  });
});
