import { describe, expect, it, vi } from 'vitest';

import { parseControllerFile } from '../../src/devices/controller-file';
import {
  activeTriggerTab,
  buildTimelineLanes,
  buildTriggerTabs,
  clipOf,
  eventOfClip,
  lanesHoldClip,
  outputCountGate,
  rulerMarks,
  scrollContentMinWidthPx,
  tabSelectionFor,
  timelineLayout,
  triggerTabHeading,
  type TimelineLane,
} from '../../src/show/lanes';
import { blankShowResponse, type Show, type ShowResponse } from '../../src/show/model';

function show(extra: Partial<Show> = {}): Show {
  return {
    id: 4,
    name: 'T',
    duration: null,
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs: [
      {
        outputId: 'output-1',
        name: '  Smoke ',
        enabled: true,
        programStart: null,
        programEnd: null,
        activationSequences: [
          { id: 'b', start: 2, duration: 1 },
          { id: 'a', start: 0.5, duration: 1.25 },
        ],
      },
      {
        outputId: 'output-2',
        name: '',
        enabled: false,
        programStart: null,
        programEnd: null,
        activationSequences: [],
        pwmFreqHz: 500,
      },
    ],
    sounds: {
      trigger: { sequences: [], activationSequences: [{ id: 't', start: 0, duration: 3 }], file: '/sd/audio/boom.mp3' },
    },
    ...extra,
  };
}

const clipsOf = (lane: TimelineLane) => lane.events.map((e) => clipOf(lane, e));

describe('buildTimelineLanes', () => {
  it('builds output lanes, five lanes per fixture and the trigger audio lane, in that order', () => {
    const lanes = buildTimelineLanes(
      show({
        dmx: [
          {
            address: 12,
            name: '',
            redSequences: [{ id: 'r', start: 1, duration: 0.05 }],
            greenSequences: [],
            blueSequences: [],
            whiteSequences: [],
            strobeSequences: [],
          },
        ],
      }),
      3,
    );
    expect(lanes.map((l) => [l.id, l.label, l.note, l.enabled, l.tone])).toEqual([
      ['output-1', 'Smoke', '', true, 'output'],
      ['output-2', 'Output 2', '', false, 'output-pwm'],
      ['output-3', 'Output 3', '', true, 'output'],
      ['dmx-red-12', 'Red', 'Addr 12', true, 'dmx-red'],
      ['dmx-green-12', 'Green', 'Addr 12', true, 'dmx-green'],
      ['dmx-blue-12', 'Blue', 'Addr 12', true, 'dmx-blue'],
      ['dmx-white-12', 'White', 'Addr 12', true, 'dmx-white'],
      ['dmx-strobe-12', 'Strobe', 'Addr 12', true, 'dmx-strobe'],
      ['trigger-4', 'Trigger Audio', 'boom.mp3', true, 'trigger'],
    ]);
    expect(clipsOf(lanes[0]!)).toEqual([
      {
        id: 'output:output-1:a',
        start: 0.5,
        duration: 1.25,
        label: '1.3s',
        tone: 'output',
        source: { kind: 'output', outputId: 'output-1', sequenceId: 'a' },
      },
      {
        id: 'output:output-1:b',
        start: 2,
        duration: 1,
        label: '1.0s',
        tone: 'output',
        source: { kind: 'output', outputId: 'output-1', sequenceId: 'b' },
      },
    ]);
    expect(clipsOf(lanes[3]!).map((c) => [c.id, c.label])).toEqual([['dmx-red:12:r', '0.1s']]);
    expect(clipsOf(lanes[8]!).map((c) => c.id)).toEqual(['trigger:t']);
  });

  it.each<[string, Record<string, unknown> | undefined, string, boolean]>([
    ['no trigger sound', undefined, 'Not set', true],
    ['a file without folders', { file: 'boom.mp3' }, 'boom.mp3', true],
    ['a file ending in a slash', { file: '/sd/x/' }, 'x', true],
    ['an empty file, switched off', { file: '', enabled: false }, 'Not set', false],
  ])('trigger audio lane with %s', (_, trigger, note, enabled) => {
    const lane = buildTimelineLanes(show({ sounds: trigger ? { trigger: trigger as never } : {} }), 0).at(-1)!;
    expect([lane.note, lane.enabled]).toEqual([note, enabled]);
  });

  it('skips events it cannot place instead of making NaN positions', () => {
    const s = show();
    (s.outputs[0]!.activationSequences as unknown[]).push({ id: 'z', start: '1', duration: 2 }, null);
    expect(clipsOf(buildTimelineLanes(s, 1)[0]!).map((c) => c.id)).toEqual(['output:output-1:a', 'output:output-1:b']);
  });

  it("holds the show's own events, in its own list where that is sorted, and makes a clip once per event", () => {
    const sorted = show();
    const list = sorted.outputs[0]!.activationSequences;
    list.reverse();
    const [first] = buildTimelineLanes(sorted, 1);
    expect(first!.events).toBe(list);
    // An unsorted list is sorted into a list of the same event objects.
    const given = show();
    const [unsorted] = buildTimelineLanes(given, 1);
    expect(unsorted!.events.map((e) => e.id)).toEqual(['a', 'b']);
    expect(unsorted!.events[0]).toBe(given.outputs[0]!.activationSequences[1]);
    expect(clipOf(first!, list[0]!)).toBe(clipOf(first!, list[0]!));
    // The same event in a lane of another tone is a clip of that tone.
    const pwm: TimelineLane = { ...first!, tone: 'output-pwm' };
    expect(clipOf(pwm, list[0]!).tone).toBe('output-pwm');
  });

  it.each<[string, string | null, string | null, boolean]>([
    ['a clip of the lane', 'output:output-1:b', 'b', true],
    ['a clip of the lane whose event is gone', 'output:output-1:z', null, false],
    ['a clip of a lane whose id starts alike', 'output:output-10:b', null, false],
    ['a clip of another lane', 'trigger:t', null, true],
    ['no clip', null, null, false],
  ])('finds the event of %s', (_, clipId, eventId, held) => {
    const lanes = buildTimelineLanes(show(), 1);
    expect(eventOfClip(lanes[0]!, clipId)?.id ?? null).toBe(eventId);
    if (clipId !== null) expect(lanesHoldClip(lanes, clipId)).toBe(held);
  });
});

