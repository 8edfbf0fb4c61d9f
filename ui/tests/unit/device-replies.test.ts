import { describe, expect, it } from 'vitest';

import {
  controllerAllOutputIds,
  controllerDeclaresDmx,
  controllerDeclaresLed,
  controllerLaneOutputIds,
  findField,
  formatFileSize,
  loadStepLabel,
  parseAudioState,
  parseFileListing,
  parseJsonObject,
  parseStorageInfo,
  parseTriggerList,
  readNumber,
  storageLabel,
} from '../../src/bridge/device-replies';

const deep = (depth: number) => '['.repeat(depth) + ']'.repeat(depth);
const deepObject = (depth: number) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);

describe('the number rule', () => {
  it.each([
    [12, 12],
    [' 12.5 ', 12.5],
    ['', null],
    ['   ', null],
    ['12a', null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    ['Infinity', null],
    [true, null],
    [null, null],
  ])('%j reads %j', (value, want) => {
    expect(readNumber(value)).toBe(want);
  });
});

describe('readers never throw', () => {
  const readers = [parseJsonObject, parseFileListing, parseStorageInfo, parseAudioState, parseTriggerList];
  const hostile = ['', '   ', 'not json', '{"files":', 'null', '[]', '42'];
  it.each(hostile)('on %j', (text) => {
    for (const read of readers) expect(() => read(text)).not.toThrow();
    expect(parseTriggerList(text)).toBeNull();
  });

  // Each reader parses a 100,000-deep text afresh; slow enough to need room on a busy machine.
  it('on texts nested 100,000 deep, and search such an object without running out of stack', () => {
    for (const text of [deep(100_000), deepObject(100_000)]) {
      for (const read of readers) expect(() => read(text)).not.toThrow();
    }
    const record = parseJsonObject(deepObject(100_000));
    expect(typeof record).toBe('object');
    expect(findField(record, 'missing')).toBe('Unknown');
    expect(parseJsonObject(deep(100_000))).toBeNull();
  }, 120_000);

  it('take null and undefined as no text', () => {
    expect(parseFileListing(null)).toBeNull();
    expect(parseStorageInfo(undefined)).toBeNull();
    expect(parseAudioState(null)).toBeNull();
  });
});

describe('parseFileListing', () => {
  it('keeps files and directories with a text name, reading sizes by the number rule', () => {
    const text = JSON.stringify({
      files: [
        { name: 'a.mp3', size: '12', type: 'file' },
        { name: 'b.mp3', size: '', type: 'file' },
        { name: 'music', type: 'directory' },
        { name: 'link', size: 1, type: 'link' },
        { name: 7, type: 'file' },
        'junk',
      ],
      error: 'partial',
    });
    expect(parseFileListing(text)).toEqual({
      files: [
        { name: 'a.mp3', size: 12, type: 'file' },
        { name: 'b.mp3', size: null, type: 'file' },
        { name: 'music', size: null, type: 'directory' },
      ],
      error: 'partial',
    });
  });

  it('reads a files value that is not a list as none, and drops an error that is not text', () => {
    expect(parseFileListing('{"files":{"a":1},"error":5}')).toEqual({ files: [] });
  });
});

describe('parseStorageInfo', () => {
  it.each([
    [
      'total and used, no free',
      { total_kb: 1024, used_kb: 24 },
      { total: 1_048_576, used: 24_576, free: 1_024_000, available: true },
    ],
    [
      'free given',
      { total_kb: '10', used_kb: '4', free_kb: '5' },
      { total: 10_240, used: 4096, free: 5120, available: true },
    ],
    ['free alone', { free_kb: 100 }, { total: null, used: null, free: null, available: true }],
    ['only total', { total_kb: 8 }, { total: 8192, used: null, free: null, available: true }],
    ['missing area', { available: false }, { total: null, used: null, free: null, available: false }],
    [
      'available as text',
      { available: 'false', total_kb: 1, used_kb: 1 },
      { total: 1024, used: 1024, free: 0, available: true },
    ],
  ])('%s', (_, area, want) => {
    expect(parseStorageInfo(JSON.stringify({ sdcard: area }))?.sdcard).toEqual(want);
  });

  it('leaves out an area that is not an object and keeps a text error', () => {
    expect(parseStorageInfo('{"sdcard":"none","spiffs":[1],"error":"no card"}')).toEqual({ error: 'no card' });
  });
});

describe('small readers', () => {
  it('read the audio state by the number rule', () => {
    expect(parseAudioState('{"volume":"20","bass":-3,"treble":"x"}')).toEqual({ volume: 20, bass: -3, treble: null });
  });

  it('take a trigger list only when its triggers is a list', () => {
    expect(parseTriggerList('{"triggers":[1]}')).toEqual({ triggers: [1] });
    expect(parseTriggerList('{"triggers":{}}')).toBeNull();
  });

  it('take an object, never a list', () => {
    expect(parseJsonObject(' {"a":1} ')).toEqual({ a: 1 });
    expect(parseJsonObject('[{"a":1}]')).toBeNull();
  });
});

describe('controller helpers', () => {
  const controller = {
    peripherals: {
      outputs: [{ id: 'output-1' }, { id: 2, type: 'pwm' }, { id: 'output-3', type: 'motor' }, { type: 'relay' }],
      dmx: { universe: 1 },
      led: 0,
    },
  };

  it('list every output id and the lane ids without motor outputs, over the record or its peripherals', () => {
    for (const record of [controller, controller.peripherals]) {
      expect(controllerAllOutputIds(record)).toEqual(['output-1', '2', 'output-3']);
      expect(controllerLaneOutputIds(record)).toEqual(['output-1', '2']);
    }
    expect(controllerAllOutputIds({ peripherals: { outputs: 'none' } })).toEqual([]);
  });

  it('tell DMX and LED strips by a set value', () => {
    expect(controllerDeclaresDmx(controller)).toBe(true);
    expect(controllerDeclaresLed(controller)).toBe(false);
    expect(controllerDeclaresDmx(null)).toBe(false);
  });
});

describe('findField', () => {
  it('finds the first set value under any spelling, depth first', () => {
    const system = { serial: '', info: { 'Serial-Number': 'S-42' }, more: { serial_number: 'later' } };
    expect(findField(system, 'serial', 'serialNumber', 'serial_number')).toBe('S-42');
    expect(findField({ uptime: 0, ip: null }, 'uptime')).toBe('0');
    expect(findField({ hw: { rev: 3 } }, 'REV')).toBe('3');
  });

  it('checks its own keys before entering nested objects, and never enters lists', () => {
    expect(findField({ nested: { id: 'deep' }, id: 'top' }, 'id')).toBe('top');
    expect(findField({ list: [{ id: 'in list' }] }, 'id')).toBe('Unknown');
  });

  it('looks at most five levels below the top', () => {
    const at = (levels: number) => {
      let value: Record<string, unknown> = { serial: 'found' };
      for (let i = 0; i < levels; i++) value = { n: value };
      return value;
    };
    expect(findField(at(5), 'serial')).toBe('found');
    expect(findField(at(6), 'serial')).toBe('Unknown');
  });

  it('answers Unknown without an object, and ends on a cyclic one', () => {
    const cyclic: Record<string, unknown> = { name: 'x' };
    cyclic.self = cyclic;
    expect(findField(cyclic, 'serial')).toBe('Unknown');
    expect(findField(null, 'serial')).toBe('Unknown');
    expect(findField([{ serial: 'a' }], 'serial')).toBe('Unknown');
  });
});

describe('labels', () => {
  it.each([
    ['/show.json', 'Getting Show Settings'],
    ['CONTROLLER.JSON', 'Getting Controller Settings'],
    ['trigger.json', 'Getting Trigger Settings'],
    ['/trigger-3.json', 'Getting Trigger 3'],
    ['Trigger12.json', 'Getting Trigger 12'],
    ['media.json', 'media.json'],
    ['/triggers.json', '/triggers.json'],
  ])('loadStepLabel(%j) is %j', (name, want) => {
    expect(loadStepLabel(name)).toBe(want);
  });

  it.each([
    ['SD', 'SD Card'],
    ['LOCAL', 'Local Computer'],
    ['SPIFFS', 'Internal'],
    ['sd', 'Internal'],
    [null, 'Internal'],
  ])('storageLabel(%j) is %j', (code, want) => {
    expect(storageLabel(code)).toBe(want);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [-1, ''],
    [Number.NaN, ''],
    ['12', ''],
  ])('formatFileSize(%j) is %j', (bytes, want) => {
    expect(formatFileSize(bytes)).toBe(want);
  });
});
