// Which clips the timeline draws, and how: as elements or merged at the
// zoom's level of detail, how narrow one may be drawn, which clip a pointer on
// a merged run lands on, and which lane and event objects survive a rebuild
// after an edit.

import { describe, expect, it } from 'vitest';

import { applyDrag, ZOOM_LEVELS, type DragState } from '../../src/show/editing';
import { buildTimelineLanes, clipOf, keepLaneIdentity, sameLaneSources, type TimelineLane } from '../../src/show/lanes';
import type { Show, ShowResponse } from '../../src/show/model';
import {
  clipAtTime,
  clipGeometry,
  DETAIL_MIN_CLIP_PX,
  drawnClipWidth,
  inTimeWindow,
  laneDetail,
  mergedRuns,
  MIN_DRAWN_CLIP_PX,
  timeWindowFor,
  tooNarrowForHandles,
  withKeptClips,
  type TimeWindow,
} from '../../src/screens/show-editor/rules';

describe('the drawn window', () => {
  it('is the seconds in view widened by one view each side, rounded out to half a view', () => {
    // 1,000 px of track for 100 s: 10 px a second; 400 px in view after the 200 px label column.
    const w = timeWindowFor({
      scrollLeft: 1200,
      clientWidth: 600,
      trackLeft: 200,
      trackWidth: 1000,
      lengthSeconds: 100,
    });
    // In view: 100 s .. 160 s; one view (60 s) either side, bounds on 30 s steps.
    expect(w).toEqual({ start: 30, end: 240 });
  });

  it('keeps its bounds while the scroll moves less than half a view', () => {
    const at = (scrollLeft: number) =>
      timeWindowFor({ scrollLeft, clientWidth: 600, trackLeft: 200, trackWidth: 4000, lengthSeconds: 400 });
    expect(at(1210)).toEqual(at(1240));
    expect(at(1210)).not.toEqual(at(1600));
  });

  it('draws everything while the track cannot be measured', () => {
    for (const trackWidth of [0, Number.NaN]) {
      expect(
        timeWindowFor({ scrollLeft: 0, clientWidth: 500, trackLeft: 0, trackWidth, lengthSeconds: 10 }),
      ).toBeNull();
    }
    expect(
      timeWindowFor({ scrollLeft: 0, clientWidth: 0, trackLeft: 0, trackWidth: 800, lengthSeconds: 10 }),
    ).toBeNull();
    expect(laneDetail([{ start: 5, duration: 1 }], null, 0).elements).toEqual([{ start: 5, duration: 1 }]);
  });

  const window: TimeWindow = { start: 10, end: 20 };
  it.each([
    ['ends where the window starts', 8, 2, true],
    ['starts where the window ends', 20, 1, true],
    ['lies wholly inside', 12, 3, true],
    ['spans the whole window', 5, 30, true],
    ['ends just before the window', 7.9, 2, false],
    ['starts just after the window', 20.01, 1, false],
    ['has no length, at the window start', 10, 0, true],
    ['has no length, before the window', 9.99, 0, false],
    ['has a negative length, inside', 15, -1, true],
  ])('a clip that %s: drawn %s', (_, start, duration, drawn) => {
    expect(inTimeWindow(start, duration, window)).toBe(drawn);
  });

  it('draws nothing of a lane when the window lies past its last event, and keeps the order', () => {
    const clips = [
      { id: 'a', start: 0, duration: 1 },
      { id: 'b', start: 15, duration: 1 },
      { id: 'c', start: 18, duration: 4 },
    ];
    expect(laneDetail(clips, { start: 100, end: 160 }, 0).elements).toEqual([]);
    expect(laneDetail(clips, window, 0).elements.map((c) => c.id)).toEqual(['b', 'c']);
  });
});

