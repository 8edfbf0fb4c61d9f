import { describe, expect, it } from 'vitest';

import {
  addDmxFixture,
  addSequence,
  applyDrag,
  applyLightning,
  clearTriggers,
  commitMotorCurve,
  curvePointAt,
  curveSamples,
  dragDeltaSeconds,
  fitSequence,
  generateLightning,
  laneSequences,
  mergeMotorReset,
  mergeSound,
  motorSampleCount,
  motorSlots,
  overlapsAny,
  recordingAutoStopMs,
  recordKeyOutput,
  releasedEventSeconds,
  removeDmxFixture,
  removeSequence,
  retimeSequence,
  setDmxHasWhite,
  strokeCurve,
  updateDmxChannelMap,
  zoomIn,
  zoomLevel,
  zoomOut,
  zoomPercent,
  type DragMode,
  type DragState,
} from '../../src/show/editing';
import { clipEditorFor, saveClipEditor } from '../../src/show/dialog-rules';
import { buildTimelineLanes, clipOf, eventOfClip, lanesHoldClip, type TimelineClip } from '../../src/show/lanes';
import {
  deviceTriggerFile,
  showDurationSeconds,
  type ClipSource,
  type DmxFixture,
  type LaneTarget,
  type Sequence,
  type Show,
  type ShowResponse,
} from '../../src/show/model';

const seq = (id: string, start: number, duration: number, extra: Partial<Sequence> = {}): Sequence => ({
  id,
  start,
  duration,
  ...extra,
});

function fixture(address: number, extra: Partial<DmxFixture> = {}): DmxFixture {
  return {
    address,
    name: `Fixture ${address}`,
    redSequences: [],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: [],
    strobeSequences: [],
    ...extra,
  };
}

function showWith(lane: Sequence[], extra: Partial<Show> = {}): Show {
  return {
    id: 1,
    name: 'T',
    duration: '10000',
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs: [
      {
        outputId: 'output-1',
        name: '',
        enabled: true,
        programStart: null,
        programEnd: null,
        activationSequences: lane,
      },
      {
        outputId: 'output-2',
        name: '',
        enabled: false,
        programStart: null,
        programEnd: null,
        activationSequences: [seq('o2', 0, 1)],
      },
    ],
    sounds: { ambient: { sequences: [], volume: 50 }, trigger: { sequences: [], activationSequences: [], volume: 50 } },
    ...extra,
  };
}

const OUT: LaneTarget = { kind: 'output', outputId: 'output-1' };
const src = (id: string): ClipSource => ({ ...OUT, sequenceId: id });

function drag(mode: DragMode, initialStart: number, initialDuration: number, id = 'x'): DragState {
  return {
    pointerId: 1,
    clipId: `output:output-1:${id}`,
    showId: 1,
    mode,
    source: src(id),
    originClientX: 100,
    trackWidth: 500,
    timelineDurationSeconds: 10,
    initialStart,
    initialDuration,
  };
}

function dragged(lane: Sequence[], d: DragState, delta: number): Show | 'unchanged' {
  const doc: ShowResponse = { shows: [showWith(lane)] };
  const next = applyDrag(doc, d, delta);
  return next === doc ? 'unchanged' : next.shows[0]!;
}

describe('overlap and fit', () => {
  it.each<[string, number, number, boolean]>([
    ['touching the end of an event', 1, 1, false],
    ['touching the start of the next', 2, 1, false],
    ['inside an event', 0.5, 0.2, true],
    ['spanning two events', 0.5, 3, true],
  ])('%s', (_, start, duration, overlaps) => {
    expect(overlapsAny([seq('a', 0, 1), seq('b', 3, 1)], null, start, duration)).toBe(overlaps);
  });

  it('ignores the event being moved', () => {
    expect(overlapsAny([seq('a', 0, 1)], 'a', 0.5, 1)).toBe(false);
  });

  it.each<[string, Sequence[], number, number, { start: number; duration: number; adjusted: boolean }]>([
    [
      'between 1.0 and 3.0: cut to 1.5',
      [seq('a', 0, 1), seq('x', 1.2, 0.5), seq('b', 3, 1)],
      1.5,
      2,
      { start: 1.5, duration: 1.5, adjusted: true },
    ],
    [
      'a free fit',
      [seq('a', 0, 1), seq('x', 1.2, 0.5), seq('b', 3, 1)],
      1.5,
      1,
      { start: 1.5, duration: 1, adjusted: false },
    ],
    ['below zero and too short', [seq('x', 1, 1)], -1, 0.1, { start: 0, duration: 0.25, adjusted: true }],
    ['before the previous end', [seq('a', 0, 1), seq('x', 2, 1)], 0.5, 1, { start: 1, duration: 1, adjusted: true }],
    [
      'too late before the next',
      [seq('x', 0, 1), seq('b', 3, 1)],
      2.9,
      1,
      { start: 2.75, duration: 0.25, adjusted: true },
    ],
    ['three decimals', [seq('x', 0, 1)], 1.23456, 1.00049, { start: 1.235, duration: 1, adjusted: false }],
  ])('%s', (_, lane, start, duration, expected) => {
    expect(fitSequence(lane, 'x', start, duration)).toEqual(expected);
  });
});

