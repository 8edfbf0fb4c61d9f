import { describe, expect, it } from 'vitest';

import { buildTimelineLanes } from '../../src/show/lanes';
import {
  blankShowResponse,
  blankTriggerFile,
  clipSourceKey,
  deviceTriggerFile,
  fitOutputs,
  foldWhiteIntoRgb,
  initialTriggerFile,
  localShowFile,
  normalizeForSave,
  parseShowFile,
  parseTriggerFile,
  round3,
  sequenceIdSource,
  showDurationSeconds,
  showFileKey,
  showJsonFile,
  syncShowDuration,
  triggerFileIndex,
  type DmxFixture,
  type Sequence,
  type Show,
  type ShowResponse,
} from '../../src/show/model';

/** Ids id-1, id-2, … so that new ids are predictable. */
function counterIds() {
  let n = 0;
  return () => `id-${++n}`;
}

const seq = (id: string, start: number, duration: number): Sequence => ({ id, start, duration });

function output(k: number, sequences: Sequence[] = [], extra: object = {}) {
  return {
    outputId: `output-${k}`,
    name: `Out ${k}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: sequences,
    ...extra,
  };
}

function show(extra: Partial<Show> = {}): Show {
  return {
    id: 1,
    name: 'Trigger1',
    duration: null,
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs: [output(1)],
    sounds: { ambient: { sequences: [], volume: 50 }, trigger: { sequences: [], activationSequences: [], volume: 50 } },
    ...extra,
  };
}

const deviceText = (entry: object, top: object = {}) => JSON.stringify({ ...top, triggers: [entry] });

function readOne(text: string, count = 2, file = 'trigger1.json'): Show {
  const doc = parseTriggerFile(text, file, count);
  expect(doc).not.toBeNull();
  return doc!.shows[0]!;
}

describe('round3 and new sequence ids', () => {
  it.each([
    [1.23449, 1.234],
    [1.2345678, 1.235],
    [0.1 + 0.2, 0.3],
    [2, 2],
  ])('round3(%s) = %s', (x, r) => expect(round3(x)).toBe(r));

  it('makes seq-<ms base 36>-<six base-36 characters>, six even for a small random number', () => {
    const ids = [0.5, 0.000001, 0].map((r) =>
      sequenceIdSource(
        () => 1_700_000_000_000,
        () => r,
      )(),
    );
    for (const id of ids) expect(id).toMatch(/^seq-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(ids[0]!.split('-')[1]).toBe((1_700_000_000_000).toString(36));
    expect(new Set(ids).size).toBe(3);
  });
});

describe('timeline length', () => {
  const fixture = (white: Sequence[]): DmxFixture => ({
    address: 1,
    name: 'F',
    redSequences: [],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: white,
    strobeSequences: [],
  });
  it.each<[string, Show | null, number]>([
    ['no show', null, 10],
    ['no set length, no events', show(), 10],
    ['a set length of 200 ms', show({ duration: '200' }), 0.5],
    [
      'set 30 s, last event ends at 35.2 s',
      show({ duration: '30000', outputs: [output(1, [seq('a', 34, 1.2)])] }),
      35.2,
    ],
    ['no set length, an event past 10 s', show({ outputs: [output(1, [seq('a', 11, 2)])] }), 13],
    [
      'a trigger-audio event counts',
      show({ sounds: { trigger: { sequences: [], activationSequences: [seq('t', 12, 1)] } } }),
      13,
    ],
    ['an ambient event counts', show({ sounds: { ambient: { sequences: [seq('t', 14, 1)] } } }), 15],
    ['a DMX white event counts', show({ dmx: [fixture([seq('w', 20, 0.5)])] }), 20.5],
    [
      'the motor curve does not count',
      show({ motor: [{ start: 0, interval_ms: 100, speeds: Array(300).fill(50) }] }),
      10,
    ],
    ['a duration that is not a number', show({ duration: 'soon' }), 10],
  ])('%s', (_, s, seconds) => {
    expect(showDurationSeconds(s)).toBeCloseTo(seconds, 9);
  });

  it('syncs the duration text and keeps the show when it already matches', () => {
    const s = show({ duration: '30000', outputs: [output(1, [seq('a', 34, 1.2)])] });
    const synced = syncShowDuration(s);
    expect(synced.duration).toBe('35200');
    expect(syncShowDuration(synced)).toBe(synced);
    expect(syncShowDuration(show()).duration).toBe('10000');
  });
});

describe('parseTriggerFile', () => {
  it('reads a trigger whose triggers list is empty as one show named after the file', () => {
    const doc = parseTriggerFile(JSON.stringify({ triggers: [] }), 'Trigger-3.JSON', 2);
    expect(doc).toEqual({
      shows: [
        {
          id: 0,
          name: 'Trigger-3',
          duration: null,
          isEnabled: true,
          triggerType: 'manual',
          scheduleTime: null,
          outputs: fitOutputs([], 2),
          sounds: {
            ambient: { sequences: [], volume: 50 },
            trigger: {
              sequences: [],
              activationSequences: [],
              volume: 50,
              source: 'internal',
              file: null,
              enabled: false,
            },
          },
        },
      ],
    });
  });

  it.each<[string, string, (s: Show, doc: ShowResponse) => void]>([
    [
      'two triggers: the first only',
      JSON.stringify({
        triggers: [
          { id: 4, name: 'first' },
          { id: 5, name: 'second' },
        ],
      }),
      (s, doc) => {
        expect(doc.shows).toHaveLength(1);
        expect([s.id, s.name]).toEqual([4, 'first']);
      },
    ],
    [
      'showDuration when duration is missing',
      deviceText({ showDuration: '7000' }),
      (s) => expect(s.duration).toBe('7000'),
    ],
    ['"time" reads as scheduled', deviceText({ triggerType: 'time' }), (s) => expect(s.triggerType).toBe('scheduled')],
    [
      'an unknown trigger type is kept',
      deviceText({ triggerType: 'remote' }),
      (s) => expect(s.triggerType).toBe('remote'),
    ],
    ['postDelay "1500" is the number 1500', deviceText({ postDelay: '1500' }), (s) => expect(s.postDelay).toBe(1500)],
    ['postDelay of blanks is absent', deviceText({ postDelay: '   ' }), (s) => expect('postDelay' in s).toBe(false)],
    [
      'postDelay that is no number is absent',
      deviceText({ postDelay: 'x1' }),
      (s) => expect('postDelay' in s).toBe(false),
    ],
    [
      'interruptInputs keep their numbers',
      deviceText({ interruptInputs: [2, 0, 'x'] }),
      (s) => expect(s.interruptInputs).toEqual([2, 0]),
    ],
    [
      'options only with the right types',
      deviceText({ interruptible: 'yes', postDelayEnabled: true, dmx: {}, motor: 'none' }),
      (s) => {
        expect('interruptible' in s).toBe(false);
        expect(s.postDelayEnabled).toBe(true);
        expect('dmx' in s || 'motor' in s).toBe(false);
      },
    ],
    [
      'motor reset: true only when exactly true, B only when exactly B',
      deviceText({ motorReset: { enabled: 'true', direction: 'b', park: true } }),
      (s) => expect(s.motorReset).toEqual({ enabled: false, direction: 'A', park: true }),
    ],
    [
      'a trigger sound with sequences only gets them under both keys; intflash is external',
      deviceText({ sounds: { trigger: { sequences: [seq('t', 1, 1)], source: 'intflash', file: '/a.mp3' } } }),
      (s) => {
        expect(s.sounds.trigger?.activationSequences).toEqual([seq('t', 1, 1)]);
        expect(s.sounds.trigger?.sequences).toEqual([seq('t', 1, 1)]);
        expect(s.sounds.trigger?.source).toBe('external');
      },
    ],
    [
      'more outputs than the controller are cut',
      deviceText({ outputs: [output(1), output(2), output(3)] }),
      (s) => expect(s.outputs.map((o) => o.outputId)).toEqual(['output-1', 'output-2']),
    ],
    [
      'fewer outputs are filled up, enabled',
      deviceText({ outputs: [output(1, [], { enabled: false })] }),
      (s) =>
        expect(s.outputs[1]).toEqual({
          outputId: 'output-2',
          name: 'Output 2',
          enabled: true,
          programStart: null,
          programEnd: null,
          activationSequences: [],
        }),
    ],
  ])('%s', (_, text, check) => {
    const doc = parseTriggerFile(text, 'trigger1.json', 2)!;
    expect(doc).not.toBeNull();
    check(doc.shows[0]!, doc);
  });

  it.each<[string, string, object | undefined]>([
    [
      'all three policy keys',
      JSON.stringify({ enabled: false, retrigger_mode: 'restart', cooldown_ms: 250, triggers: [] }),
      { enabled: false, retrigger_mode: 'restart', cooldown_ms: 250 },
    ],
    [
      'a capital retrigger_mode alone gives no policy',
      JSON.stringify({ retrigger_mode: 'RESTART', triggers: [] }),
      undefined,
    ],
    [
      'keys of the wrong type are not taken',
      JSON.stringify({ enabled: 'true', cooldown_ms: '5', triggers: [] }),
      undefined,
    ],
    ['one good key is a policy', JSON.stringify({ cooldown_ms: 0, triggers: [] }), { cooldown_ms: 0 }],
  ])('policy: %s', (_, text, policy) => {
    expect(parseTriggerFile(text, 'trigger1.json', 1)?.policy).toEqual(policy);
  });

  it.each([
    ['empty text', ''],
    ['a parse error', '{"triggers": ['],
    ['a list', '[1, 2]'],
    ['a number', '12'],
    ['a trigger that is not an object', '{"triggers": [5]}'],
    ['a schedule time that cannot be read', deviceText({ triggerType: 'time', scheduleTime: 'noon' })],
  ])('gives null for %s', (_, text) => {
    expect(parseTriggerFile(text, 'trigger1.json', 2)).toBeNull();
  });

  it('never makes a length or clip position NaN from wrong member types', () => {
    const text = deviceText({
      duration: 12,
      outputs: { a: 1 },
      sounds: [1, 2],
      dmx: [{ address: 1, redSequences: 'x', whiteSequences: [{ id: 'w', start: '1', duration: 2 }] }],
      motor: [{ start: 0, interval_ms: 100, speeds: ['fast', 20] }],
    });
    const s = readOne(text);
    expect(s.duration).toBe('12');
    expect(s.outputs).toHaveLength(2);
    expect(s.sounds.ambient).toEqual({ sequences: [], volume: 50 });
    expect(showDurationSeconds(s)).toBe(0.5);
    expect(Number.isNaN(Number(syncShowDuration(s).duration))).toBe(false);
  });

  it('reads the editor form of a library copy with its outputs fitted and its policy', () => {
    const doc: ShowResponse = {
      shows: [show({ outputs: [output(1), output(2), output(3)] })],
      policy: { enabled: false, retrigger_mode: 'loud' as 'none' },
    };
    const read = parseTriggerFile(JSON.stringify(doc), 'lib.json', 2)!;
    expect(read.shows[0]!.outputs.map((o) => o.outputId)).toEqual(['output-1', 'output-2']);
    expect(read.policy).toEqual({ enabled: false });
  });

  it('reads a schedule in the time zone', () => {
    const text = deviceText({
      triggerType: 'time',
      scheduleTime: '13:30:00',
      scheduleYear: 2026,
      scheduleMonth: 3,
      scheduleDay: 1,
    });
    const s = parseTriggerFile(text, 'trigger1.json', 1, 'America/New_York')!.shows[0]!;
    expect(s.scheduleTime).toBe('2026-03-01T08:30');
  });
});

describe('parseShowFile', () => {
  it('normalises trigger sounds only and keeps every other key', () => {
    const text = JSON.stringify({
      version: 3,
      shows: [
        {
          id: 0,
          extra: 'kept',
          sounds: {
            ambient: { source: 'intflash' },
            trigger: { activationSequences: [seq('a', 1, 1)], sequences: [] },
          },
        },
        { id: 1, sounds: { ambient: {} } },
      ],
    });
    const doc = parseShowFile(text)!;
    expect(doc.version).toBe(3);
    expect(doc.shows[0]!.extra).toBe('kept');
    expect(doc.shows[0]!.sounds.ambient).toEqual({ source: 'intflash' });
    expect(doc.shows[0]!.sounds.trigger).toEqual({
      activationSequences: [seq('a', 1, 1)],
      sequences: [seq('a', 1, 1)],
      source: 'internal',
    });
    expect(doc.shows[1]!.sounds).toEqual({ ambient: {} });
  });

  it.each(['', 'nope', '[]', '{"shows": {}}', '{"show": []}'])('gives null for %j', (text) => {
    expect(parseShowFile(text)).toBeNull();
  });
});

describe('fitOutputs and the blank document', () => {
  it('keeps a list of the right length as the same object and reads a non-list as empty', () => {
    const list = [output(1), output(2)];
    expect(fitOutputs(list, 2)).toBe(list);
    expect(fitOutputs({ 0: output(1) }, 1).map((o) => o.outputId)).toEqual(['output-1']);
    expect(fitOutputs('x', 0)).toEqual([]);
  });

  it('blank document: one show named after the file, outputs from nothing, no policy', () => {
    const doc = blankShowResponse('trigger2.json', 1);
    expect(doc).toEqual({
      shows: [
        {
          id: 0,
          name: 'trigger2',
          duration: null,
          isEnabled: true,
          triggerType: 'manual',
          scheduleTime: null,
          outputs: [
            {
              outputId: 'output-1',
              name: 'Output 1',
              enabled: true,
              programStart: null,
              programEnd: null,
              activationSequences: [],
            },
          ],
          sounds: { ambient: { sequences: [], volume: 50 }, trigger: { sequences: [], volume: 50 } },
        },
      ],
    });
  });
});

describe('normalizeForSave', () => {
  it.each<[string, unknown, string]>([
    ['intflash', 'intflash', 'external'],
    ['external', 'external', 'external'],
    ['local', 'local', 'internal'],
    ['missing', undefined, 'internal'],
  ])('a %s trigger source is written as %s', (_, source, written) => {
    const s = show({ sounds: { trigger: { sequences: [], source: source as string } } });
    const saved = normalizeForSave({ shows: [s] }).shows[0]!;
    expect(saved.sounds.trigger?.source).toBe(written);
  });

  it('sets a missing ambient gain to 1 and keeps a set one', () => {
    const saved = normalizeForSave({ shows: [show(), show({ sounds: { ambient: { sequences: [], gain: 0.4 } } })] });
    expect(saved.shows[0]!.sounds.ambient?.gain).toBe(1);
    expect(saved.shows[1]!.sounds.ambient?.gain).toBe(0.4);
  });

  it('returns a document without changes as the same object', () => {
    const once = normalizeForSave({ shows: [show()] });
    expect(normalizeForSave(once)).toBe(once);
    const bare = { shows: [show({ duration: '10000', sounds: {} })] };
    expect(normalizeForSave(bare)).toBe(bare);
  });
});

describe('foldWhiteIntoRgb', () => {
  const fixture = (extra: Partial<DmxFixture> = {}): DmxFixture => ({
    address: 7,
    name: 'Par',
    redSequences: [seq('r', 2, 1)],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: [seq('w', 0.5, 1)],
    strobeSequences: [],
    ...extra,
  });

  it('copies white into red, green and blue under new ids, sorted, and empties white', () => {
    const folded = foldWhiteIntoRgb(show({ dmx: [fixture()] }), counterIds()).dmx![0]!;
    expect(folded.redSequences).toEqual([seq('id-1', 0.5, 1), seq('r', 2, 1)]);
    expect(folded.greenSequences).toEqual([seq('id-2', 0.5, 1)]);
    expect(folded.blueSequences).toEqual([seq('id-3', 0.5, 1)]);
    expect(folded.whiteSequences).toEqual([]);
  });

  it.each([
    ['a fixture with a white channel', fixture({ hasWhite: true })],
    ['a fixture without white events', fixture({ whiteSequences: [] })],
  ])('leaves the show as it is for %s', (_, f) => {
    const s = show({ dmx: [f] });
    expect(foldWhiteIntoRgb(s, counterIds())).toBe(s);
  });
});

describe('file keys', () => {
  it.each([
    ['  /show.json ', 'show.json', null],
    ['', 'show.json', null],
    ['//trigger3.json', 'trigger3.json', 2],
    ['TRIGGER-12.JSON', 'TRIGGER-12.JSON', 11],
    ['trigger.json', 'trigger.json', null],
    ['trigger1.json.bak', 'trigger1.json.bak', null],
  ])('%j → %j, trigger index %s', (name, key, index) => {
    expect(showFileKey(name)).toBe(key);
    expect(triggerFileIndex(name)).toBe(index);
  });

  it('joins a clip source into its key', () => {
    expect(clipSourceKey({ kind: 'output', outputId: 'output-2', sequenceId: 's' })).toBe('output:output-2:s');
    expect(clipSourceKey({ kind: 'dmx-red', address: 5, sequenceId: 's' })).toBe('dmx-red:5:s');
    expect(clipSourceKey({ kind: 'trigger', sequenceId: 's' })).toBe('trigger:s');
  });
});

describe('device file forms', () => {
  it('form 1: policy defaults, key order, "time", schedule fields, park only with enabled, trigger sound only', () => {
    const doc: ShowResponse = {
      shows: [
        show({
          triggerType: 'scheduled',
          scheduleTime: '2026-03-01T08:30',
          postDelay: 1500,
          motorReset: { enabled: false, direction: 'B', park: true },
          sounds: {
            ambient: { sequences: [], volume: 20 },
            trigger: { sequences: [], activationSequences: [], volume: 60, source: 'intflash' },
          },
          dmx: [],
          motor: [],
        }),
      ],
    };
    const expected = {
      enabled: true,
      retrigger_mode: 'none',
      cooldown_ms: 0,
      triggers: [
        {
          id: 1,
          name: 'Trigger1',
          isEnabled: true,
          triggerType: 'time',
          duration: '10000',
          showDuration: '10000',
          scheduleTime: '13:30:00',
          scheduleYear: 2026,
          scheduleMonth: 3,
          scheduleDay: 1,
          preDelay: '0',
          postDelay: '1500',
          interruptible: false,
          interruptInputs: [],
          postDelayEnabled: false,
          motorReset: { enabled: false, direction: 'B', park: false },
          outputs: [output(1)],
          sounds: { trigger: { sequences: [], activationSequences: [], volume: 60, source: 'external' } },
        },
      ],
    };
    expect(JSON.stringify(deviceTriggerFile(doc, 'America/New_York', counterIds()))).toBe(JSON.stringify(expected));
  });

  it('form 1: a schedule that does not convert is left out; DMX folded and motor kept when present', () => {
    const dmx: DmxFixture[] = [
      {
        address: 1,
        name: 'F',
        redSequences: [],
        greenSequences: [],
        blueSequences: [],
        whiteSequences: [seq('w', 0, 1)],
        strobeSequences: [],
      },
    ];
    const motor = [{ start: 0, interval_ms: 100, speeds: [10, 0] }];
    const doc: ShowResponse = {
      shows: [show({ triggerType: 'scheduled', scheduleTime: 'tomorrow', sounds: {}, dmx, motor })],
      policy: { retrigger_mode: 'restart' },
    };
    const file = deviceTriggerFile(doc, 'UTC', counterIds());
    const entry = (file.triggers as Record<string, unknown>[])[0]!;
    expect(Object.keys(file)).toEqual(['enabled', 'retrigger_mode', 'cooldown_ms', 'triggers']);
    expect(file.retrigger_mode).toBe('restart');
    expect(entry.triggerType).toBe('time');
    expect('scheduleTime' in entry).toBe(false);
    expect(entry.sounds).toEqual({ trigger: { sequences: [], volume: 50, source: 'internal' } });
    expect((entry.dmx as DmxFixture[])[0]!.redSequences).toEqual([seq('id-1', 0, 1)]);
    expect(entry.motor).toEqual(motor);
    expect(Object.keys(entry).slice(-3)).toEqual(['sounds', 'dmx', 'motor']);
  });

  it('form 1 read back: two triggers in, one out; postDelay text written back as text', () => {
    const text = JSON.stringify({
      triggers: [{ id: 1, postDelay: '1500', retrigger_mode: 'RESTART' }, { id: 2 }],
      retrigger_mode: 'RESTART',
    });
    const file = deviceTriggerFile(parseTriggerFile(text, 'trigger1.json', 1)!, 'UTC', counterIds());
    expect(file.retrigger_mode).toBe('none');
    expect(file.triggers).toHaveLength(1);
    expect((file.triggers as Record<string, unknown>[])[0]!.postDelay).toBe('1500');
    const blanks = deviceTriggerFile(
      parseTriggerFile(deviceText({ postDelay: '  ' }), 't.json', 1)!,
      'UTC',
      counterIds(),
    );
    expect((blanks.triggers as Record<string, unknown>[])[0]!.postDelay).toBe('0');
  });

  it('form 2 from controller.json: every output, motor included, in order', () => {
    const controller = {
      peripherals: {
        outputs: [
          { id: 'output-1', type: 'switching' },
          { id: 'output-2', type: 'motor' },
        ],
      },
    };
    const expected = {
      triggers: [
        {
          id: 1,
          name: 'trigger2',
          isEnabled: true,
          triggerType: 'manual',
          duration: '10000',
          showDuration: '10000',
          preDelay: '0',
          postDelay: '0',
          outputs: [
            {
              outputId: 'output-1',
              name: 'Output 1',
              enabled: false,
              programStart: null,
              programEnd: null,
              activationSequences: [],
            },
            {
              outputId: 'output-2',
              name: 'Output 2',
              enabled: false,
              programStart: null,
              programEnd: null,
              activationSequences: [],
            },
          ],
          sounds: { trigger: { sequences: [], volume: 50, source: 'internal' } },
        },
      ],
    };
    expect(JSON.stringify(initialTriggerFile('trigger2.json', controller))).toBe(JSON.stringify(expected));
  });

  it('form 3, form 4 and form 5', () => {
    expect(blankTriggerFile()).toEqual({ triggers: [] });
    const doc: ShowResponse = { shows: [show({ dmx: [] })], policy: { enabled: false } };
    const showJson = showJsonFile(doc);
    expect(Object.keys(showJson)).toEqual(['shows']);
    const saved = (showJson.shows as Record<string, unknown>[])[0]!;
    expect('outputs' in saved || 'dmx' in saved).toBe(false);
    expect(saved.duration).toBe('10000');
    expect(localShowFile(doc).policy).toEqual({ enabled: false });
    expect(localShowFile(doc).shows[0]!.sounds.ambient?.gain).toBe(1);
  });
});

describe('hostile files', () => {
  // Shapes a device, a library copy or a user's file might hold.
  const texts = [
    '{"shows":[{"sounds":{"trigger":5,"ambient":[]},"outputs":5,"dmx":{"a":1},"duration":{}}]}',
    '{"shows":[null, 3, "x", {"outputs":[null, 4, {"activationSequences":"x"}]}]}',
    '{"triggers":[{"outputs":[{"activationSequences":[{"start":"1","duration":null}]}],"sounds":{"trigger":{"activationSequences":{},"sequences":[1]}}}]}',
    '{"triggers":[{"id":"7","name":7,"isEnabled":"no","triggerType":3,"interruptInputs":"1","motorReset":[],"dmx":[null]}]}',
    '{"triggers":[{"triggerType":"time","scheduleTime":"25:99","scheduleYear":"x"}]}',
    '{"enabled":true,"triggers":{}}',
  ];
  it.each(texts)('reading, measuring and writing %s never throws nor gives NaN', (text) => {
    const doc = parseTriggerFile(text, 'trigger1.json', 2) ?? blankShowResponse('trigger1.json', 2);
    parseShowFile(text);
    for (const s of doc.shows) {
      expect(Number.isFinite(showDurationSeconds(s))).toBe(true);
      for (const lane of buildTimelineLanes(s, 2)) {
        for (const event of lane.events) expect(Number.isFinite(event.start + event.duration)).toBe(true);
      }
    }
    expect(() => JSON.stringify(deviceTriggerFile(doc, 'UTC', counterIds()))).not.toThrow();
    expect(() => showJsonFile(doc)).not.toThrow();
  });
});