describe('output-count gate', () => {
  const controller = (peripherals: object) => ({ id: 'c', peripherals });

  it('six outputs with one motor give five output lanes', () => {
    const outputs = [1, 2, 3, 4, 5, 6].map((k) => ({ id: `output-${k}`, type: k === 6 ? 'motor' : 'switching' }));
    const gate = outputCountGate(true, controller({ outputs }), null);
    expect(gate).toEqual({ count: 5, known: true, blockReason: null });
    const lanes = buildTimelineLanes(blankShowResponse('trigger1.json', 0).shows[0]!, gate.count!);
    expect(lanes.filter((l) => l.tone === 'output')).toHaveLength(5);
  });

  it('a controller without an outputs list: unknown count, the reason lists the peripherals keys, a gate line', () => {
    const log = vi.fn();
    const gate = outputCountGate(true, controller({ inputs: [], dmx: {} }), show(), log);
    expect(gate).toEqual({
      count: null,
      known: false,
      blockReason:
        "controller.json was read, but declares no outputs list (it has: inputs, dmx). The device's hardware description looks wrong — reflashing its configuration is likely needed.",
    });
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]![0]).toMatch(/^\[workspace-gate\]/);
    expect(outputCountGate(true, { peripherals: {} }, null, () => {}).blockReason).toContain('(it has: none)');
  });

  it('no controller record yet', () => {
    expect(outputCountGate(true, null, show(), () => {})).toEqual({
      count: null,
      known: false,
      blockReason:
        "controller.json hasn't been read from the device yet — the load either hasn't finished or it failed.",
    });
  });

  it('without an open device the selected show says', () => {
    expect(outputCountGate(false, null, show())).toEqual({ count: 2, known: true, blockReason: null });
    expect(outputCountGate(false, null, null)).toEqual({ count: null, known: false, blockReason: null });
  });
});

describe('rulerMarks', () => {
  it.each([
    [12, [0, 3, 6, 9, 12]],
    [12.5, [0, 2.1, 4.2, 6.3, 8.3, 10.4, 12.5]],
    [0.5, [0, 0.3, 0.5, 0.8, 1]],
    [30, [0, 5, 10, 15, 20, 25, 30]],
  ])('%s s → %j', (length, marks) => {
    expect(rulerMarks(length)).toEqual(marks);
  });
});