describe('lane operations', () => {
  const a = seq('a', 0, 1);
  const b = seq('b', 3, 1);
  it.each<[string, Sequence[], (s: Show) => Show, Sequence[] | 'unchanged']>([
    [
      'retime 1.5/2 between 1.0 and 3.0',
      [a, seq('x', 1.2, 0.5), b],
      (s) => retimeSequence(s, src('x'), 1.5, 2),
      [a, seq('x', 1.5, 1.5), b],
    ],
    [
      'retime into a 0.1 s gap',
      [a, seq('x', 1, 0.1), seq('b', 1.1, 1)],
      (s) => retimeSequence(s, src('x'), 1, 0.5),
      'unchanged',
    ],
    ['retime to the values it has', [a, seq('x', 1.5, 1)], (s) => retimeSequence(s, src('x'), 1.5, 1), 'unchanged'],
    ['retime a missing event', [a], (s) => retimeSequence(s, src('nope'), 2, 1), 'unchanged'],
    [
      'retime cannot jump over the next event',
      [seq('x', 0, 1), b],
      (s) => retimeSequence(s, src('x'), 5, 1),
      [seq('x', 2.75, 0.25), b],
    ],
    ['add touching events', [a], (s) => addSequence(s, OUT, seq('n', 1, 1)), [a, seq('n', 1, 1)]],
    ['add before, kept sorted', [b], (s) => addSequence(s, OUT, seq('n', 1, 1)), [seq('n', 1, 1), b]],
    ['add overlapping', [a, seq('c', 1, 1)], (s) => addSequence(s, OUT, seq('n', 0.5, 1)), 'unchanged'],
    ['add a flash shorter than the minimum', [], (s) => addSequence(s, OUT, seq('n', 2, 0.05)), [seq('n', 2, 0.05)]],
    [
      'add to an output that does not exist',
      [],
      (s) => addSequence(s, { kind: 'output', outputId: 'output-9' }, seq('n', 0, 1)),
      'unchanged',
    ],
    ['remove', [a, b], (s) => removeSequence(s, src('a')), [b]],
    ['remove a missing event', [a], (s) => removeSequence(s, src('b')), 'unchanged'],
  ])('%s', (_, lane, op, expected) => {
    const s = showWith(lane);
    const next = op(s);
    if (expected === 'unchanged') expect(next).toBe(s);
    else expect(laneSequences(next, OUT)).toEqual(expected);
  });

  it('syncs the duration after an event change, not on a refusal', () => {
    const s = showWith([seq('a', 0, 1)], { duration: '30000' });
    expect(addSequence(s, OUT, seq('n', 34, 1.2)).duration).toBe('35200');
    expect(removeSequence(showWith([seq('a', 0, 1)], { duration: null }), src('a')).duration).toBe('10000');
  });

  it('changes only the matching output', () => {
    const s = showWith([]);
    const next = addSequence(s, OUT, seq('n', 0, 1));
    expect(next.outputs[1]).toBe(s.outputs[1]);
  });

  it('the trigger lane writes both lists; a missing ambient sound is created', () => {
    const s = showWith([], { sounds: {} });
    const withTrigger = addSequence(s, { kind: 'trigger' }, seq('t', 1, 2));
    expect(withTrigger.sounds.trigger?.activationSequences).toEqual([seq('t', 1, 2)]);
    expect(withTrigger.sounds.trigger?.sequences).toEqual([seq('t', 1, 2)]);
    const withAmbient = addSequence(s, { kind: 'ambient' }, seq('m', 0, 12));
    expect(withAmbient.sounds.ambient).toMatchObject({ sequences: [seq('m', 0, 12)], volume: 50 });
    expect(withAmbient.duration).toBe('12000');
  });

  it.each<[string, number | undefined, Partial<Sequence>]>([
    ['speed 0 removes the speed', 0, {}],
    ['a speed above 0 is set', 12, { speed: 12 }],
    ['no speed keeps it', undefined, { speed: 200 }],
  ])('strobe: %s', (_, speed, expected) => {
    const s = showWith([], { dmx: [fixture(3, { strobeSequences: [seq('s', 1, 1, { speed: 200 })] })] });
    const source: ClipSource = { kind: 'dmx-strobe', address: 3, sequenceId: 's' };
    const next = retimeSequence(s, source, 2, 1, speed);
    expect(next.dmx![0]!.strobeSequences).toEqual([{ ...seq('s', 2, 1), ...expected }]);
  });

  it('a DMX lane of a missing fixture does not exist', () => {
    const s = showWith([]);
    expect(addSequence(s, { kind: 'dmx-red', address: 9 }, seq('n', 0, 1))).toBe(s);
  });
});

