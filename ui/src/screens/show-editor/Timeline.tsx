// The timeline's pieces: the ruler, a lane's track with its clips and
// handles, the label column of the main lanes, the motor row's curve editor
// and the empty canvas shown without a show.

import {
  createContext,
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type CSSProperties,
  type PointerEvent,
  type ReactNode,
} from 'react';

import { useLaneDrag, useLaneEdited, useLaneSelection } from '../../hooks/useShowEditor';
import {
  curvePointAt,
  curveSamples,
  motorSampleCount,
  strokeCurve,
  type CurvePoint,
  type DragMode,
} from '../../show/editing';
import { clipOf, eventOfClip, type TimelineClip, type TimelineLane } from '../../show/lanes';
import type { EditorActions } from './actions';
import {
  clipAtTime,
  clipLabelFits,
  DETAIL_MIN_CLIP_PX,
  drawnClipStyle,
  estimatedLabelWidthPx,
  laneDetail,
  mergedRuns,
  pixelsPerSecond,
  rulerLabel,
  timeWindowFor,
  tooNarrowForHandles,
  type DrawnRun,
  withKeptClips,
  type TimeWindow,
} from './rules';

export interface TimelineFrame {
  markers: number[];
  lengthSeconds: number;
  gridTemplateColumns: string;
  minWidth: string;
}

/** The editor's bound actions, which every lane and clip runs. */
export const EditorActionsContext = createContext<EditorActions | null>(null);
function useEditorActions(): EditorActions {
  const actions = useContext(EditorActionsContext);
  if (!actions) throw new Error('the timeline is drawn without the editor actions');
  return actions;
}

/** The font of the clips' labels, as the style sheet gives it: a canvas font and its size in pixels. */
interface LabelFont {
  font: string;
  sizePx: number;
}

/**
 * What the timeline around a track measured: its drawn window, the track's
 * width in pixels and the font its clips' labels are drawn in.
 */
interface DrawnSpan {
  window: TimeWindow | null;
  trackPx: number;
  labelFont: LabelFont | null;
}

/** The timeline's drawn span; undefined before it is first measured. */
const DrawnSpanContext = createContext<DrawnSpan | undefined>({ window: null, trackPx: 0, labelFont: null });

const sameSpan = (a: DrawnSpan | undefined, b: DrawnSpan) =>
  !!a &&
  a.trackPx === b.trackPx &&
  a.labelFont?.font === b.labelFont?.font &&
  (a.window === b.window ||
    (!!a.window && !!b.window && a.window.start === b.window.start && a.window.end === b.window.end));

/**
 * The timeline: its ruler over the lanes, which scroll sideways under it.
 * The ruler sits outside the scrolled lanes so that it can stay at the top
 * of the page's scrolled content while the lanes are scrolled up under it,
 * and follows their sideways scroll. The timeline measures which seconds are
 * in view whenever it scrolls or its content changes size (a zoom step, a
 * longer show, a resized window) and draws only the clips near them.
 */
export function TimelineGrid({
  frame,
  label,
  ruler,
  children,
}: {
  frame: TimelineFrame;
  label: string;
  ruler: ReactNode;
  children: ReactNode;
}) {
  const style: CSSProperties = { minWidth: frame.minWidth, ['--tl-columns' as string]: frame.gridTemplateColumns };
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const rulerBar = useRef<HTMLDivElement>(null);
  const labelProbe = useRef<HTMLSpanElement>(null);
  const [span, setSpan] = useState<DrawnSpan | undefined>(undefined);
  const length = frame.lengthSeconds;

  useLayoutEffect(() => {
    const area = scroller.current;
    const inner = content.current;
    const bar = rulerBar.current;
    if (!area || !inner || !bar) return;
    const measure = () => {
      bar.scrollLeft = area.scrollLeft;
      // The lanes' track column, or the ruler's (the same column) on a timeline without lanes.
      const track =
        inner.querySelector<HTMLElement>('.timeline-track') ?? bar.querySelector<HTMLElement>('.timeline-ruler-track');
      const row = track?.closest('.timeline-content');
      const trackPx = track ? track.getBoundingClientRect().width : 0;
      const window =
        track && row
          ? timeWindowFor({
              scrollLeft: area.scrollLeft,
              clientWidth: area.clientWidth,
              trackLeft: track.getBoundingClientRect().left - row.getBoundingClientRect().left,
              trackWidth: trackPx,
              lengthSeconds: length,
            })
          : null;
      const next = { window, trackPx, labelFont: labelProbe.current ? labelFontOf(labelProbe.current) : null };
      setSpan((current) => (sameSpan(current, next) ? current : next));
    };
    measure();
    area.addEventListener('scroll', measure, { passive: true });
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    resized?.observe(area);
    resized?.observe(inner);
    return () => {
      area.removeEventListener('scroll', measure);
      resized?.disconnect();
    };
  }, [length]);

  return (
    <div className="timeline-frame" role="region" aria-label={label}>
      <div ref={rulerBar} className="timeline-ruler-bar">
        <div className="timeline-content" style={style}>
          {ruler}
        </div>
      </div>
      <div ref={scroller} className="timeline-scroll">
        <div ref={content} className="timeline-content" style={style}>
          <span ref={labelProbe} className="timeline-label-probe" aria-hidden="true" />
          <DrawnSpanContext.Provider value={span}>{children}</DrawnSpanContext.Provider>
        </div>
      </div>
    </div>
  );
}