describe('zoom layout', () => {
  it.each([
    ['twice as wide at level 2, label kept', 2, 1000, 1820],
    ['100 %', 1, 1000, 1000],
    ['never below label + track minimum', 1, 300, 500],
    ['level 0.5', 0.5, 1000, 590],
  ])('%s', (_, level, visible, px) => {
    expect(scrollContentMinWidthPx(level, visible)).toBe(px);
  });

  it('uses the style variables with their defaults', () => {
    const layout = timelineLayout(2);
    expect(layout.gridTemplateColumns).toBe('var(--tl-label-w, 180px) minmax(var(--tl-track-min, 320px), 1fr)');
    expect(layout.scrollContentMinWidth).toContain('200%');
  });
});

describe('trigger tabs', () => {
  const doc = (name: string): ShowResponse => ({ shows: [{ ...show(), name }] });
  const cache = {
    'trigger10.json': doc('Ten'),
    'show.json': doc('Ambient'),
    'trigger-2.json': doc(''),
    'trigger1.json': doc('Fog'),
    'notes.json': doc('x'),
  };
  const twoInputs = parseControllerFile(
    JSON.stringify({ peripherals: { outputs: [], intputs: [{ id: 'a' }, { id: 'b' }] } }),
  );

  it('keeps the first tabs up to the number of inputs, sorted by n; an empty name is Trigger <n>', () => {
    expect(buildTriggerTabs(cache, twoInputs)).toEqual([
      { id: 1, name: 'Fog', filename: 'trigger1.json' },
      { id: 2, name: 'Trigger 2', filename: 'trigger-2.json' },
    ]);
  });

  it('gives a file the device holds but that could not be read a tab marked with the reason', () => {
    const unread = { 'trigger3.json': 'AES-GCM auth failed', 'trigger1.json': 'timeout', 'show.json': 'x' };
    expect(buildTriggerTabs({ 'trigger1.json': doc('Fog'), 'trigger2.json': doc('') }, null, unread)).toEqual([
      { id: 1, name: 'Fog', filename: 'trigger1.json', unread: 'timeout' },
      { id: 2, name: 'Trigger 2', filename: 'trigger2.json' },
      { id: 3, name: 'Trigger 3', filename: 'trigger3.json', unread: 'AES-GCM auth failed' },
    ]);
  });

  it.each<[string, object | null, number]>([
    ['no input list: every tab', { peripherals: { outputs: [] } }, 3],
    ['no controller: every tab', null, 3],
    ['no inputs: one tab', { peripherals: { intputs: [] } }, 1],
  ])('%s', (_, controller, count) => {
    expect(buildTriggerTabs(cache, controller)).toHaveLength(count);
  });

  it('the active tab and the ruler heading', () => {
    const tabs = buildTriggerTabs(cache, twoInputs);
    expect(activeTriggerTab(tabs, 1)?.filename).toBe('trigger-2.json');
    expect(activeTriggerTab(tabs, 5)).toBeNull();
    expect(triggerTabHeading(tabs, 0)).toBe('Fog');
    expect(triggerTabHeading(tabs, 4)).toBe('Trigger 5');
    expect(buildTriggerTabs({ 'show.json': doc('A') }, null)).toEqual([]);
  });

  // A load that could not read trigger1.json selects the first file it read,
  // trigger2.json, at tab 0: the unread trigger1.json's tab.
  const loaded = buildTriggerTabs({ 'trigger2.json': doc('Door') }, null, { 'trigger1.json': 'too long' });
  it.each<[string, string, number, { filename: string; index: number } | null]>([
    ['the active tab follows the selected file', 'trigger2.json', 0, { filename: 'trigger2.json', index: 1 }],
    ['a file and its own tab stand', 'trigger2.json', 1, null],
    ['the unread file and its own tab stand', 'trigger1.json', 0, null],
    ['an index out of range follows the file', 'trigger1.json', 7, { filename: 'trigger1.json', index: 0 }],
    ['a file without a tab gives way to the first tab', 'show.json', 1, { filename: 'trigger1.json', index: 0 }],
  ])('tab selection: %s', (_name, file, index, want) => {
    expect(tabSelectionFor(loaded, file, index)).toEqual(want);
  });

  it('tab selection without tabs leaves the file and the index alone', () => {
    expect(tabSelectionFor([], 'show.json', 3)).toBeNull();
  });
});
