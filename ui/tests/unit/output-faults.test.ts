import { describe, expect, it } from 'vitest';

import type { BleServiceStatus } from '../../src/bridge/types';
import { readFaultReport, type FaultReport, type OutputFault } from '../../src/faults/report';
import { createFaultOperations, type FaultRoad } from '../../src/faults/operations';
import { createOutputFaultStore } from '../../src/faults/store';
import {
  faultAgeText,
  faultAlertVisible,
  faultLineText,
  faultMetaText,
  faultSummary,
  faultSummaryText,
  faultTone,
  faultsOfOutput,
  groupFaultsByCode,
  outputLabel,
  triggerNumber,
} from '../../src/faults/summary';
import type { RouteId } from '../../src/stores/routes';

const GOLDEN = {
  fault_seq: 3,
  boot: 'b1',
  up: 65000,
  faults: [{ id: 2, kind: 'over', measured: 2.5, threshold: 1.4, at: 5000, count: 3, active: false }],
};

function report(value: unknown): FaultReport {
  const read = readFaultReport(value);
  if (read.kind !== 'report') throw new Error(`not a report: ${read.kind}`);
  return read.report;
}

const fault = (over: Partial<OutputFault>): OutputFault => ({
  outputId: 'output1',
  code: 'OUTPUT_OVERCURRENT',
  severity: 'error',
  measured: 1,
  threshold: 1,
  at: 0,
  count: 0,
  active: false,
  ...over,
});

describe('a status report', () => {
  it('reads a cleared over-current fault into its history, its words and its line', () => {
    const r = report(GOLDEN);
    const view = faultSummary(r);
    expect(view.state).toBe('history');
    expect(view.history).toHaveLength(1);
    const f = view.history[0]!;
    expect(f).toMatchObject({
      outputId: 'output2',
      code: 'OUTPUT_OVERCURRENT',
      severity: 'error',
      count: 3,
      active: false,
    });
    expect(faultTone(f)).toBe('high');
    expect(view.tone).toBe('high');
    expect(faultLineText(f, r.up)).toBe(
      'Output 2 over current — 2.50 A against a 1.40 A limit (cleared), 3 trips this session, 1 minute ago',
    );
    expect(faultMetaText(f, r.up)).toBe('cleared · 3 trips · 1 minute ago');
    expect(faultSummaryText(view, r.up)).toBe(faultLineText(f, r.up));
  });

  it.each([
    ['a JSON text of a report', JSON.stringify(GOLDEN), 'report'],
    ['an array', [GOLDEN], 'unusable'],
    ['text that is not JSON', '{"fault_seq":', 'unusable'],
    ['a number', 42, 'unusable'],
    ['no fault_seq', { boot: 'b1', faults: [] }, 'unsupported'],
    ['a fault_seq written as text', { fault_seq: '3' }, 'unsupported'],
  ])('%s reads as %s', (_what, value, kind) => {
    expect(readFaultReport(value).kind).toBe(kind);
  });

  it('takes defaults for what is missing or of another kind, and never throws', () => {
    const r = report({
      fault_seq: 1,
      boot: 1,
      up: '65000',
      show: { running: true, trigger: -1, ambient: 'yes', trigger_audio: true },
      faults: [
        { kind: 'thermal', measured: '2.5', at_ms: 900 },
        { id: 'output7', code: 'CUSTOM', sev: 'critical', active: 'true' },
        { id: 3, kind: 'under' },
        { id: 4, sev: 'loud' },
        { code: 'NO_ID' },
        'output5',
      ],
    });
    expect(r.boot).toBe('1');
    expect(r.up).toBe(0);
    expect(r.show).toEqual({ running: true, trigger: null, ambient: false, triggerAudio: true });
    expect(r.faults.map((f) => [f.outputId, f.code, f.severity, f.active])).toEqual([
      ['output7', 'CUSTOM', 'critical', false],
      ['output3', 'OUTPUT_OPEN_CIRCUIT', 'warn', false],
      ['output4', 'UNKNOWN', 'warn', false],
    ]);
    expect(report({ fault_seq: 1, boot: { a: 1 }, faults: 'none', show: { running: 'yes' } })).toMatchObject({
      boot: '',
      faults: [],
      show: null,
    });
    expect(report({ fault_seq: 1, faults: [{ id: 9, at: 7, at_ms: 900 }] }).faults[0]!.at).toBe(7);
  });

  it('takes an unknown kind in upper case, as a warning of low tone labelled by its code', () => {
    const [f] = report({ fault_seq: 1, faults: [{ id: 1, kind: 'thermal', count: 1 }] }).faults;
    expect(f).toMatchObject({ code: 'THERMAL', severity: 'warn' });
    expect(faultTone(f!)).toBe('low');
    expect(groupFaultsByCode([f!]).map((g) => [g.label, g.tone])).toEqual([['THERMAL', 'low']]);
  });
});