describe('the drawn width', () => {
  // A 0.3 s event on a 716 s timeline, at every zoom level: the stored
  // geometry is kept and only the drawn width has a floor.
  it.each(ZOOM_LEVELS.map((z) => [z]))('keeps a short event visible at zoom %s', (zoom) => {
    const g = clipGeometry(358, 0.3, 716);
    expect(g.width).toBe(`max(calc(${g.widthPercent}% - 2px), 0px)`);
    expect(drawnClipWidth(g.widthPercent)).toBe(`max(calc(${g.widthPercent}% - 2px), 2px)`);
    // The track at this zoom (780 px at 100 %) leaves the event under a pixel before the floor.
    expect((g.widthPercent / 100) * 780 * zoom - 2).toBeLessThan(2);
  });

  it.each([
    ['a 1 s event on 800 px for 10 s (78 px drawn)', 1, 10, 800, false],
    ['an event drawn exactly 16 px', 0.18, 10, 1000, false],
    ['an event drawn under 16 px', 0.17, 10, 1000, true],
    ['a 0.3 s event on 716 s at 400 %', 0.3, 716, 3120, true],
    ['any event before the track is measured', 0.01, 716, 0, false],
  ])('leaves the handles to the move on %s: %s', (_, duration, length, trackPx, narrow) => {
    expect(tooNarrowForHandles(duration, length, trackPx)).toBe(narrow);
  });
});

function show(outputs: Array<[string, Array<[string, number, number]>]>): Show {
  return {
    id: 1,
    name: 'S',
    duration: null,
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs: outputs.map(([outputId, events]) => ({
      outputId,
      name: '',
      enabled: true,
      programStart: null,
      programEnd: null,
      activationSequences: events.map(([id, start, duration]) => ({ id, start, duration })),
    })),
    sounds: {},
  };
}

describe('keepLaneIdentity', () => {
  const base = show([
    [
      'output1',
      [
        ['a', 0, 1],
        ['b', 2, 1],
      ],
    ],
    ['output2', [['c', 0, 1]]],
  ]);
  const first = keepLaneIdentity([], buildTimelineLanes(base, 2));
  const lane = (lanes: TimelineLane[], id: string) => lanes.find((l) => l.id === id) as TimelineLane;

  it('gives back the very same lanes when a rebuild shows nothing new', () => {
    expect(keepLaneIdentity(first, buildTimelineLanes({ ...base, name: 'renamed' }, 2))).toBe(first);
  });

  it('keeps the untouched lanes and events when one event is dragged', () => {
    const doc: ShowResponse = { shows: [base] };
    const source = { kind: 'output' as const, outputId: 'output1', sequenceId: 'b' };
    const drag: DragState = {
      pointerId: 1,
      clipId: 'output:output1:b',
      showId: 1,
      mode: 'move',
      source,
      originClientX: 0,
      trackWidth: 800,
      timelineDurationSeconds: 10,
      initialStart: 2,
      initialDuration: 1,
    };
    const moved = applyDrag(doc, drag, 0.5).shows[0] as Show;
    const next = keepLaneIdentity(first, buildTimelineLanes(moved, 2));
    expect(next).not.toBe(first);
    expect(lane(next, 'output2')).toBe(lane(first, 'output2'));
    const [a, b] = lane(next, 'output1').events;
    expect(a).toBe(lane(first, 'output1').events[0]);
    expect(b).not.toBe(lane(first, 'output1').events[1]);
    expect(b?.start).toBe(2.5);
    // The clip of an event the drag left alone is the one made before.
    expect(clipOf(lane(next, 'output1'), a!)).toBe(clipOf(lane(first, 'output1'), lane(first, 'output1').events[0]!));
  });

  it('takes over the events of every list an edit left alone, and sorts only the list it changed', () => {
    const moved = { ...base, outputs: base.outputs.map((o, i) => (i === 0 ? { ...o, activationSequences: [] } : o)) };
    const next = buildTimelineLanes(moved, 2, first);
    expect(lane(next, 'output2').events).toBe(lane(first, 'output2').events);
    expect(lane(next, 'output1').events).toEqual([]);
    // A new tone draws the same events' clips anew, in that tone.
    const pwm = { ...base, outputs: base.outputs.map((o, i) => (i === 1 ? { ...o, pwmFreqHz: 500 } : o)) };
    const toned = lane(buildTimelineLanes(pwm, 2, first), 'output2');
    expect(toned.events).toBe(lane(first, 'output2').events);
    expect(toned.events.map((e) => clipOf(toned, e).tone)).toEqual(['output-pwm']);
    // And what keepLaneIdentity gives back is taken over by the next rebuild as well.
    const kept = keepLaneIdentity(first, buildTimelineLanes({ ...base, name: 'again' }, 2, first));
    expect(lane(buildTimelineLanes(base, 2, kept), 'output1').events).toBe(lane(first, 'output1').events);
  });

  it('replaces a lane whose switch changed, keeping its events', () => {
    const switched = { ...base, outputs: base.outputs.map((o, i) => (i === 1 ? { ...o, enabled: false } : o)) };
    const next = keepLaneIdentity(first, buildTimelineLanes(switched, 2, first));
    expect(lane(next, 'output2')).not.toBe(lane(first, 'output2'));
    expect(lane(next, 'output2').enabled).toBe(false);
    expect(lane(next, 'output2').events).toBe(lane(first, 'output2').events);
  });

  it.each([
    ['a new name or length', (s: Show) => ({ ...s, name: 'other', duration: '9000' }), true],
    ['a new output list', (s: Show) => ({ ...s, outputs: [...s.outputs] }), false],
    ['new sounds', (s: Show) => ({ ...s, sounds: { ...s.sounds } }), false],
    ['new fixtures', (s: Show) => ({ ...s, dmx: [] }), false],
    ['another show id', (s: Show) => ({ ...s, id: 2 }), false],
  ])('takes a show with %s for the same lane sources: %s', (_, change, same) => {
    expect(sameLaneSources(base, change(base))).toBe(same);
  });

  it('drops a removed clip and adds a new lane', () => {
    const next = keepLaneIdentity(
      first,
      buildTimelineLanes(
        show([
          ['output1', [['a', 0, 1]]],
          ['output2', [['c', 0, 1]]],
          ['output3', []],
        ]),
        3,
      ),
    );
    expect(lane(next, 'output1').events.map((e) => e.id)).toEqual(['a']);
    expect(lane(next, 'output3').events).toEqual([]);
    expect(next).toHaveLength(first.length + 1);
  });
});

