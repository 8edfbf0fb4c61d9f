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
  type CSSProperties,
  type PointerEvent,
  type ReactNode,
} from 'react';

import { useLaneDrag, useLaneSelection } from '../../hooks/useShowEditor';
import {
  curvePointAt,
  curveSamples,
  motorSampleCount,
  strokeCurve,
  type CurvePoint,
  type DragMode,
} from '../../show/editing';
import type { TimelineClip, TimelineLane } from '../../show/lanes';
import type { EditorActions } from './actions';
import {
  clipGeometry,
  clipsInWindow,
  drawnClipWidth,
  rulerLabel,
  timeWindowFor,
  tooNarrowForHandles,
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

/** What the timeline around a track measured: its drawn window and the track's width in pixels. */
interface DrawnSpan {
  window: TimeWindow | null;
  trackPx: number;
}

/** The timeline's drawn span; undefined before it is first measured. */
const DrawnSpanContext = createContext<DrawnSpan | undefined>({ window: null, trackPx: 0 });

const sameSpan = (a: DrawnSpan | undefined, b: DrawnSpan) =>
  !!a &&
  a.trackPx === b.trackPx &&
  (a.window === b.window ||
    (!!a.window && !!b.window && a.window.start === b.window.start && a.window.end === b.window.end));

/**
 * The horizontally scrolling timeline. It measures which seconds are in view
 * whenever it scrolls or its content changes size (a zoom step, a longer
 * show, a resized window) and draws only the clips near them.
 */
export function TimelineGrid({ frame, label, children }: { frame: TimelineFrame; label: string; children: ReactNode }) {
  const style: CSSProperties = { minWidth: frame.minWidth, ['--tl-columns' as string]: frame.gridTemplateColumns };
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [span, setSpan] = useState<DrawnSpan | undefined>(undefined);
  const length = frame.lengthSeconds;

  useLayoutEffect(() => {
    const area = scroller.current;
    const inner = content.current;
    if (!area || !inner) return;
    const measure = () => {
      const track = inner.querySelector<HTMLElement>('.timeline-track, .timeline-ruler-track');
      const trackPx = track ? track.getBoundingClientRect().width : 0;
      const window = track
        ? timeWindowFor({
            scrollLeft: area.scrollLeft,
            clientWidth: area.clientWidth,
            trackLeft: track.getBoundingClientRect().left - inner.getBoundingClientRect().left,
            trackWidth: trackPx,
            lengthSeconds: length,
          })
        : null;
      const next = { window, trackPx };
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
    <div ref={scroller} className="timeline-scroll" role="region" aria-label={label}>
      <div ref={content} className="timeline-content" style={style}>
        <DrawnSpanContext.Provider value={span}>{children}</DrawnSpanContext.Provider>
      </div>
    </div>
  );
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
 * A lane's track with the clips drawn in the timeline's window. It re-renders
 * only when its lane, the timeline's length or marks, the window, or the
 * selection or drag of one of its clips change. The track takes the presses,
 * double-clicks and right-clicks of its clips, so that a clip holds no
 * handlers and no store reads of its own.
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
  const byId = useMemo(() => new Map(lane.clips.map((c) => [c.id, c])), [lane.clips]);
  const ids = useMemo(() => new Set(byId.keys()), [byId]);
  const selectedId = useLaneSelection(ids);
  const drag = useLaneDrag(ids);
  // Before the first measure nothing is drawn: the measure comes before the first paint.
  const drawn = span === undefined ? [] : clipsInWindow(lane.clips, span.window);
  const trackPx = span?.trackPx ?? 0;
  const clipAt = (e: { target: EventTarget | null }) => {
    const part = clipPartAt(e.target);
    const clip = part ? byId.get(part.clipId) : undefined;
    return part && clip ? { clip, mode: part.mode } : null;
  };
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
      {gridLines &&
        markers.map((m, i) => (
          <span key={i} className="timeline-grid-line" style={{ left: markLeft(m, lengthSeconds) }} />
        ))}
      <span className="timeline-playhead" style={{ left: '0%' }} />
      {lane.clips.length === 0 && <span className="timeline-empty-lane">No events</span>}
      {drawn.map((clip) => (
        <Clip
          key={clip.id}
          clip={clip}
          name={`${lane.label} event ${clip.label} at ${clip.start}s`}
          startHandle={handleName('start')}
          endHandle={handleName('end')}
          lengthSeconds={lengthSeconds}
          showLabel={clipLabels}
          narrow={tooNarrowForHandles(clip.duration, lengthSeconds, trackPx)}
          selected={clip.id === selectedId}
          dragging={drag !== null && drag.clipId === clip.id}
        />
      ))}
    </div>
  );
});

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
  const g = clipGeometry(clip.start, clip.duration, lengthSeconds);
  return (
    <div
      className={`timeline-clip tone-${clip.tone}${selected ? ' selected' : ''}${dragging ? ' dragging' : ''}${narrow ? ' narrow' : ''}`}
      style={{ left: g.left, width: drawnClipWidth(g.widthPercent) }}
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
