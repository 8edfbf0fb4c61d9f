import { afterEach, describe, expect, it, vi } from 'vitest';

import { outputSettingsJson, outputThresholdsFromJson, setThresholdAt } from '../../src/bridge/replies';
import type { BleServiceStatus } from '../../src/bridge/types';
import {
  AMPERAGE_MARK_LIMIT_MS,
  amperageForOutput,
  applyThreshold,
  manualOutputActions,
  manualOutputIds,
  momentaryKeys,
  parseOutputAmperage,
  pwmFieldValue,
  readThresholds,
  snapshotAmperage,
  type AmperageMap,
  type KeyEventLike,
  type OutputState,
  type ThresholdRoad,
} from '../../src/devices/manual-outputs';
import { operationsFor } from '../../src/routes/operations';
import { bridgeWith } from './fake-host';
import { advance, routesFixture } from './routes-fixture';

const DEVICE = 'dev-1';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** The output actions over the real operations, on a host that answers the test's table. */
function outputsOn(route: 'ble' | 'wifi', pwm: Record<string, number> = {}) {
  const f = routesFixture({
    send_ble_command_quick: () => null,
    send_ble_command: () => ({ discoveredDevices: [] }),
    get_ble_scan_snapshot: () => ({ discoveredDevices: [] }),
    lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { count: 4 } }),
  });
  if (route === 'wifi') {
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
  }
  const bridge = bridgeWith(f.host);
  const ops = operationsFor(f.routes.operations, DEVICE);
  const states: Record<string, OutputState> = {};
  const statuses: string[] = [];
  let amperage: AmperageMap = {};
  let reading = false;
  const later: { fn: () => void; ms: number }[] = [];
  const actions = manualOutputActions({
    deviceId: () => DEVICE,
    canControl: () => true,
    route: () => route,
    quick: (id, text) => bridge.sendDeviceTextQuick(id, text),
    setOutput: (output, on, hz) => ops.setOutput(output, on, null, hz),
    getOutputAmperage: () => ops.getOutputAmperage(),
    pwm: (id) => ({ hz: pwm[id] ?? 0, armed: (pwm[id] ?? 0) > 0 }),
    state: (id) => states[id] ?? 'off',
    setState: (id, s) => (states[id] = s),
    setAmperage: (m) => (amperage = m),
    setReading: (r) => (reading = r),
    reading: () => reading,
    status: (t) => statuses.push(t),
    applySnapshot: () => {},
    refreshSnapshot: () => bridge.getBleScanSnapshot(),
    log: () => {},
    later: (fn, ms) => later.push({ fn, ms }),
  });
  const sent = () => f.host.calls.filter(([cmd]) => cmd !== 'get_ble_scan_snapshot');
  return { f, actions, states, statuses, sent, later, amperage: () => amperage, reading: () => reading };
}

describe('switching an output from the table', () => {
  it.each([
    {
      route: 'ble',
      on: true,
      pwm: 0,
      call: ['send_ble_command_quick', { deviceId: DEVICE, commandText: 'OUTPUT_ON:2' }],
      status: 'Output 2 ON.',
    },
    {
      route: 'ble',
      on: true,
      pwm: 500,
      call: ['send_ble_command_quick', { deviceId: DEVICE, commandText: 'OUTPUT_PWM:2:500' }],
      status: 'Output 2 ON at 500 Hz.',
    },
    {
      route: 'ble',
      on: false,
      pwm: 500,
      call: ['send_ble_command_quick', { deviceId: DEVICE, commandText: 'OUTPUT_OFF:2' }],
      status: 'Output 2 OFF.',
    },
    {
      route: 'wifi',
      on: true,
      pwm: 0,
      call: [
        'lan_send_command',
        expect.objectContaining({ command: 'set_output', args: { output: 'output2', state: 'on' } }),
      ],
      status: 'Output 2 ON.',
    },
    {
      route: 'wifi',
      on: false,
      pwm: 0,
      call: [
        'lan_send_command',
        expect.objectContaining({ command: 'set_output', args: { output: 'output2', state: 'off' } }),
      ],
      status: 'Output 2 OFF.',
    },
  ] as const)('$route, on $on, PWM $pwm: one command', async ({ route, on, pwm, call, status }) => {
    const t = outputsOn(route, { 'output-2': pwm });
    await (on ? t.actions.handleManualOutputOn('output-2') : t.actions.handleManualOutputOff('output-2'));
    expect(t.sent()).toEqual([call]);
    expect(t.statuses.at(-1)).toBe(status);
    expect(t.states['output-2']).toBe(on ? 'on' : 'off');
  });

  it('refuses a PWM-armed Turn ON over WiFi before sending, and puts the row back', async () => {
    const t = outputsOn('wifi', { 'output-1': 50 });
    await t.actions.handleManualOutputOn('output-1');
    expect(t.statuses).toEqual([
      'Output 1 ON (PWM 50 Hz)...',
      'Output ON failed: PWM output control is not supported over WiFi.',
    ]);
    expect(t.states['output-1']).toBe('off');
    expect(t.sent()).toEqual([]);
  });

  it('puts the row back on when Turn OFF fails, and re-reads the snapshot', async () => {
    const t = outputsOn('ble');
    t.f.answers.send_ble_command_quick = () => {
      throw 'Device is not connected';
    };
    await t.actions.handleManualOutputOff('output3');
    expect(t.states.output3).toBe('on');
    expect(t.statuses.at(-1)).toBe('Output OFF failed: Device is not connected');
    expect(t.f.names()).toContain('get_ble_scan_snapshot');
  });

  it.each([
    ['0', 0],
    ['x', 0],
    ['', 0],
    ['-5', 0],
    ['250', 250],
  ])('the PWM field reads %j as %d', (text, hz) => {
    expect(pwmFieldValue(text)).toBe(hz);
  });
});