describe('the length after an edit', () => {
  // Each row: the lane of output 1 (output 2 holds one event of 0–1 s) and
  // the show's set length, the edits in turn, and the length after each.
  // The editor works the length out from the edited event and the lane's
  // end before the edit; every step is checked against the same edit on a
  // fresh copy, whose lanes are all walked.
  type Edit = (s: Show) => Show;
  const move =
    (id: string, start: number, duration: number): Edit =>
    (s) =>
      retimeSequence(s, src(id), start, duration);
  const add =
    (id: string, start: number, duration: number): Edit =>
    (s) =>
      addSequence(s, OUT, seq(id, start, duration));
  const remove =
    (id: string): Edit =>
    (s) =>
      removeSequence(s, src(id));
  it.each<[string, Sequence[], string | null, Edit[], string[]]>([
    ['a move inside the show', [seq('a', 0, 1), seq('x', 2, 1)], '10000', [move('x', 4, 1)], ['10000']],
    [
      'a move past the end, and back: the set length stays',
      [seq('a', 0, 1), seq('x', 2, 1)],
      '10000',
      [move('x', 12, 1), move('x', 2, 1)],
      ['13000', '13000'],
    ],
    [
      'the last event moved earlier, no set length',
      [seq('a', 0, 1), seq('x', 20, 1)],
      null,
      [move('x', 5, 1)],
      ['10000'],
    ],
    [
      'the last event shortened, a set length under it',
      [seq('a', 0, 1), seq('x', 8, 4)],
      '5000',
      [move('x', 8, 1), move('x', 3, 1)],
      ['9000', '9000'],
    ],
    ['the last event deleted, no set length', [seq('a', 0, 1), seq('x', 20, 1)], null, [remove('x')], ['10000']],
    ['an event deleted inside', [seq('a', 0, 1), seq('x', 2, 1), seq('b', 25, 1)], null, [remove('x')], ['26000']],
    ['an event added past the end', [seq('a', 0, 1)], '10000', [add('n', 30, 1.5), remove('n')], ['31500', '31500']],
    ['a stale set length, an edit elsewhere', [seq('a', 0, 1), seq('x', 14, 2)], '5000', [move('a', 1, 1)], ['16000']],
  ])('%s', (_, lane, duration, edits, lengths) => {
    let warm = showWith(lane, { duration });
    showDurationSeconds(warm);
    let cold = structuredClone(warm);
    const got: Array<string | null> = [];
    for (const edit of edits) {
      warm = edit(warm);
      cold = edit(structuredClone(cold));
      expect(warm.duration).toBe(cold.duration);
      expect(showDurationSeconds(warm)).toBe(showDurationSeconds(structuredClone(warm)));
      got.push(warm.duration);
    }
    expect(got).toEqual(lengths);
  });

  it('after the first length, a move, an addition and a deletion read none of the lanes they leave alone', () => {
    let sealed = false;
    const other = new Proxy([seq('o2', 0, 12)], {
      get(target, key, receiver) {
        if (sealed) throw new Error(`output 2 was read (${String(key)})`);
        return Reflect.get(target, key, receiver) as unknown;
      },
    });
    const base = showWith([seq('a', 0, 1), seq('x', 2, 1)], { duration: null });
    const s: Show = { ...base, outputs: [base.outputs[0]!, { ...base.outputs[1]!, activationSequences: other }] };
    const doc: ShowResponse = { shows: [s] };
    // As the open does: the length of the show, from every lane.
    expect(showDurationSeconds(s)).toBe(12);
    sealed = true;
    const moved = applyDrag(doc, drag('move', 2, 1), 15);
    expect(moved.shows[0]!.duration).toBe('18000');
    const back = applyDrag(moved, drag('move', 2, 1), 0);
    expect(back.shows[0]!.duration).toBe('18000');
    const added = addSequence(back.shows[0]!, OUT, seq('n', 30, 1));
    expect(showDurationSeconds(added)).toBe(31);
    expect(removeSequence(added, src('a')).duration).toBe('31000');
  });
});

