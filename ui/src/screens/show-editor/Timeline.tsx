// The timeline's pieces: the ruler, a lane's track with its clips and
// handles, the label column of the main lanes, the motor row's curve editor
// and the empty canvas shown without a show.

import { useEffect, useRef, useState, type CSSProperties, type PointerEvent, type ReactNode } from 'react';

import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import { curvePointAt, curveSamples, motorSampleCount, strokeCurve, type CurvePoint } from '../../show/editing';
import type { TimelineClip, TimelineLane } from '../../show/lanes';
import { clipGeometry, rulerLabel } from './rules';

export interface TimelineFrame {
  markers: number[];
  lengthSeconds: number;
  gridTemplateColumns: string;
  minWidth: string;
}

export function TimelineGrid({ frame, label, children }: { frame: TimelineFrame; label: string; children: ReactNode }) {
  const style: CSSProperties = { minWidth: frame.minWidth, ['--tl-columns' as string]: frame.gridTemplateColumns };
  return (
    <div className="timeline-scroll" role="region" aria-label={label}>
      <div className="timeline-content" style={style}>
        {children}
      </div>
    </div>
  );
}

const markLeft = (mark: number, length: number) => `${(mark / (length > 0 ? length : 1)) * 100}%`;

export function TimelineRuler({ frame, heading }: { frame: TimelineFrame; heading: string }) {
  return (
    <div className="timeline-row timeline-ruler" style={{ gridTemplateColumns: frame.gridTemplateColumns }}>
      <div className="timeline-label-cell timeline-ruler-heading">{heading}</div>
      <div className="timeline-ruler-track" aria-label="Timeline ruler">
        {frame.markers.map((m, i) => (
          <span key={i} className="timeline-ruler-mark" style={{ left: markLeft(m, frame.lengthSeconds) }}>
            {rulerLabel(m)}
          </span>
        ))}
      </div>
    </div>
  );
}

export function LaneTrack({
  lane,
  frame,
  interaction,
  selectedClipId,
  gridLines,
  clipLabels,
  children,
}: {
  lane: TimelineLane;
  frame: TimelineFrame;
  interaction: TimelineInteraction;
  selectedClipId: string | null;
  gridLines: boolean;
  clipLabels: boolean;
  children?: ReactNode;
}) {
  const dragging = interaction.timelineInteraction;
  return (
    <div
      className={`timeline-track tone-${lane.tone}`}
      data-lane={lane.id}
      aria-label={`${lane.label} track`}
      onDoubleClick={(e) => interaction.handleTimelineTrackDoubleClick(e, lane)}
    >
      {gridLines &&
        frame.markers.map((m, i) => (
          <span key={i} className="timeline-grid-line" style={{ left: markLeft(m, frame.lengthSeconds) }} />
        ))}
      <span className="timeline-playhead" style={{ left: '0%' }} />
      {lane.clips.length === 0 && <span className="timeline-empty-lane">No events</span>}
      {lane.clips.map((clip) => (
        <Clip
          key={clip.id}
          clip={clip}
          lane={lane}
          frame={frame}
          interaction={interaction}
          selected={clip.id === selectedClipId}
          dragging={dragging?.clipId === clip.id ? dragging.mode : null}
          showLabel={clipLabels}
        />
      ))}
      {children}
    </div>
  );
}

function Clip({
  clip,
  lane,
  frame,
  interaction,
  selected,
  dragging,
  showLabel,
}: {
  clip: TimelineClip;
  lane: TimelineLane;
  frame: TimelineFrame;
  interaction: TimelineInteraction;
  selected: boolean;
  dragging: string | null;
  showLabel: boolean;
}) {
  const g = clipGeometry(clip.start, clip.duration, frame.lengthSeconds);
  const handleName = (end: 'start' | 'end') => (showLabel ? `Resize ${end} for ${lane.label}` : `Resize ${end}`);
  return (
    <div
      className={`timeline-clip tone-${clip.tone}${selected ? ' selected' : ''}${dragging ? ' dragging' : ''}`}
      style={{ left: g.left, width: g.width }}
      role="button"
      tabIndex={-1}
      aria-label={`${lane.label} event ${clip.label} at ${clip.start}s`}
      aria-pressed={selected}
      data-start={clip.start}
      data-duration={clip.duration}
      onPointerDown={(e) => interaction.handleTimelinePointerDown(e, clip, 'move')}
      onDoubleClick={(e) => interaction.handleTimelineClipDoubleClick(e, clip, lane)}
      onContextMenu={(e) => interaction.handleTimelineClipContextMenu(e, clip)}
    >
      <span
        className="timeline-clip-handle start"
        role="button"
        aria-label={handleName('start')}
        onPointerDown={(e) => interaction.handleTimelinePointerDown(e, clip, 'resize-start')}
      />
      {showLabel && <span className="timeline-clip-label">{clip.label}</span>}
      <span
        className="timeline-clip-handle end"
        role="button"
        aria-label={handleName('end')}
        onPointerDown={(e) => interaction.handleTimelinePointerDown(e, clip, 'resize-end')}
      />
    </div>
  );
}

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

  const points = samples
    .map((v, i) => `${(i / Math.max(n - 1, 1)) * 100},${50 - v / 2}`)
    .join(' ');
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