/** The font an element's text is drawn in, for a canvas to measure text in. */
function labelFontOf(el: Element): LabelFont {
  const style = getComputedStyle(el);
  return {
    font: `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`,
    sizePx: Number.parseFloat(style.fontSize) || 0,
  };
}

/** Label widths already measured, by font and text: a lane has only a few distinct labels. */
const labelWidths = new Map<string, Map<string, number>>();
let measuringContext: CanvasRenderingContext2D | null | undefined;

/** How wide `text` is drawn in `labelFont`: measured on a canvas, else estimated from the font's size. */
function labelWidthPx(text: string, labelFont: LabelFont): number {
  let widths = labelWidths.get(labelFont.font);
  if (!widths) labelWidths.set(labelFont.font, (widths = new Map()));
  let width = widths.get(text);
  if (width === undefined) {
    measuringContext ??= document.createElement('canvas').getContext('2d');
    if (measuringContext) {
      measuringContext.font = labelFont.font;
      width = measuringContext.measureText(text).width;
    } else width = estimatedLabelWidthPx(text, labelFont.sizePx);
    widths.set(text, width);
  }
  return width;
}

const markLeft = (mark: number, length: number) => `${(mark / (length > 0 ? length : 1)) * 100}%`;

export function TimelineRuler({ frame, heading }: { frame: TimelineFrame; heading: string }) {
  const length = frame.lengthSeconds > 0 ? frame.lengthSeconds : 1;
  return (
    <div className="timeline-row timeline-ruler" style={{ gridTemplateColumns: frame.gridTemplateColumns }}>
      <div className="timeline-label-cell timeline-ruler-heading">{heading}</div>
      <div className="timeline-ruler-track" aria-label="Timeline ruler">
        {frame.markers.map((m, i) => (
          // A label at the track's right end is written leftwards of its mark, inside the track.
          <span
            key={i}
            className={`timeline-ruler-mark${m >= length ? ' end' : ''}`}
            style={{ left: markLeft(m, frame.lengthSeconds) }}
          >
            {rulerLabel(m)}
          </span>
        ))}
      </div>
    </div>
  );
}

/** What a press or a double-click inside a track landed on: a clip's body or handle, or the empty track. */
export function clipPartAt(target: EventTarget | null): { clipId: string; mode: DragMode } | null {
  const el = target instanceof Element ? target : null;
  const clip = el?.closest<HTMLElement>('.timeline-clip');
  const clipId = clip?.dataset.clip;
  if (!clip || clipId === undefined) return null;
  const handle = el?.closest('.timeline-clip-handle');
  const mode: DragMode =
    handle && clip.contains(handle) ? (handle.classList.contains('start') ? 'resize-start' : 'resize-end') : 'move';
  return { clipId, mode };
}

/**
 * A lane's clip ids: its prefix followed by an event's id, told by the
 * prefix, with no set of every id. Made outside the track's render: a
 * function made inside would hold that render's whole scope, and with it a
 * lane (and its show) that a later file has replaced.
 */
const clipIdsOf = (prefix: string) => ({ has: (id: string) => id.startsWith(prefix) });

/** A lane's events by their clip ids, found when asked for. */
const eventsByClipId = (lane: TimelineLane) => ({ get: (id: string) => eventOfClip(lane, id) ?? undefined });

/**
 * A lane's track at the zoom's level of detail: the clips in the timeline's
 * window wide enough to be told apart are drawn as elements, the narrower
 * ones merged into runs, and the selected, dragged or edited clip always
 * as an element. It re-renders only when its lane, the timeline's length or
 * marks, the window, or the selection, drag or dialog of one of its clips
 * change. The track takes the presses, double-clicks and right-clicks of its
 * clips, drawn or merged (a merged one is found by the pointer's time), so
 * that a clip holds no handlers and no store reads of its own. What it draws
 * sits on a positioned layer inside it, so that a clip coming or going
 * repaints the lane, not the page laid out around it.
 */