describe('the attention rule', () => {
  const base = report(GOLDEN);
  const withCount = (count: number, boot = 'b1') => ({ ...base, boot, faults: [{ ...base.faults[0]!, count }] });
  it.each([
    ['no report', null, null, false],
    [
      'an active fault, even acknowledged',
      { ...base, faults: [{ ...base.faults[0]!, active: true }] },
      { boot: 'b1', total: 3 },
      true,
    ],
    ['no trips', withCount(0), null, false],
    ['trips and no acknowledgement', base, null, true],
    ['acknowledged at the same total', base, { boot: 'b1', total: 3 }, false],
    ['a new trip since', withCount(4), { boot: 'b1', total: 3 }, true],
    ['another run of the device', withCount(3, 'b2'), { boot: 'b1', total: 3 }, true],
  ])('%s: %s', (_what, r, ack, visible) => {
    expect(faultAlertVisible(r, ack)).toBe(visible);
  });

  it('follows the store: acknowledge, a later report, reset and clear', () => {
    const store = createOutputFaultStore();
    const s = () => store.getState();
    s().acknowledge('dev');
    expect(s().ackByDevice).toEqual({});
    s().ingest('dev', JSON.stringify(GOLDEN));
    s().acknowledge('dev');
    expect(s().ackByDevice.dev).toEqual({ boot: 'b1', total: 3 });
    expect(faultAlertVisible(s().reportByDevice.dev, s().ackByDevice.dev)).toBe(false);
    // A datagram that is no fault report leaves the stored one as it was.
    s().ingest('dev', { boot: 'b9', seq: 4 });
    s().ingest('dev', 'not json');
    expect(s().reportByDevice.dev?.boot).toBe('b1');
    s().ingest('dev', { ...GOLDEN, faults: [{ ...GOLDEN.faults[0], count: 4 }] });
    expect(faultAlertVisible(s().reportByDevice.dev, s().ackByDevice.dev)).toBe(true);
    s().unacknowledge('dev');
    s().clear('dev');
    expect(s().reportByDevice).toEqual({});
    expect(s().ackByDevice).toEqual({});
  });
});