describe('applyDrag', () => {
  const a = seq('a', 0, 1);
  it.each<[string, Sequence[], DragState, number, Sequence[] | 'unchanged']>([
    [
      'move past the end of a 10 s show: 20 − duration',
      [a, seq('x', 2, 1)],
      drag('move', 2, 1),
      50,
      [a, seq('x', 19, 1)],
    ],
    [
      'move stops before the next event',
      [a, seq('x', 2, 1), seq('b', 5, 1)],
      drag('move', 2, 1),
      9,
      [a, seq('x', 4, 1), seq('b', 5, 1)],
    ],
    ['move stops at the previous end', [a, seq('x', 2, 1)], drag('move', 2, 1), -5, [a, seq('x', 1, 1)]],
    [
      'resize-start after the end stops at end − 0.25',
      [seq('x', 2, 1)],
      drag('resize-start', 2, 1),
      4,
      [seq('x', 2.75, 0.25)],
    ],
    ['resize-start before the previous end', [a, seq('x', 2, 1)], drag('resize-start', 2, 1), -3, [a, seq('x', 1, 2)]],
    [
      'resize-end up to the next start',
      [seq('x', 2, 1), seq('b', 5, 1)],
      drag('resize-end', 2, 1),
      7,
      [seq('x', 2, 3), seq('b', 5, 1)],
    ],
    ['resize-end below the minimum', [seq('x', 2, 1)], drag('resize-end', 2, 1), -3, [seq('x', 2, 0.25)]],
    ['no movement', [seq('x', 2, 1)], drag('move', 2, 1), 0.0004, 'unchanged'],
    ['another show', [seq('x', 2, 1)], { ...drag('move', 2, 1), showId: 7 }, 3, 'unchanged'],
  ])('%s', (_, lane, d, delta, expected) => {
    const result = dragged(lane, d, delta);
    if (expected === 'unchanged') expect(result).toBe('unchanged');
    else expect(laneSequences(result as Show, OUT)).toEqual(expected);
  });

  it('starts every step from the values at the press', () => {
    const d = drag('move', 2, 1);
    const doc: ShowResponse = { shows: [showWith([seq('x', 2, 1)])] };
    const first = applyDrag(doc, d, 1);
    const second = applyDrag(first, d, 1.5);
    expect(laneSequences(second.shows[0]!, OUT)).toEqual([seq('x', 3.5, 1)]);
    expect(second.shows[0]!.duration).toBe('10000');
    const past = applyDrag(doc, d, 50);
    expect(past.shows[0]!.duration).toBe('20000');
  });

  it('turns pointer pixels into seconds; a track without width moves nothing', () => {
    expect(dragDeltaSeconds(drag('move', 0, 1), 150)).toBe(1);
    expect(dragDeltaSeconds({ ...drag('move', 0, 1), trackWidth: 0 }, 150)).toBe(0);
  });
});