export const LaneTrack = memo(function LaneTrack({
  lane,
  markers,
  lengthSeconds,
  gridLines,
  clipLabels,
}: {
  lane: TimelineLane;
  markers: readonly number[];
  lengthSeconds: number;
  gridLines: boolean;
  clipLabels: boolean;
}) {
  const actions = useEditorActions();
  const span = useContext(DrawnSpanContext);
  const ids = useMemo(() => clipIdsOf(lane.clipPrefix), [lane.clipPrefix]);
  const byId = useMemo(() => eventsByClipId(lane), [lane]);
  const selectedId = useLaneSelection(ids);
  const drag = useLaneDrag(ids);
  const editedId = useLaneEdited(ids);
  const trackPx = span?.trackPx ?? 0;
  const perSecond = pixelsPerSecond(trackPx, lengthSeconds);
  const measured = span !== undefined;
  const window = span?.window ?? null;
  // Before the first measure nothing is drawn: the measure comes before the first paint.
  const detail = useMemo(
    () => (measured ? laneDetail(lane.events, window, perSecond) : { elements: [], merged: [] }),
    [lane.events, window, perSecond, measured],
  );
  const runs = useMemo(() => mergedRuns(detail.merged, perSecond), [detail.merged, perSecond]);
  const drawn = withKeptClips(detail.elements, byId, [selectedId, drag?.clipId ?? null, editedId]);
  const clipAt = (e: { target: EventTarget | null; clientX: number; currentTarget: Element }) => {
    const part = clipPartAt(e.target);
    if (part) {
      const event = byId.get(part.clipId);
      return event ? { clip: clipOf(lane, event), mode: part.mode } : null;
    }
    if (detail.merged.length === 0) return null;
    // A merged clip: the one under the pointer's time, as the track is laid out now.
    const rect = e.currentTarget.getBoundingClientRect();
    const pointerPerSecond = pixelsPerSecond(rect.width, lengthSeconds);
    if (!(pointerPerSecond > 0)) return null;
    const seconds = (e.clientX - rect.left) / pointerPerSecond;
    const event = clipAtTime(detail.merged, seconds, pointerPerSecond, DETAIL_MIN_CLIP_PX);
    return event ? { clip: clipOf(lane, event), mode: 'move' as const } : null;
  };
  const labelFont = span?.labelFont ?? null;
  const labelShown = (clip: TimelineClip) =>
    clipLabels && labelFont !== null && clipLabelFits(labelWidthPx(clip.label, labelFont), clip.duration, perSecond);
  const handleName = (end: 'start' | 'end') => (clipLabels ? `Resize ${end} for ${lane.label}` : `Resize ${end}`);
  return (
    <div
      className={`timeline-track tone-${lane.tone}`}
      data-lane={lane.id}
      aria-label={`${lane.label} track`}
      onPointerDown={(e) => {
        const hit = clipAt(e);
        if (hit) actions.pressClip(e, hit.clip, hit.mode);
      }}
      onDoubleClick={(e) => {
        const hit = clipAt(e);
        if (hit) actions.openClip(e, hit.clip, lane);
        else actions.addEvent(e, lane);
      }}
      onContextMenu={(e) => {
        const hit = clipAt(e);
        if (hit) actions.clipMenu(e, hit.clip);
      }}
    >
      <div className="timeline-track-layer">
        {gridLines &&
          markers.map((m, i) => (
            <span key={i} className="timeline-grid-line" style={{ left: markLeft(m, lengthSeconds) }} />
          ))}
        <span className="timeline-playhead" style={{ left: '0%' }} />
        {lane.events.length === 0 && <span className="timeline-empty-lane">No events</span>}
        {runs.length > 0 && (
          <MergedClips runs={runs} clipCount={detail.merged.length} trackPx={trackPx} tone={lane.tone} />
        )}
        {drawn.map((event) => {
          const clip = clipOf(lane, event);
          return (
            <Clip
              key={clip.id}
              clip={clip}
              name={`${lane.label} event ${clip.label} at ${clip.start}s`}
              startHandle={handleName('start')}
              endHandle={handleName('end')}
              lengthSeconds={lengthSeconds}
              showLabel={labelShown(clip)}
              narrow={tooNarrowForHandles(clip.duration, lengthSeconds, trackPx)}
              selected={clip.id === selectedId}
              dragging={drag !== null && drag.clipId === clip.id}
            />
          );
        })}
      </div>
    </div>
  );
});