describe('fault wording', () => {
  it.each([
    [9400, 'just now'],
    [10_000, '10 seconds ago'],
    [59_000, '59 seconds ago'],
    [60_000, '1 minute ago'],
    [150_000, '3 minutes ago'],
    [59.6 * 60_000, '1 hour ago'],
    [3 * 3_600_000, '3 hours ago'],
  ])('a trip %d ms before the uptime is %s', (ago, text) => {
    expect(faultAgeText({ at: 1000 }, 1000 + ago)).toBe(text);
  });

  it.each([
    ['no uptime', 1000, 0],
    ['no trip time', 0, 5000],
    ['a trip after the uptime', 6000, 5000],
  ])('has no age with %s', (_what, at, up) => {
    expect(faultAgeText({ at }, up)).toBeNull();
  });

  it('words each kind of fault', () => {
    const open = fault({
      outputId: 'output-3',
      code: 'OUTPUT_OPEN_CIRCUIT',
      severity: 'warn',
      measured: 0.014,
      active: true,
      count: 1,
    });
    const other = fault({ outputId: 'OUTPUT12', code: 'THERMAL', severity: 'warn', measured: 3, count: 2 });
    expect(faultLineText(open)).toBe('Output 3 open circuit — energised but drawing 0.01 A');
    expect(faultLineText(other)).toBe('Output 12 fault (THERMAL) — 3.00 A (cleared), 2 trips this session');
    expect(faultMetaText(open)).toBe('');
    expect(outputLabel('output')).toBe('Output output');
  });

  it('puts high-current groups first and keeps the order of first appearance otherwise', () => {
    const faults = [
      fault({ code: 'B', severity: 'warn' }),
      fault({ code: 'OUTPUT_OPEN_CIRCUIT', severity: 'warn' }),
      fault({ code: 'C', severity: 'critical' }),
      fault({ code: 'B', severity: 'error', outputId: 'output2' }),
      fault({ code: 'OUTPUT_OVERCURRENT' }),
    ];
    const groups = groupFaultsByCode(faults);
    expect(groups.map((g) => [g.label, g.tone, g.faults.length])).toEqual([
      ['C', 'high', 1],
      ['High current', 'high', 1],
      ['B', 'low', 2],
      ['Low current', 'low', 1],
    ]);
  });

  it('lists the active faults, else the history, with the highest severity', () => {
    const r = report({
      fault_seq: 1,
      faults: [
        { id: 1, kind: 'under', active: true },
        { id: 2, kind: 'under', sev: 'critical', count: 2 },
        { id: 3, kind: 'under', sev: 'info', active: true },
        { id: 4, kind: 'over', count: 0 },
      ],
    });
    const view = faultSummary(r);
    expect(view.state).toBe('active');
    expect(view.listed.map((f) => f.outputId)).toEqual(['output1', 'output3']);
    expect(view.history.map((f) => f.outputId)).toEqual(['output2']);
    expect(view.severity).toBe('warn');
    expect(view.tone).toBe('low');
    expect(faultSummary(null)).toMatchObject({ state: null, listed: [], severity: null, tone: null, up: 0 });
  });

  it('matches an output whichever prefix either side writes', () => {
    const r = report({
      fault_seq: 1,
      faults: [
        { id: 'output-2 ', kind: 'over' },
        { id: 3, kind: 'over' },
      ],
    });
    expect(faultsOfOutput(r, 'Output2')).toHaveLength(1);
    expect(faultsOfOutput(r, '3')).toHaveLength(1);
    expect(faultsOfOutput(r, 'output-')).toHaveLength(0);
  });

  it.each([
    [0, 1],
    [4, 5],
    [-1, null],
    [1.5, null],
    [null, null],
  ])('trigger index %s is trigger %s', (index, n) => {
    expect(triggerNumber(index)).toBe(n);
  });
});

