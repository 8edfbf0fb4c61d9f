// Which clips the timeline draws, and how: as elements or merged at the
// zoom's level of detail, how narrow one may be drawn, which clip a pointer on
// a merged run lands on, and which lane and event objects survive a rebuild
// after an edit.

import { describe, expect, it } from 'vitest';

import { applyDrag, ZOOM_LEVELS, type DragState } from '../../src/show/editing';
import { buildTimelineLanes, clipOf, keepLaneIdentity, sameLaneSources, type TimelineLane } from '../../src/show/lanes';
import type { Show, ShowResponse } from '../../src/show/model';
import {
  CLIP_LABEL_PADDING_PX,
  clipAtTime,
  clipLabelFits,
  DETAIL_MIN_CLIP_PX,
  drawnClipStyle,
  drawnClipWidthPx,
  drawnSpanPx,
  estimatedLabelWidthPx,
  inTimeWindow,
  laneDetail,
  MERGE_GAP_PX,
  mergedRuns,
  MIN_DRAWN_CLIP_PX,
  timeWindowFor,
  tooNarrowForHandles,
  withKeptClips,
  type TimeWindow,
} from '../../src/screens/show-editor/rules';

/**
 * What a clip element's `left` or `width` comes to on a track `trackPx`
 * wide, as the browser lays it out: `calc(P% ± Npx)`, optionally inside
 * `max(…, Mpx)`.
 */
function cssPx(length: string, trackPx: number): number {
  const floor = /^max\((.+), ([^,]+)px\)$/.exec(length);
  if (floor) return Math.max(cssPx(floor[1] as string, trackPx), Number(floor[2]));
  const calc = /^calc\(([^%]+)% ([+-]) ([^p]+)px\)$/.exec(length);
  if (!calc) throw new Error(`not a clip length: ${length}`);
  const px = Number(calc[3]);
  return (Number(calc[1]) / 100) * trackPx + (calc[2] === '+' ? px : -px);
}

