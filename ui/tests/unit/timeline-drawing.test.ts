// Which clips the timeline draws, how narrow one may be drawn, and which lane
// and clip objects survive a rebuild after an edit.

import { describe, expect, it } from 'vitest';

import { applyDrag, ZOOM_LEVELS, type DragState } from '../../src/show/editing';
import { buildTimelineLanes, keepLaneIdentity, sameLaneSources, type TimelineLane } from '../../src/show/lanes';
import type { Show, ShowResponse } from '../../src/show/model';
import {
  clipGeometry,
  clipsInWindow,
  drawnClipWidth,
  inTimeWindow,
  timeWindowFor,
  tooNarrowForHandles,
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
    expect(clipsInWindow([{ start: 5, duration: 1 }], null)).toEqual([{ start: 5, duration: 1 }]);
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
    expect(clipsInWindow(clips, { start: 100, end: 160 })).toEqual([]);
    expect(clipsInWindow(clips, window).map((c) => c.id)).toEqual(['b', 'c']);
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

  it('keeps the untouched lanes and clips when one event is dragged', () => {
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
    const [a, b] = lane(next, 'output1').clips;
    expect(a).toBe(lane(first, 'output1').clips[0]);
    expect(b).not.toBe(lane(first, 'output1').clips[1]);
    expect(b?.start).toBe(2.5);
  });

  it('replaces a lane whose switch or name changed, keeping its clips', () => {
    const off = show([
      [
        'output1',
        [
          ['a', 0, 1],
          ['b', 2, 1],
        ],
      ],
      ['output2', [['c', 0, 1]]],
    ]);
    (off.outputs[1] as { enabled: boolean }).enabled = false;
    const next = keepLaneIdentity(first, buildTimelineLanes(off, 2));
    expect(lane(next, 'output2')).not.toBe(lane(first, 'output2'));
    expect(lane(next, 'output2').enabled).toBe(false);
    expect(lane(next, 'output2').clips).toBe(lane(first, 'output2').clips);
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
    expect(lane(next, 'output1').clips.map((c) => c.id)).toEqual([lane(first, 'output1').clips[0]?.id]);
    expect(lane(next, 'output3').clips).toEqual([]);
    expect(next).toHaveLength(first.length + 1);
  });
});