describe('a file whose event ids are numbers', () => {
  // The editor writes text ids; a file from elsewhere or edited by hand may
  // hold numbers. Its clips are found by their text, and every edit keeps the
  // numbers as they are, into the file sent to the device.
  const num = (id: number, start: number, duration: number) => ({ id, start, duration }) as unknown as Sequence;
  type Edit = (s: Show, clip: TimelineClip, other: TimelineClip) => Show;
  const saved = (s: Show, clip: TimelineClip, startInput: string) => {
    const [lane] = buildTimelineLanes(s, 2);
    const result = saveClipEditor(s, { ...clipEditorFor(clip, lane!, s), startInput });
    return result.kind === 'saved' ? result.show : s;
  };
  it.each<[string, Edit, Sequence[]]>([
    [
      'drag it',
      (s, clip) =>
        applyDrag({ shows: [s] }, { ...drag('move', 3, 1), clipId: clip.id, source: clip.source }, 1.5).shows[0]!,
      [num(1, 0, 1), num(2, 4.5, 1)],
    ],
    ['save it in the event dialog', (s, clip) => saved(s, clip, '5'), [num(1, 0, 1), num(2, 5, 1)]],
    ['delete it', (s, clip) => removeSequence(s, clip.source), [num(1, 0, 1)]],
    // The other event is fitted against it: a move up to it is shortened to end where it starts.
    ['move the other one up to it', (s, _, other) => saved(s, other, '2.5'), [num(1, 2.5, 0.5), num(2, 3, 1)]],
  ])('%s', (_, edit, want) => {
    const s = showWith([num(1, 0, 1), num(2, 3, 1)]);
    const lanes = buildTimelineLanes(s, 2);
    const [first, second] = lanes[0]!.events.map((e) => clipOf(lanes[0]!, e));
    // A press on the clip finds its event, and a selection of it is kept.
    expect(eventOfClip(lanes[0]!, second!.id)).toBe(lanes[0]!.events[1]);
    expect(lanesHoldClip(lanes, second!.id)).toBe(true);
    const next = edit(s, second!, first!);
    expect(next).not.toBe(s);
    expect(laneSequences(next, OUT)).toEqual(want);
    const file = deviceTriggerFile({ shows: [next] }, 'UTC', () => 'new');
    expect(
      (file.triggers as Array<{ outputs: Array<{ activationSequences: unknown }> }>)[0]!.outputs[0]!
        .activationSequences,
    ).toEqual(want);
  });
});

describe('clearTriggers', () => {
  it('empties output, ambient and trigger events on a copy; DMX and motor stay', () => {
    const motor = [{ start: 0, interval_ms: 100, speeds: [5, 5] }];
    const doc: ShowResponse = {
      shows: [
        showWith([seq('a', 0, 1)], {
          sounds: {
            ambient: { sequences: [seq('m', 0, 1)] },
            trigger: { sequences: [seq('t', 0, 1)], activationSequences: [seq('t', 0, 1)] },
          },
          dmx: [fixture(1, { redSequences: [seq('r', 0, 1)] })],
          motor,
        }),
      ],
    };
    const before = JSON.stringify(doc);
    const cleared = clearTriggers(doc).shows[0]!;
    expect(cleared.outputs.map((o) => o.activationSequences)).toEqual([[], []]);
    expect(cleared.sounds).toEqual({ ambient: { sequences: [] }, trigger: { sequences: [], activationSequences: [] } });
    expect(cleared.dmx![0]!.redSequences).toEqual([seq('r', 0, 1)]);
    expect(cleared.motor).toEqual(motor);
    expect(cleared.duration).toBe('10000');
    expect(JSON.stringify(doc)).toBe(before);
  });
});

describe('sound merge', () => {
  it('merges keys and keeps the show when every key has its value', () => {
    const s = showWith([], { sounds: { trigger: { sequences: [], enabled: false, volume: 50 } } });
    expect(mergeSound(s, 'trigger', { enabled: false, volume: 50 })).toBe(s);
    const on = mergeSound(s, 'trigger', { enabled: true });
    expect(on.sounds.trigger).toEqual({ sequences: [], enabled: true, volume: 50 });
    expect(mergeSound(s, 'ambient', { enabled: false }).sounds.ambient).toMatchObject({
      enabled: false,
      sequences: [],
      volume: 50,
    });
  });
});

describe('zoom', () => {
  it.each([
    [2, 3, 1, 125, 75],
    [7, 7, 6, 400, 300],
    [0, 1, 0, 75, 50],
  ])('index %i: in %i, out %i (%i %% and %i %%)', (index, inIndex, outIndex, inPercent, outPercent) => {
    expect(zoomIn(index)).toBe(inIndex);
    expect(zoomOut(index)).toBe(outIndex);
    expect(zoomPercent(zoomLevel(zoomIn(index)))).toBe(inPercent);
    expect(zoomPercent(zoomLevel(zoomOut(index)))).toBe(outPercent);
  });

  it('reads an index out of range as 100 %', () => {
    expect(zoomLevel(8)).toBe(1);
    expect(zoomLevel(-1)).toBe(1);
  });
});