/** Where a clip element is drawn on a track `trackPx` wide, in pixels from the track's left edge. */
function elementSpan(start: number, duration: number, lengthSeconds: number, trackPx: number) {
  const style = drawnClipStyle(start, duration, lengthSeconds);
  const left = cssPx(style.left, trackPx);
  return { left, right: left + cssPx(style.width, trackPx) };
}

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
  // A 0.3 s event on a 716 s timeline, at every zoom level: the track (780 px
  // at 100 %) leaves it under a pixel once inset, so it is drawn at the minimum.
  it.each(ZOOM_LEVELS.map((z) => [z]))('keeps a short event visible at zoom %s', (zoom) => {
    const trackPx = 780 * zoom;
    expect((0.3 / 716) * trackPx - 2).toBeLessThan(MIN_DRAWN_CLIP_PX);
    const span = elementSpan(358, 0.3, 716, trackPx);
    expect(span.right - span.left).toBe(MIN_DRAWN_CLIP_PX);
    expect(span.left).toBeCloseTo((358 / 716) * trackPx + 1);
  });

  it.each([
    ['at the start of a 16 s timeline', 0.5, 1.2, 16, 1600, 51, 169],
    ['near the end of a 16 s timeline', 15, 2, 16, 1600, 1501, 1699],
    ['ending the timeline', 9, 1, 10, 800, 721, 799],
    ['shorter than its insets', 4, 0.01, 10, 800, 321, 323],
  ])('draws a clip element %s where its span lies', (_, start, duration, length, trackPx, left, right) => {
    const span = elementSpan(start, duration, length, trackPx);
    expect(span.left).toBeCloseTo(left);
    expect(span.right).toBeCloseTo(right);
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

describe('one drawn span for clip elements, merged runs and the pointer', () => {
  // 10 px a second on a 100 s track of 1,000 px. a (drawn 11..13 px) and b
  // (13.5..15.5 px) come within a pixel of each other: one run. tiny spans a
  // tenth of a pixel and is drawn at the minimum, 31..33 px.
  const PER_SECOND = 10;
  const LENGTH = 100;
  const TRACK_PX = PER_SECOND * LENGTH;
  const c = (id: string, start: number, duration: number) => ({ id, start, duration });
  const lane = [c('a', 1, 0.3), c('b', 1.25, 0.3), c('tiny', 3, 0.01)];
  const found = (x: number) => clipAtTime(lane, x / PER_SECOND, PER_SECOND, DETAIL_MIN_CLIP_PX)?.id ?? null;

  it('draws each clip as an element exactly where its merged run has it', () => {
    for (const clip of lane) {
      const span = drawnSpanPx(clip.start, clip.duration, PER_SECOND);
      const element = elementSpan(clip.start, clip.duration, LENGTH, TRACK_PX);
      expect(element.left, clip.id).toBeCloseTo(span.left);
      expect(element.right, clip.id).toBeCloseTo(span.right);
      expect(span.right - span.left).toBe(drawnClipWidthPx(clip.duration * PER_SECOND));
    }
    expect(mergedRuns(lane, PER_SECOND)).toEqual([
      { left: 11, right: 15.5 },
      { left: 31, right: 31 + MIN_DRAWN_CLIP_PX },
    ]);
  });

  it('finds, at every point of a run, a clip drawn in that run', () => {
    const spans = new Map(lane.map((x) => [x.id, drawnSpanPx(x.start, x.duration, PER_SECOND)]));
    for (const run of mergedRuns(lane, PER_SECOND)) {
      for (let x = run.left; x <= run.right; x += 0.1) {
        const span = spans.get(found(x) ?? '');
        expect(span, `${x} px`).toBeDefined();
        expect(span && span.left >= run.left && span.right <= run.right, `${x} px`).toBe(true);
      }
    }
  });

  it.each([
    ["a run's first drawn pixel", 11, 'a'],
    ['the gap between two clips of a run, inside the second one’s seconds', 13.2, 'b'],
    ["a run's last drawn pixel", 15.5, 'b'],
    ['the merge gap before a run', 11 - MERGE_GAP_PX + 0.05, 'a'],
    ['just beyond the merge gap before a run', 11 - MERGE_GAP_PX - 0.05, null],
    ['the merge gap past a run', 15.5 + MERGE_GAP_PX - 0.05, 'b'],
    ['just beyond the merge gap past a run', 15.5 + MERGE_GAP_PX + 0.05, null],
    ['the inset before a clip drawn at the minimum', 30.5, 'tiny'],
    ['the minimum drawn past a clip’s own seconds', 32.9, 'tiny'],
    ['the merge gap past the minimum', 33 + MERGE_GAP_PX - 0.05, 'tiny'],
    ['just beyond the merge gap past the minimum', 33 + MERGE_GAP_PX + 0.05, null],
    ['the empty track between the runs', 24, null],
  ])('a press on %s (%s px) finds %s', (_, x, want) => {
    expect(found(x)).toBe(want);
  });
});

describe('a clip label', () => {
  // "0.6s" and "1.2s" are about 20 px wide in the clips' 11.5 px font; the
  // demo show's 16 s timeline on 530 px of track is 33 px a second.
  const TEXT_PX = 20;
  const ROOM_PX = TEXT_PX + 2 * CLIP_LABEL_PADDING_PX;
  it.each([
    ['a 1.2 s clip at 33 px a second (38 px drawn)', true, TEXT_PX, 1.2, 33],
    ['a 0.6 s clip at 33 px a second (18 px drawn), where ".4" would show', false, TEXT_PX, 0.6, 33],
    ['a clip drawn exactly as wide as the label and its padding', true, TEXT_PX, (ROOM_PX + 2) / 10, 10],
    ['a clip whose seconds are that wide, but drawn inset', false, TEXT_PX, ROOM_PX / 10, 10],
    ['a clip drawn at the minimum width, for an empty label', false, 0, 0.01, 10],
    ['any clip before the track is measured', false, TEXT_PX, 100, 0],
    // The estimate errs towards leaving a label out: a 1.2 s clip's measured label fits, its estimate does not.
    ['a 1.5 s clip, its label estimated from an 11.5 px font', true, estimatedLabelWidthPx('1.5s', 11.5), 1.5, 33],
    ['a 1.2 s clip, its label estimated from an 11.5 px font', false, estimatedLabelWidthPx('1.2s', 11.5), 1.2, 33],
  ])('on %s: shown %s', (_, shown, textPx, duration, perSecond) => {
    expect(clipLabelFits(textPx, duration, perSecond)).toBe(shown);
  });
});