/** The colour of each tone's merged clips, read once from the style sheet. */
const toneColours = new Map<string, string>();
function toneColour(canvas: HTMLCanvasElement, tone: string): string {
  let colour = toneColours.get(tone);
  if (colour === undefined) {
    colour = getComputedStyle(canvas).color;
    toneColours.set(tone, colour);
  }
  return colour;
}

/** The widest bitmap a lane's canvas is given, in device pixels, and the steps it grows by. */
const MAX_CANVAS_PX = 16_384;
const CANVAS_STEP_PX = 1024;

/** Up to this many runs a lane draws each as an element; more go on a canvas. */
const MAX_RUN_ELEMENTS = 32;

/**
 * A lane's merged clips: one bar per run, placed in percent of the track
 * like the clips (so it stays in place while a zoom step is measured). A few
 * runs are drawn as elements; many are drawn on one canvas, so that the
 * number of elements never follows the number of events. It is decorative
 * and never takes the focus: the clips it shows are reached through the
 * track.
 */
const MergedClips = memo(function MergedClips({
  runs,
  clipCount,
  trackPx,
  tone,
}: {
  runs: readonly DrawnRun[];
  clipCount: number;
  trackPx: number;
  tone: string;
}) {
  const from = Math.max((runs[0]?.left ?? 0) - 1, 0);
  const to = Math.min((runs[runs.length - 1]?.right ?? 0) + 1, trackPx);
  const widthPx = Math.max(to - from, 0);
  const pct = (px: number, of: number) => `${(px / (of > 0 ? of : 1)) * 100}%`;
  return (
    <div
      className={`timeline-merged tone-${tone}`}
      style={{ left: pct(from, trackPx), width: pct(widthPx, trackPx) }}
      aria-hidden="true"
      data-clips={clipCount}
      data-runs={runs.length}
    >
      {runs.length <= MAX_RUN_ELEMENTS ? (
        runs.map((run, i) => (
          <span key={i} style={{ left: pct(run.left - from, widthPx), width: pct(run.right - run.left, widthPx) }} />
        ))
      ) : (
        <RunsCanvas runs={runs} from={from} widthPx={widthPx} tone={tone} />
      )}
    </div>
  );
});

const pixelRatio = () => globalThis.devicePixelRatio || 1;

/**
 * Calls `changed` whenever the device pixel ratio changes (the window moved
 * to another screen, a browser zoom): a query for the current ratio stops
 * matching when it changes, and is asked anew for the new ratio each time.
 */
function subscribePixelRatio(changed: () => void): () => void {
  let query: MediaQueryList | null = null;
  const onChange = () => {
    query?.removeEventListener('change', onChange);
    arm();
    changed();
  };
  const arm = () => {
    query = typeof matchMedia === 'function' ? matchMedia(`(resolution: ${pixelRatio()}dppx)`) : null;
    query?.addEventListener('change', onChange);
  };
  arm();
  return () => query?.removeEventListener('change', onChange);
}

/** The device pixel ratio, re-rendering whoever reads it when it changes. */
function usePixelRatio(): number {
  return useSyncExternalStore(subscribePixelRatio, pixelRatio);
}

/**
 * Many runs on one canvas, one device pixel tall and stretched to the lane's
 * height, as every run fills it. The bitmap only grows, in steps, and is
 * scaled onto the span: a zoom step redraws it without giving the canvas a
 * new bitmap, which costs more than drawing every run. A new pixel ratio
 * redraws it too, so that the bitmap keeps up with the device pixels it covers.
 */
function RunsCanvas({
  runs,
  from,
  widthPx,
  tone,
}: {
  runs: readonly DrawnRun[];
  from: number;
  widthPx: number;
  tone: string;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const ratio = usePixelRatio();
  useLayoutEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    const needed = Math.min(Math.ceil(widthPx * ratio), MAX_CANVAS_PX);
    if (el.width < needed) el.width = Math.min(Math.ceil(needed / CANVAS_STEP_PX) * CANVAS_STEP_PX, MAX_CANVAS_PX);
    else ctx.clearRect(0, 0, el.width, 1);
    const scale = el.width / Math.max(widthPx, 1);
    ctx.fillStyle = toneColour(el, tone);
    for (const run of runs) ctx.fillRect((run.left - from) * scale, 0, (run.right - run.left) * scale, 1);
  }, [runs, from, widthPx, tone, ratio]);
  return <canvas ref={canvas} width={CANVAS_STEP_PX} height={1} />;
}