describe('DMX fixtures', () => {
  const s = showWith([], { dmx: [fixture(10)] });
  it.each<[string, string, number[] | 'unchanged', string]>([
    ['address 0', '0', 'unchanged', '0'],
    ['address 513', '513', 'unchanged', '513'],
    ['address 12.5', '12.5', 'unchanged', '12.5'],
    ['a word', 'ten', 'unchanged', 'ten'],
    ['an address in use', '10', 'unchanged', ''],
    ['a new address, sorted in', '4', [4, 10], ''],
    ['the last address', ' 512 ', [10, 512], ''],
  ])('%s', (_, text, addresses, field) => {
    const { show, fieldText } = addDmxFixture(s, text);
    if (addresses === 'unchanged') expect(show).toBe(s);
    else expect(show.dmx!.map((f) => f.address)).toEqual(addresses);
    expect(fieldText).toBe(field);
  });

  it('a new fixture is named after its address with five empty lists', () => {
    expect(addDmxFixture(showWith([]), '7').show.dmx).toEqual([fixture(7)]);
  });

  it('removes every fixture at an address; a missing one changes nothing', () => {
    const two = showWith([], { dmx: [fixture(1), fixture(2), fixture(1)] });
    expect(removeDmxFixture(two, 1).dmx!.map((f) => f.address)).toEqual([2]);
    expect(removeDmxFixture(two, 5)).toBe(two);
  });

  it('channel map: channels not above 0 are dropped; the same map changes nothing', () => {
    const mapped = updateDmxChannelMap(s, 10, {
      red: 1,
      green: 0,
      blue: -2,
      white: Number.NaN,
      strobe: 7,
      dimmer: '3',
    });
    expect(mapped.dmx![0]!.channelMap).toEqual({ red: 1, strobe: 7 });
    expect(updateDmxChannelMap(mapped, 10, { red: 1, strobe: 7 })).toBe(mapped);
  });

  it('white flag', () => {
    const white = setDmxHasWhite(s, 10, true);
    expect(white.dmx![0]!.hasWhite).toBe(true);
    expect(setDmxHasWhite(white, 10, true)).toBe(white);
  });
});

