import { describe, expect, it } from 'vitest';

import {
  loraPingFromReply,
  meshConfigFromReply,
  motorStatusFromReply,
  outputSettingsJson,
  outputThresholdsFromJson,
  replyObject,
  setThresholdAt,
  warningsFromReply,
} from '../../src/bridge/replies';

describe('the payload rule', () => {
  it.each<[string, unknown, unknown]>([
    ['a JSON object text', '{"a":1}', { a: 1 }],
    ['with white space around it', ' \n {"a":1}\t ', { a: 1 }],
    ['an object as it is', { a: 1 }, { a: 1 }],
    ['an empty text', '', null],
    ['white space only', '   ', null],
    ['a failed parse', '{"a":', null],
    ['an array', '[1,2]', null],
    ['a number', '5', null],
    ['a JSON text', '"text"', null],
    ['JSON null', 'null', null],
    ['nothing', undefined, null],
  ])('%s', (_, payload, record) => {
    expect(replyObject(payload)).toEqual(record);
  });
});

describe('motor status', () => {
  it('fills the defaults of a short reply', () => {
    expect(motorStatusFromReply('{"enabled":true,"speed":10}')).toEqual({
      enabled: true,
      speed: 10,
      direction: 'forward',
      fault: false,
      potMode: false,
      potMv: 0,
      amps: 0,
      ampLimit: 0,
      faultLatched: false,
      debounceMs: 200,
      maxTrips: 6,
      tripMode: 'window',
      windowMs: 10000,
    });
  });

  it('reads every member of a full reply', () => {
    const reply = {
      enabled: false,
      speed: 55,
      direction: 'reverse',
      fault: true,
      pot_mode: true,
      pot_mv: 1650,
      amps: 1.2,
      amp_limit: 2.5,
      fault_latched: true,
      debounce_ms: 50,
      max_trips: 3,
      trip_mode: 'count',
      window_ms: 4000,
    };
    expect(motorStatusFromReply(JSON.stringify(reply))).toEqual({
      enabled: false,
      speed: 55,
      direction: 'reverse',
      fault: true,
      potMode: true,
      potMv: 1650,
      amps: 1.2,
      ampLimit: 2.5,
      faultLatched: true,
      debounceMs: 50,
      maxTrips: 3,
      tripMode: 'count',
      windowMs: 4000,
    });
  });

  it.each([
    ['no enabled', '{"speed":10}'],
    ['a text enabled', '{"enabled":"true","speed":10}'],
    ['a text speed', '{"enabled":true,"speed":"10"}'],
    ['not an object', '[true,10]'],
  ])('gives none for %s', (_, payload) => {
    expect(motorStatusFromReply(payload)).toBeNull();
  });

  it('takes only the exact words and true values', () => {
    const s = motorStatusFromReply(
      '{"enabled":true,"speed":1,"direction":"REVERSE","fault":"yes","trip_mode":"Count"}',
    );
    expect(s).toMatchObject({ direction: 'forward', fault: false, tripMode: 'window' });
  });
});

describe('output thresholds', () => {
  it('reads one per output, 1.4 where none is a number', () => {
    expect(outputThresholdsFromJson('{"outputs":[{"amp_threshold":2},"text",{}]}')).toEqual([2, 1.4, 1.4]);
    expect(outputThresholdsFromJson('{"outputs":[{"amp_threshold":"3"},null]}')).toEqual([1.4, 1.4]);
  });

  it.each([['{}'], ['{"outputs":{}}'], [''], ['garbage']])('gives none without an outputs list: %s', (payload) => {
    expect(outputThresholdsFromJson(payload)).toBeNull();
  });

  it('writes the file form with 1-based ids as text', () => {
    expect(JSON.parse(outputSettingsJson([2, 1.4, 3.5]))).toEqual({
      outputs: [
        { id: '1', amp_threshold: 2 },
        { id: '2', amp_threshold: 1.4 },
        { id: '3', amp_threshold: 3.5 },
      ],
    });
    expect(outputSettingsJson([])).toBe('{"outputs":[]}');
  });

  it('sets a value at an index, growing the list with the default', () => {
    expect(setThresholdAt([], 2, 3.0)).toEqual([1.4, 1.4, 3.0]);
    const list = [2, 2];
    expect(setThresholdAt(list, 0, 1)).toEqual([1, 2]);
    expect(list).toEqual([2, 2]);
  });
});

describe('warnings', () => {
  it('keeps the object entries with their time and text', () => {
    const payload = JSON.stringify({
      seq: 4,
      warnings: [
        { t: 12, msg: 'over current' },
        'loose text',
        null,
        { msg: 7 },
        { t: 'x' },
        { t: 3, msg: { code: 2 } },
      ],
    });
    expect(warningsFromReply(payload)).toEqual({
      seq: 4,
      warnings: [
        { t: 12, msg: 'over current' },
        { t: 0, msg: '7' },
        { t: 0, msg: '' },
        { t: 3, msg: '{"code":2}' },
      ],
    });
  });

  it.each([['{"warnings":[]}'], ['{"seq":"4"}'], ['{"seq":4']])('gives none for %s', (payload) => {
    expect(warningsFromReply(payload)).toBeNull();
  });

  it('reads a missing list as no warnings', () => {
    expect(warningsFromReply('{"seq":1}')).toEqual({ seq: 1, warnings: [] });
  });
});

describe('LoRa ping and mesh configuration', () => {
  it('keeps only members of the right kind', () => {
    expect(loraPingFromReply('{"ok":true,"node_id":5,"rssi":-80,"snr":7.5}')).toEqual({
      ok: true,
      node_id: 5,
      rssi: -80,
      snr: 7.5,
    });
    expect(loraPingFromReply('{"ok":"true","node_id":"5","rssi":null,"error":"no answer"}')).toEqual({
      ok: false,
      error: 'no answer',
    });
    expect(loraPingFromReply('{"error":3}')).toEqual({ ok: false });
  });

  it('compares the mode exactly', () => {
    expect(meshConfigFromReply('{"enabled":true,"mode":"master","id":4}')).toEqual({
      enabled: true,
      mode: 'master',
      id: 4,
    });
    expect(meshConfigFromReply('{"enabled":1,"mode":"MASTER"}')).toEqual({ enabled: false, mode: 'slave', id: 1 });
    expect(meshConfigFromReply('not json')).toBeNull();
  });
});