describe('reading the current', () => {
  it('over WiFi says so when the device reports no output current', async () => {
    const t = outputsOn('wifi');
    await t.actions.handleGetOutputAmperage();
    expect(t.statuses).toEqual(['Reading output amperage...', 'This device does not report output current.']);
    expect(t.reading()).toBe(false);
  });

  it('over WiFi takes the reading and the status', async () => {
    const t = outputsOn('wifi');
    t.f.answers.lan_send_command = () => ({ status: 'ok', data: { outputs: [{ id: 1, amps: 0.42 }] } });
    await t.actions.handleGetOutputAmperage();
    expect(amperageForOutput(t.amperage(), 'output1')).toBe(0.42);
    expect(t.statuses.at(-1)).toBe('Output amperage updated.');
  });

  it('over Bluetooth leaves the reading to the snapshot and clears the mark at the latest after 15 s', async () => {
    const t = outputsOn('ble');
    await t.actions.handleGetOutputAmperage();
    expect(t.sent()).toEqual([['send_ble_command', { deviceId: DEVICE, commandText: 'GET_OUTPUT_AMPERAGE' }]]);
    expect(t.statuses.at(-1)).toBe('Output amperage updated.');
    expect(t.reading()).toBe(true);
    expect(t.later.map((l) => l.ms)).toEqual([AMPERAGE_MARK_LIMIT_MS]);
    t.later[0]!.fn();
    expect(t.reading()).toBe(false);
    await advance(0);
  });

  it('reads a snapshot only when its device entry answers the amperage request', () => {
    const snap = (command: string, payload: string) =>
      ({
        discoveredDevices: [{ deviceId: DEVICE, lastResponseCommand: command, lastResponsePayload: payload }],
      }) as unknown as BleServiceStatus;
    expect(snapshotAmperage(snap('GET_SYSTEM', '{"1":0.5}'), DEVICE)).toBe('none');
    expect(snapshotAmperage(snap('GET_OUTPUT_AMPERAGE', '{"1":0.5}'), DEVICE)).toEqual({ '1': 0.5 });
    expect(snapshotAmperage(snap('GET_OUTPUT_AMPERAGE', 'garbled'), DEVICE)).toBeNull();
  });

  it.each(['3', 'output3', 'output-3'])('an outputs list gives 0.42 A to output id %s', (id) => {
    const map = parseOutputAmperage('{"outputs":[{"id":3,"amps":0.42},{"id":"4","amps":1},{"id":5,"amps":"1.0"}]}');
    expect(amperageForOutput(map, id)).toBe(0.42);
    expect(amperageForOutput(map, 'output5')).toBeNull();
    expect(amperageForOutput(map, 'output4')).toBeUndefined();
  });

  it.each([
    ['only a count', { count: 2 }, {}],
    ['flat members', { output1: 0.2, output2: 'n/a', count: 2 }, { output1: 0.2, output2: null }],
    ['relays in place of outputs', { relays: [{ id: 1, amps: 0.1 }] }, { '1': 0.1, output1: 0.1, 'output-1': 0.1 }],
    ['outputs that is no list', { outputs: 'none', output2: 1.5 }, { outputs: null, output2: 1.5 }],
    ['an array', [1, 2], null],
    ['text that is not JSON', '{', null],
  ])('reads %s', (_what, payload, map) => {
    expect(parseOutputAmperage(payload)).toEqual(map);
  });
});