describe('the level of detail', () => {
  // 10 px a second: a 0.3 s clip spans 3 px (merged), a 1 s clip 10 px (an element).
  const PER_SECOND = 10;
  const c = (id: string, start: number, duration: number) => ({ id, start, duration });
  const ids = (list: readonly { id: string }[]) => list.map((x) => x.id);
  // Ten 0.3 s clips 0.4 s apart from 10 s, a 2 s clip at 14 s, three more short ones from 16.2 s.
  const lane = [
    ...Array.from({ length: 10 }, (_, k) => c(`s${k}`, 10 + k * 0.4, 0.3)),
    c('long', 14, 2),
    c('t0', 16.2, 0.3),
    c('t1', 16.6, 0.3),
    c('t2', 17, 0.3),
  ];

  it.each([
    ['at a zoom where only the long clip is wide enough', lane, null, PER_SECOND, ['long'], 13],
    ['with every clip wide enough (100 px a second)', lane, null, 100, ids(lane), 0],
    ['before the track is measured (every clip an element)', lane, null, 0, ids(lane), 0],
    [
      'in a window from 12 s to 16.2 s: the ends touching count, the clips outside are left out',
      lane,
      { start: 12, end: 16.2 },
      PER_SECOND,
      ['long'],
      6,
    ],
    [
      'a clip exactly as wide as an element',
      [c('edge', 0, DETAIL_MIN_CLIP_PX / PER_SECOND)],
      null,
      PER_SECOND,
      ['edge'],
      0,
    ],
    ['a clip just narrower', [c('edge', 0, (DETAIL_MIN_CLIP_PX - 0.1) / PER_SECOND)], null, PER_SECOND, [], 1],
  ])('draws %s', (_, clips, window, perSecond, elements, merged) => {
    const detail = laneDetail(clips, window, perSecond);
    expect(ids(detail.elements)).toEqual(elements);
    expect(detail.merged).toHaveLength(merged);
  });

  it('merges a run of short clips into one drawn run, broken where a gap of a pixel or more opens', () => {
    // 0.3 s clips 0.5 s apart; at 2 px a second each is drawn 2 px wide (the minimum) on a 1 px step.
    const run = [...Array.from({ length: 20 }, (_, k) => c(`r${k}`, k * 0.5, 0.3)), c('after', 20, 0.3)];
    expect(mergedRuns(run, 2)).toEqual([
      { left: 1, right: 19 * 1 + 1 + MIN_DRAWN_CLIP_PX },
      { left: 41, right: 41 + MIN_DRAWN_CLIP_PX },
    ]);
    // At 10 px a second the same clips are 3 px apart: each is its own run.
    expect(mergedRuns(run, PER_SECOND)).toHaveLength(21);
  });

  it.each([
    ['two clips whose drawn spans come within a pixel', [c('a', 0, 0.1), c('b', 0.25, 0.1)], 1],
    ['clips under the drawn minimum, overlapping once drawn', [c('a', 0, 0.01), c('b', 0.1, 0.01)], 1],
    ['two clips drawn a pixel apart', [c('a', 0, 0.1), c('b', 0.3, 0.1)], 2],
  ])('draws %s as the runs it should, every span at least the drawn minimum', (_, clips, count) => {
    const runs = mergedRuns(clips, PER_SECOND);
    expect(runs).toHaveLength(count);
    for (const run of runs) expect(run.right - run.left).toBeGreaterThanOrEqual(MIN_DRAWN_CLIP_PX);
  });

  it.each([
    ['the middle of a short clip', 11.35, 's3'],
    ['the start of a clip', 10.8, 's2'],
    ['a gap between two clips, within a pixel of the one before it', 10.72, 's1'],
    ['the drawn minimum past a clip too short to see', 0.005 + 0.15, 'tiny'],
    ['a point past the last clip within the merge gap', 17.35, 't2'],
    ['the empty track between the runs', 15, null],
    ['the empty track before every clip', 5, null],
    ['the empty track past the last clip', 30, null],
  ])('finds the clip under %s', (_, seconds, want) => {
    const { merged } = laneDetail([c('tiny', 0, 0.005), ...lane], null, PER_SECOND);
    expect(clipAtTime(merged, seconds, PER_SECOND, DETAIL_MIN_CLIP_PX)?.id ?? null).toBe(want);
  });

  it('finds the clip whose seconds hold the pointer where several drawn spans overlap it', () => {
    // 1 px a second: every 0.3 s clip is drawn 2 px wide over its neighbours 0.5 s on.
    const dense = Array.from({ length: 100 }, (_, k) => c(`d${k}`, k * 0.5, 0.3));
    for (const k of [0, 1, 37, 99]) expect(clipAtTime(dense, k * 0.5 + 0.15, 1, DETAIL_MIN_CLIP_PX)?.id).toBe(`d${k}`);
    expect(clipAtTime(dense, 10, 0, DETAIL_MIN_CLIP_PX)).toBeNull();
    expect(clipAtTime([], 10, 1)).toBeNull();
  });

  it('keeps the selected clip inside a merged run as an element in the lane order, and the run as it was', () => {
    const detail = laneDetail(lane, null, PER_SECOND);
    const byId = new Map(lane.map((x) => [x.id, x]));
    const drawn = withKeptClips(detail.elements, byId, ['s4', null, 's4']);
    expect(ids(drawn)).toEqual(['s4', 'long']);
    expect(ids(withKeptClips(detail.elements, byId, ['t1', 'long', 'gone']))).toEqual(['long', 't1']);
    expect(withKeptClips(detail.elements, byId, [null, 'long'])).toBe(detail.elements);
    expect(ids(detail.merged)).toContain('s4');
  });
});