describe('the fault operations', () => {
  const snapshotWith = (command: string, payload: string): BleServiceStatus =>
    ({
      discoveredDevices: [{ deviceId: 'dev', lastResponseCommand: command, lastResponsePayload: payload }],
    }) as unknown as BleServiceStatus;

  function road(route: RouteId, reads: (() => Promise<{ snapshot: BleServiceStatus } | { data: unknown }>)[] = []) {
    const store = createOutputFaultStore();
    const sent: string[] = [];
    const logs: string[] = [];
    let ackFails = false;
    const r: FaultRoad<string> = {
      routeOf: () => route,
      buildContext: async (id) => {
        sent.push(`context ${id}`);
        return id;
      },
      readReport: async () => {
        sent.push('read');
        const next = reads.shift();
        if (!next) throw new Error('no answer');
        return next();
      },
      ackFaults: async () => {
        sent.push('ack');
        if (ackFails) throw new Error('ack_faults rejected: busy');
      },
      resetFaultCounts: async () => {
        sent.push('reset');
      },
      store: () => store.getState(),
      log: (line) => logs.push(line),
    };
    return { ops: createFaultOperations(r), store, sent, logs, failAck: () => (ackFails = true) };
  }
  const data = (value: unknown) => async () => ({ data: value });
  const failing = async (): Promise<never> => {
    throw new Error('timed out');
  };

  it('logs one line for a run of failed reads, and again after a read works', async () => {
    const t = road('wifi', [failing, failing, failing, data(GOLDEN), failing]);
    for (let i = 0; i < 3; i++) expect(await t.ops.readFaults('dev')).toBe(false);
    expect(t.logs).toEqual(['[faults] dev read failed: timed out (silencing until it recovers)']);
    expect(await t.ops.readFaults('dev')).toBe(true);
    expect(t.store.getState().reportByDevice.dev?.boot).toBe('b1');
    await t.ops.readFaults('dev');
    expect(t.logs).toHaveLength(2);
  });

  it('reads the report of the Bluetooth reply only when it answers the amperage request', async () => {
    const t = road('ble', [
      async () => ({ snapshot: snapshotWith('GET_SYSTEM', JSON.stringify(GOLDEN)) }),
      async () => ({ snapshot: snapshotWith('GET_OUTPUT_AMPERAGE', JSON.stringify(GOLDEN)) }),
    ]);
    expect(await t.ops.readFaults('dev')).toBe(true);
    expect(t.store.getState().reportByDevice).toEqual({});
    await t.ops.readFaults('dev');
    expect(t.store.getState().reportByDevice.dev?.faults).toHaveLength(1);
  });

  it('dismisses: acknowledgement, then the read, then the stored acknowledgement of the fresh report', async () => {
    const t = road('wifi', [data({ ...GOLDEN, boot: 'b2' })]);
    t.store.getState().ingest('dev', GOLDEN);
    await t.ops.dismissFaults('dev');
    expect(t.sent).toEqual(['context dev', 'ack', 'context dev', 'read']);
    expect(t.store.getState().ackByDevice.dev).toEqual({ boot: 'b2', total: 3 });
    expect(t.logs).toEqual([]);
  });

  it('dismisses with the report it holds when the confirming read fails, and says the badge may lag', async () => {
    const t = road('ble', [failing]);
    t.store.getState().ingest('dev', GOLDEN);
    await t.ops.dismissFaults('dev');
    expect(t.store.getState().ackByDevice.dev).toEqual({ boot: 'b1', total: 3 });
    expect(t.logs.at(-1)).toBe('[faults] dev dismissed, but the confirming read failed — badge may lag one heartbeat');
  });

  it('stores nothing when the acknowledgement fails', async () => {
    const t = road('wifi', [data(GOLDEN)]);
    t.store.getState().ingest('dev', GOLDEN);
    t.failAck();
    await expect(t.ops.dismissFaults('dev')).rejects.toThrow('ack_faults rejected: busy');
    expect(t.sent).toEqual(['context dev', 'ack']);
    expect(t.store.getState().ackByDevice).toEqual({});
  });

  it('resets: drops the acknowledgement, and clears the report when the read after fails', async () => {
    const t = road('wifi', [failing]);
    t.store.getState().ingest('dev', GOLDEN);
    t.store.getState().acknowledge('dev');
    await t.ops.resetFaultCounters('dev');
    expect(t.sent).toEqual(['context dev', 'reset', 'context dev', 'read']);
    expect(t.store.getState().ackByDevice).toEqual({});
    expect(t.store.getState().reportByDevice).toEqual({});
  });

  it('sends nothing on the cloud route', async () => {
    const t = road('cloud', [data(GOLDEN)]);
    t.store.getState().ingest('dev', GOLDEN);
    expect(await t.ops.readFaults('dev')).toBe(false);
    await expect(t.ops.dismissFaults('dev')).rejects.toThrow('Fault dismiss needs Bluetooth or WiFi.');
    await expect(t.ops.resetFaultCounters('dev')).rejects.toThrow('Resetting fault counters needs Bluetooth or WiFi.');
    expect(t.sent).toEqual([]);
    expect(t.store.getState().ackByDevice).toEqual({});
    expect(t.store.getState().reportByDevice.dev).toBeDefined();
  });
});