describe('momentary keys', () => {
  const key = (k: string, over: Partial<KeyEventLike> = {}) => ({
    key: k,
    repeat: false,
    target: null,
    preventDefault: vi.fn(),
    ...over,
  });
  const outputs = Array.from({ length: 10 }, (_, i) => `output${i + 1}`);

  function keys(list = outputs) {
    const calls: [string, boolean][] = [];
    const k = momentaryKeys(
      () => list,
      async (id, on) => {
        calls.push([id, on]);
      },
    );
    return { k, calls };
  }

  it('holding "2" with repeats sends one on and one off', () => {
    const { k, calls } = keys();
    const down = key('2');
    k.keyDown(down);
    k.keyDown(key('2', { repeat: true }));
    k.keyDown(key('2', { repeat: true }));
    k.keyUp(key('2'));
    expect(calls).toEqual([
      ['output2', true],
      ['output2', false],
    ]);
    expect(down.preventDefault).toHaveBeenCalled();
  });

  it('"0" holds the tenth output, and a key beyond the list does nothing', () => {
    const { k, calls } = keys(outputs.slice(0, 10));
    k.keyDown(key('0'));
    const short = keys(outputs.slice(0, 3));
    short.k.keyDown(key('4'));
    short.k.keyDown(key('a'));
    expect(calls).toEqual([['output10', true]]);
    expect(short.calls).toEqual([]);
  });

  it.each([
    ['an input', { tagName: 'INPUT' }],
    ['a text area', { tagName: 'TEXTAREA' }],
    ['an editable element', { tagName: 'DIV', isContentEditable: true }],
  ])('digits typed into %s do nothing', (_what, target) => {
    const { k, calls } = keys();
    const e = key('1', { target });
    k.keyDown(e);
    k.keyUp(key('1', { target }));
    expect(calls).toEqual([]);
    expect(e.preventDefault).not.toHaveBeenCalled();
  });

  it('leaving releases every held key once', () => {
    const { k, calls } = keys();
    k.keyDown(key('1'));
    k.keyDown(key('3'));
    k.releaseAll();
    k.keyUp(key('1'));
    expect(calls).toEqual([
      ['output1', true],
      ['output3', true],
      ['output1', false],
      ['output3', false],
    ]);
  });
});

describe('the output list and the threshold', () => {
  it('offers the controller outputs that are no motor and have an id, in order', () => {
    const text = JSON.stringify({
      peripherals: {
        outputs: [{ id: 'output-2' }, { id: 'm', type: 'motor' }, { type: 'relay' }, { id: 1 }, { id: '' }],
      },
    });
    expect(manualOutputIds(text)).toEqual(['output-2', '1']);
    expect(manualOutputIds('not json')).toEqual([]);
  });

  function thresholdRoad(ble: boolean, stored: string | Error | null) {
    const writes: unknown[][] = [];
    const road: ThresholdRoad = {
      isBle: () => ble,
      readBle: async () => (stored instanceof Error ? Promise.reject(stored) : outputThresholdsFromJson(stored)),
      writeBle: async (t) => writes.push(['ble', [...t]]),
      readFile: async () => (stored instanceof Error ? Promise.reject(stored) : (stored ?? '')),
      writeFile: async (path, content, encoding) => writes.push([path, JSON.parse(content), encoding]),
      fromJson: outputThresholdsFromJson,
      toJson: outputSettingsJson,
      setAt: setThresholdAt,
    };
    return { road, writes };
  }

  it.each([
    ['10', true],
    ['0', true],
    ['10.01', false],
    ['-1', false],
    ['', false],
    ['abc', false],
  ])('Apply %j is taken: %s', async (text, taken) => {
    const { road, writes } = thresholdRoad(true, null);
    const result = await applyThreshold(road, [1.4], 0, text);
    expect('refused' in result ? result.refused : null).toBe(taken ? null : 'Must be 0–10 A (0 = disabled).');
    expect(writes).toHaveLength(taken ? 1 : 0);
  });

  it('writes four entries for position 3 of a device that returned one, over WiFi with the restart note', async () => {
    const { road, writes } = thresholdRoad(false, null);
    expect(await applyThreshold(road, [2], 3, '2.5')).toEqual({
      note: 'Saved. Over WiFi this takes effect after the device restarts.',
    });
    expect(writes).toEqual([
      [
        '/output_settings.json',
        {
          outputs: [
            { id: '1', amp_threshold: 2 },
            { id: '2', amp_threshold: 1.4 },
            { id: '3', amp_threshold: 1.4 },
            { id: '4', amp_threshold: 2.5 },
          ],
        },
        'utf8',
      ],
    ]);
  });

  it.each([
    ['Bluetooth with no settings reply', true, null, { error: 'The device did not return its thresholds.' }],
    ['Bluetooth that fails', true, new Error('timed out'), { error: 'timed out' }],
    ['WiFi with no file', false, new Error('not found'), { thresholds: [] }],
    ['WiFi with an empty file', false, '', { thresholds: [] }],
    ['WiFi with a document without outputs', false, '{}', { error: 'The device did not return its thresholds.' }],
    ['WiFi with a file', false, '{"outputs":[{"amp_threshold":2.5},"x"]}', { thresholds: [2.5, 1.4] }],
  ])('reads thresholds over %s', async (_what, ble, stored, result) => {
    expect(await readThresholds(thresholdRoad(ble, stored).road)).toEqual(result);
  });
});