describe('generateLightning', () => {
  function scripted(values: number[]) {
    let i = 0;
    return () => {
      if (i >= values.length) throw new Error('more random numbers drawn than scripted');
      return values[i++]!;
    };
  }
  const ids = () => {
    let n = 0;
    return () => `l-${++n}`;
  };

  it('follows the flash recipe draw by draw (intensity 10, 3 s)', () => {
    // Intensity 10: d = 1, minimum gap 0.4, maximum gap 4, multi threshold 0.8, flicker bound 5.
    const random = scripted([
      0.25, // t = 0.5 + 0.25 × 4 × 0.4 = 0.9
      0.05, // sheet
      0.5, //   len 0.15 + 0.5 × 0.35 = 0.325 → {0.9, 0.325}; t = 1.225
      0, //     gap 0.4 → t = 1.625
      0.5, // multi
      0.5, //   len 0.08 + 0.5 × 0.12 = 0.14 → {1.625, 0.14}; t = 1.765
      0.3, //   flickers 1 + floor(0.3 × 5) = 2
      0.5, //   t += 0.04 + 0.5 × 0.04 → 1.825
      0.5, //   f = 0.02 + 0.5 × 0.04 = 0.04 → {1.825, 0.04}; t = 1.865
      0, //     t += 0.04 → 1.905
      0.75, //  f = 0.05 → {1.905, 0.05}; t = 1.955
      0.25, //  gap 0.4 + 0.25^1.5 × 3.6 = 0.85 → t = 2.805
      0.9, // single
      0.5, //   len 0.04 + 0.5 × 0.11 = 0.095 → {2.805, 0.095}; t = 2.9
      0, //     gap 0.4 → t = 3.3: done
    ]);
    const lists = generateLightning(3, 10, random, ids());
    const timings = (l: Sequence[]) => l.map((s) => [s.start, s.duration]);
    const expected = [
      [0.9, 0.325],
      [1.625, 0.14],
      [1.825, 0.04],
      [1.905, 0.05],
      [2.805, 0.095],
    ];
    expect(timings(lists.redSequences)).toEqual(expected);
    expect(timings(lists.greenSequences)).toEqual(expected);
    expect(timings(lists.blueSequences)).toEqual(expected);
    expect(lists.redSequences.map((s) => s.id)).toEqual(['l-1', 'l-2', 'l-3', 'l-4', 'l-5']);
    expect(lists.strobeSequences).toEqual([]);
  });

  it('draws one flicker at the lowest intensity (intensity 1, 1 s)', () => {
    // Intensity 1: d = 0.1, minimum gap 4, maximum gap 22, multi threshold 0.215, flicker bound 1.
    const random = scripted([
      0, //    t = 0.5
      0.2, //  multi
      0.5, //  len 0.14 → {0.5, 0.14}; t = 0.64
      0, //    1 flicker
      0.99, // t += 0.0796 → 0.7196
      0.9, //  f = 0.056 → {0.7196 → 0.72, 0.056}; t = 0.7756
      0, //    gap 4 → done
    ]);
    expect(generateLightning(1, 1, random, ids()).redSequences.map((s) => [s.start, s.duration])).toEqual([
      [0.5, 0.14],
      [0.72, 0.056],
    ]);
  });

  it('stops the flickers near the end and drops one that does not fit (intensity 10, 1 s)', () => {
    const random = scripted([
      0.1, //  t = 0.5 + 0.1 × 1.6 = 0.66
      0.5, //  multi
      0.5, //  len 0.14 → {0.66, 0.14}; t = 0.8
      0.99, // flickers 1 + floor(4.95) = 5
      0.5, //  t = 0.86
      0.5, //  f 0.04 → {0.86, 0.04}; t = 0.9
      0.5, //  t = 0.96
      0.99, // f 0.0596 ends past 1 s: dropped; t = 1.0196
      0, //    t = 1.0596 ≥ 0.97: no more flickers
      0, //    gap → done
    ]);
    expect(generateLightning(1, 10, random, ids()).redSequences.map((s) => [s.start, s.duration])).toEqual([
      [0.66, 0.14],
      [0.86, 0.04],
    ]);
  });

  it('intensity 10 on 30 s: equal colour lists, distinct ids, empty strobe, all inside the length', () => {
    let state = 12345;
    const random = () => {
      state = (state * 1103515245 + 12345) % 2 ** 31;
      return state / 2 ** 31;
    };
    const lists = generateLightning(30, 10, random, ids());
    const { redSequences: r, greenSequences: g, blueSequences: b } = lists;
    expect(r.length).toBeGreaterThan(0);
    expect([g.length, b.length]).toEqual([r.length, r.length]);
    expect(new Set([...r, ...g, ...b].map((s) => s.id)).size).toBe(3 * r.length);
    expect(lists.strobeSequences).toEqual([]);
    for (const s of [...r, ...g, ...b]) expect(s.start + s.duration).toBeLessThanOrEqual(30);
    expect(r.map((s) => s.start)).toEqual([...r.map((s) => s.start)].sort((x, y) => x - y));
  });

  it('replaces red, green, blue and strobe but keeps white', () => {
    const s = showWith([], {
      dmx: [fixture(2, { whiteSequences: [seq('w', 0, 1)], strobeSequences: [seq('s', 0, 1)] })],
    });
    const lists = { redSequences: [seq('r', 1, 0.1)], greenSequences: [], blueSequences: [], strobeSequences: [] };
    const f = applyLightning(s, 2, lists).dmx![0]!;
    expect(f.redSequences).toEqual([seq('r', 1, 0.1)]);
    expect(f.strobeSequences).toEqual([]);
    expect(f.whiteSequences).toEqual([seq('w', 0, 1)]);
  });
});