const Clip = memo(function Clip({
  clip,
  name,
  startHandle,
  endHandle,
  lengthSeconds,
  showLabel,
  narrow,
  selected,
  dragging,
}: {
  clip: TimelineClip;
  name: string;
  startHandle: string;
  endHandle: string;
  lengthSeconds: number;
  showLabel: boolean;
  /** Too narrow to press its handles: a press anywhere on it moves it. */
  narrow: boolean;
  selected: boolean;
  dragging: boolean;
}) {
  return (
    <div
      className={`timeline-clip tone-${clip.tone}${selected ? ' selected' : ''}${dragging ? ' dragging' : ''}${narrow ? ' narrow' : ''}`}
      style={drawnClipStyle(clip.start, clip.duration, lengthSeconds)}
      role="button"
      tabIndex={-1}
      aria-label={name}
      aria-pressed={selected}
      data-clip={clip.id}
      data-start={clip.start}
      data-duration={clip.duration}
    >
      <span className="timeline-clip-handle start" role="button" aria-label={startHandle} />
      {showLabel && <span className="timeline-clip-label">{clip.label}</span>}
      <span className="timeline-clip-handle end" role="button" aria-label={endHandle} />
    </div>
  );
});

export function LaneSwitch({
  on,
  onToggle,
  label,
  disabled = false,
}: {
  on: boolean;
  onToggle: () => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={`switch${on ? ' on' : ''}`}
      onClick={onToggle}
    >
      {on ? 'Enabled' : 'Disabled'}
    </button>
  );
}

/** The canvas shown without a show: a fixed minute ruler and muted tracks. */
export function EmptyTimelineCanvas() {
  const labels = ['00:00', '00:15', '00:30', '00:45', '01:00'];
  return (
    <div className="timeline-empty-canvas" role="img" aria-label="Empty timeline canvas">
      <div className="timeline-empty-ruler">
        {labels.map((l, i) => (
          <span key={l} style={{ left: `${i * 25}%` }}>
            {l}
          </span>
        ))}
      </div>
      <div className="timeline-empty-track">No show loaded</div>
      <div className="timeline-empty-track muted" />
      <div className="timeline-empty-track muted" />
    </div>
  );
}

/**
 * The motor lane's speed curve. A stroke captures the pointer, draws through
 * every coalesced position, and is committed to the show only when it ends.
 */
export function MotorCurveEditor({
  speeds,
  lengthSeconds,
  onCommit,
}: {
  speeds: unknown;
  lengthSeconds: number;
  onCommit: (samples: number[]) => void;
}) {
  const n = motorSampleCount(lengthSeconds);
  const [samples, setSamples] = useState(() => curveSamples(speeds, n));
  const stroke = useRef<{ pointerId: number; previous: CurvePoint | null; samples: number[] } | null>(null);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!stroke.current) setSamples(curveSamples(speeds, n));
  }, [speeds, n]);

  const drawAt = (x: number, y: number) => {
    const s = stroke.current;
    const el = area.current;
    if (!s || !el) return;
    const r = el.getBoundingClientRect();
    const point = curvePointAt(x, y, { left: r.left, top: r.top, width: r.width, height: r.height }, n);
    if (!point) return;
    s.samples = strokeCurve(s.samples, s.previous, point);
    s.previous = point;
  };

  const end = (e: PointerEvent) => {
    const s = stroke.current;
    if (!s || s.pointerId !== e.pointerId) return;
    stroke.current = null;
    onCommit(s.samples);
  };

  const points = samples.map((v, i) => `${(i / Math.max(n - 1, 1)) * 100},${50 - v / 2}`).join(' ');
  return (
    <div
      ref={area}
      className="motor-curve"
      role="img"
      aria-label="Motor speed curve"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        stroke.current = { pointerId: e.pointerId, previous: null, samples: [...samples] };
        drawAt(e.clientX, e.clientY);
        setSamples(stroke.current.samples);
      }}
      onPointerMove={(e) => {
        const s = stroke.current;
        if (!s || s.pointerId !== e.pointerId) return;
        const coalesced = e.nativeEvent.getCoalescedEvents?.() ?? [];
        const list = coalesced.length > 0 ? coalesced : [e.nativeEvent];
        for (const p of list) drawAt(p.clientX, p.clientY);
        setSamples(s.samples);
      }}
      onPointerUp={end}
      onPointerCancel={end}
    >
      <svg viewBox="0 0 100 100" preserveAspectRatio="none">
        <line x1="0" y1="50" x2="100" y2="50" className="motor-curve-zero" />
        <polyline points={points} className="motor-curve-line" vectorEffect="non-scaling-stroke" />
      </svg>
    </div>
  );
}
