// The Diagnostics tab's logic: how the snapshot's fields read, the warning
// list's replacement rule and the NVS reader's outcomes.

import { describe, expect, it } from 'vitest';

import {
  amperageChips,
  badgeTexts,
  diagnosticsActions,
  heapText,
  nextWarnings,
  nvsMetaLine,
  nvsOutcome,
  uptimeSeconds,
  uptimeText,
  warningTime,
} from '../../src/screens/diagnostics/diagnostics';
import type { TabEnv } from '../../src/screens/tab-env';
import { createBleStore } from '../../src/stores/ble-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const ID = 'AA:BB:CC:00:00:0D';

describe('the snapshot fields', () => {
  it.each([
    { record: { uptime_seconds: 59 }, text: '59s' },
    { record: { uptime_seconds: 60 }, text: '1m 0s' },
    { record: { uptime_ms: 3_599_999 }, text: '59m 59s' },
    { record: { uptime_ms: 3_600_000, uptime_seconds: 1 }, text: '1h 0m' },
    { record: { uptime_seconds: 86_399 }, text: '23h 59m' },
    { record: { uptime_seconds: 86_400 }, text: '1d 0h' },
    { record: { uptime_seconds: 200_000 }, text: '2d 7h' },
    { record: { uptime_ms: '5000' }, text: '—' },
    { record: {}, text: '—' },
  ])('uptime of $record reads $text', ({ record, text }) => {
    expect(uptimeText(uptimeSeconds(record))).toBe(text);
  });

  it('reads the heap, the badges and the output currents', () => {
    expect([heapText({ free_heap: 123_456 }), heapText({ free_heap: 'lots' })]).toEqual(['120.6 KB', '—']);
    expect(badgeTexts(['sd_missing', { code: 3 }, 7])).toEqual(['sd_missing', '{"code":3}', '7']);
    expect(badgeTexts('none')).toEqual([]);
    expect(amperageChips({ output1: 0.4211, Output2: '1.5', amp: 2, output3: 'n/a' })).toEqual([
      'O1: 0.42 A',
      'O2: 1.50 A',
      'amp: 2.00 A',
      'O3: n/a A',
    ]);
    expect(amperageChips([1, 2])).toBeNull();
  });
});

describe('the warning log', () => {
  const record = (seq: number, msg: string) => ({ seq, warnings: [{ t: 1_250, msg }] });

  it('replaces the list only when seq changes', () => {
    const first = record(4, 'brownout');
    expect(nextWarnings(null, first)).toBe(first);
    expect(nextWarnings(first, record(4, 'other text'))).toBe(first);
    const next = record(5, 'sd_missing');
    expect(nextWarnings(first, next)).toBe(next);
    expect(nextWarnings(first, null)).toBe(first);
    expect(warningTime(1_250)).toBe('1.3s');
  });

  it('reads a record only from a GET_WARNINGS reply with a numeric seq', async () => {
    const replies: Record<string, string> = {};
    const env = {
      send: async (_id: string, text: string) =>
        scanSnapshot([
          deviceEntry(ID, {
            ...READY,
            lastResponseCommand: replies[text] ? text : 'GET_TIME',
            lastResponsePayload: replies[text] ?? '',
          }),
        ]),
    } as unknown as TabEnv;
    const { readWarnings } = diagnosticsActions(env);
    replies.GET_WARNINGS = '{"seq":"7","warnings":[]}';
    expect(await readWarnings(ID)).toBeNull();
    replies.GET_WARNINGS = '{"seq":7,"warnings":[{"t":"x","msg":{"a":1}},"text",{"t":2500}]}';
    expect(await readWarnings(ID)).toEqual({
      seq: 7,
      warnings: [
        { t: 0, msg: '{"a":1}' },
        { t: 2500, msg: '' },
      ],
    });
    delete replies.GET_WARNINGS;
    expect(await readWarnings(ID)).toBeNull();
  });
});

describe('the NVS reader', () => {
  it.each([
    {
      payload: '{"found":true,"len":1234,"value":"{\\"a\\":1}"}',
      output: '{\n  "a": 1\n}',
      meta: '✓ found · length: 1,234 bytes',
    },
    { payload: '{"found":true,"len":5,"value":"hello"}', output: 'hello', meta: '✓ found · length: 5 bytes' },
    {
      payload: '{"found":true,"value":{"b":[1]}}',
      output: '{\n  "b": [\n    1\n  ]\n}',
      meta: '✓ found · length: 0 bytes',
    },
    { payload: '{"found":true,"len":"9","value":42}', output: '42', meta: '✓ found · length: 0 bytes' },
    { payload: '{"found":false}', output: '(key not present in this namespace)', meta: '✗ not found' },
    { payload: '{"error":"nvs_open failed"}', output: '{"error":"nvs_open failed"}', meta: '✗ not found' },
    {
      payload: '{"found":true,"len":4000,"truncated":true,"value":"abcd"}',
      output: 'abcd',
      meta: '✓ found · length: 4,000 bytes · truncated — only the first 4 chars are shown',
    },
    { payload: 'ERR no such namespace', output: 'ERR no such namespace', meta: null },
    { payload: '', output: '', meta: null },
  ])('shows $payload', ({ payload, output, meta }) => {
    const outcome = nvsOutcome(payload);
    expect(outcome.output).toBe(output);
    expect(outcome.meta ? nvsMetaLine(outcome.meta, outcome.output.length) : null).toBe(meta);
  });

  it('sends the namespace and key as JSON and reports the read', async () => {
    const ble = createBleStore(null);
    const sent: string[] = [];
    const env = {
      ble,
      data: createDeviceDataStore(null, () => 'UTC'),
      send: async (_id: string, text: string) => {
        sent.push(text);
        if (text.includes('bad')) throw new Error('v1 GET_NVS failed with result code InvalidArgs');
        return scanSnapshot([
          deviceEntry(ID, { ...READY, lastResponseCommand: 'GET_NVS', lastResponsePayload: '{"found":false}' }),
        ]);
      },
    } as unknown as TabEnv;
    const { readNvs } = diagnosticsActions(env);
    expect(await readNvs(ID, 'fw"meta', 'sys_json')).toEqual({
      output: '(key not present in this namespace)',
      meta: { found: false, len: 0, truncated: false },
    });
    expect(ble.getState().scanMessage).toBe('NVS fw"meta/sys_json read OK.');
    expect(await readNvs(ID, 'bad', 'k')).toEqual({ error: 'v1 GET_NVS failed with result code InvalidArgs' });
    expect(ble.getState().scanMessage).toBe('GET_NVS bad/k failed: v1 GET_NVS failed with result code InvalidArgs');
    expect(sent).toEqual(['GET_NVS:{"ns":"fw\\"meta","key":"sys_json"}', 'GET_NVS:{"ns":"bad","key":"k"}']);
  });
});