describe('motor curve', () => {
  it.each([
    [10, 100],
    [0.5, 5],
    [0.1, 2],
    [12.34, 123],
  ])('a %s s timeline has %i samples', (length, n) => {
    expect(motorSampleCount(length)).toBe(n);
  });

  it('shows the stored speeds rounded, clamped and padded', () => {
    expect(curveSamples([10.4, 150, -130, 'x', null], 7)).toEqual([10, 100, -100, 0, 0, 0, 0]);
    expect(curveSamples('none', 2)).toEqual([0, 0]);
  });

  it('maps a pointer to a sample: top +100, middle 0, bottom −100, clamped', () => {
    const area = { left: 10, top: 20, width: 100, height: 50 };
    expect(curvePointAt(10, 20, area, 11)).toEqual({ index: 0, speed: 100 });
    expect(curvePointAt(60, 45, area, 11)).toEqual({ index: 5, speed: 0 });
    expect(curvePointAt(500, 500, area, 11)).toEqual({ index: 10, speed: -100 });
    expect(curvePointAt(60, 45, { ...area, width: 0 }, 11)).toBeNull();
  });

  it('joins stroke positions by straight lines, in both directions', () => {
    const flat = [0, 0, 0, 0, 0];
    expect(strokeCurve(flat, null, { index: 1, speed: 30 })).toEqual([0, 30, 0, 0, 0]);
    expect(strokeCurve(flat, { index: 0, speed: 0 }, { index: 3, speed: 100 })).toEqual([0, 33, 67, 100, 0]);
    expect(strokeCurve(flat, { index: 4, speed: -50 }, { index: 2, speed: 50 })).toEqual([0, 0, 50, 0, -50]);
    expect(strokeCurve([0, 9, 0], { index: 1, speed: 9 }, { index: 1, speed: -9 })).toEqual([0, -9, 0]);
  });

  it('commits a moving curve as one program and a flat one as none', () => {
    const s = showWith([]);
    expect(commitMotorCurve(s, [0, 20, -20]).motor).toEqual([{ start: 0, interval_ms: 100, speeds: [0, 20, -20] }]);
    const flat = commitMotorCurve(s, [0, 0, 0]);
    expect(flat.motor).toEqual([]);
    expect(commitMotorCurve(flat, [0, 0])).toBe(flat);
  });

  it('merges motor reset options over the current ones, defaults false, A, false', () => {
    const s = showWith([]);
    expect(mergeMotorReset(s, { park: true }).motorReset).toEqual({ enabled: false, direction: 'A', park: true });
    const set = showWith([], { motorReset: { enabled: true, direction: 'B', park: false } });
    expect(mergeMotorReset(set, { park: true }).motorReset).toEqual({ enabled: true, direction: 'B', park: true });
    expect(mergeMotorReset(set, { direction: 'B' })).toBe(set);
  });
});

describe('recording arithmetic', () => {
  const show = showWith([], {
    outputs: [
      { outputId: 'output3', name: '', enabled: true, programStart: null, programEnd: null, activationSequences: [] },
      { outputId: 'output-3', name: '', enabled: true, programStart: null, programEnd: null, activationSequences: [] },
      { outputId: 'output-10', name: '', enabled: true, programStart: null, programEnd: null, activationSequences: [] },
      { outputId: 'output-2', name: '', enabled: false, programStart: null, programEnd: null, activationSequences: [] },
    ],
  });
  it.each<[string, string | null]>([
    ['3', 'output3'],
    ['0', 'output-10'],
    ['2', null],
    ['5', null],
    ['a', null],
    ['F1', null],
  ])('key %j records on %s', (key, output) => {
    expect(recordKeyOutput(show, key)).toBe(output);
  });

  it.each([
    ['released after 20 ms', 1000, 1020, 0.05],
    ['held 0.75 s', 1000, 1750, 0.75],
  ])('%s', (_, pressMs, releaseMs, seconds) => {
    const t0 = 5000;
    expect(releasedEventSeconds(t0 + releaseMs, t0, pressMs / 1000)).toBe(seconds);
  });

  it('stops by itself 250 ms after the timeline length', () => {
    expect(recordingAutoStopMs(10)).toBe(10250);
    expect(recordingAutoStopMs(12.3456)).toBe(12596);
  });

  it('turns motor samples into 100 ms slots: the latest sample at or before each slot, 0 before any', () => {
    const samples = [
      { t: 0.05, speed: 10 },
      { t: 0.1, speed: 20 },
      { t: 0.26, speed: -30 },
    ];
    expect(motorSlots(samples, 0.5)).toEqual([0, 20, 20, -30, -30]);
    expect(motorSlots([], 0.1)).toEqual([0, 0]);
  });
});
