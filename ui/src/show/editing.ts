// The changes a user makes on the timeline, as pure functions over the show
// document. Events of one lane never overlap after an operation: a change that
// would make them is refused (the show comes back as the same object) or
// shortened to fit.

import { isJsonObject } from '../bridge/json';
import {
  asArray,
  hasSequenceId,
  isFiniteNumber,
  mapShows,
  MIN_EVENT_SECONDS,
  normalizeTriggerSound,
  placedSequences,
  recordListEnd,
  round3,
  sortSequences,
  syncShowDuration,
  type ClipSource,
  type DmxChannelKey,
  type DmxChannelMap,
  type DmxFixture,
  type DmxLaneKind,
  type IdSource,
  type LaneTarget,
  type MotorReset,
  type Sequence,
  type Show,
  type ShowResponse,
  type SoundSettings,
} from './model';

const clamp = (x: number, lo: number, hi: number) => Math.min(Math.max(x, lo), hi);

const DMX_LIST: Record<
  DmxLaneKind,
  'redSequences' | 'greenSequences' | 'blueSequences' | 'whiteSequences' | 'strobeSequences'
> = {
  'dmx-red': 'redSequences',
  'dmx-green': 'greenSequences',
  'dmx-blue': 'blueSequences',
  'dmx-white': 'whiteSequences',
  'dmx-strobe': 'strobeSequences',
};

// ---- Lanes of a show ----

/** The event list of a lane, or null when the lane's output or fixture does not exist. */
export function laneSequences(show: Show, target: LaneTarget): Sequence[] | null {
  switch (target.kind) {
    case 'output': {
      const output = asArray(show.outputs).find((o) => isJsonObject(o) && o.outputId === target.outputId);
      return isJsonObject(output) ? (asArray(output.activationSequences) as Sequence[]) : null;
    }
    case 'ambient':
      return asArray(show.sounds?.ambient?.sequences) as Sequence[];
    case 'trigger':
      return asArray(show.sounds?.trigger?.activationSequences) as Sequence[];
    default: {
      const fixture = asArray(show.dmx).find((f) => isJsonObject(f) && f.address === target.address);
      return isJsonObject(fixture) ? (asArray(fixture[DMX_LIST[target.kind]]) as Sequence[]) : null;
    }
  }
}

const missingSound = (): SoundSettings => normalizeTriggerSound(undefined);

function withLaneSequences(show: Show, target: LaneTarget, list: Sequence[]): Show {
  switch (target.kind) {
    case 'output':
      return {
        ...show,
        outputs: show.outputs.map((o) => (o.outputId === target.outputId ? { ...o, activationSequences: list } : o)),
      };
    case 'ambient': {
      const sounds = isJsonObject(show.sounds) ? show.sounds : {};
      return { ...show, sounds: { ...sounds, ambient: { ...(sounds.ambient ?? missingSound()), sequences: list } } };
    }
    case 'trigger': {
      const sounds = isJsonObject(show.sounds) ? show.sounds : {};
      const trigger = { ...(sounds.trigger ?? missingSound()), sequences: list, activationSequences: list };
      return { ...show, sounds: { ...sounds, trigger } };
    }
    default: {
      const key = DMX_LIST[target.kind];
      const dmx = (show.dmx ?? []).map((f) => (f.address === target.address ? { ...f, [key]: list } : f));
      return { ...show, dmx };
    }
  }
}

// ---- Overlap and fit ----

/** Whether another event of the lane overlaps [start, start + duration); touching is no overlap. */
export function overlapsAny(
  lane: readonly Sequence[],
  skipId: string | null,
  start: number,
  duration: number,
): boolean {
  const end = start + duration;
  return placedSequences(lane).some((s) => !hasSequenceId(s, skipId) && start < s.start + s.duration && end > s.start);
}

interface Neighbours {
  previousEnd: number;
  nextStart: number | null;
}

function neighbours(lane: readonly Sequence[], id: string): Neighbours {
  const sorted = sortSequences(placedSequences(lane));
  const i = sorted.findIndex((s) => hasSequenceId(s, id));
  if (i < 0) return { previousEnd: 0, nextStart: null };
  const before = sorted[i - 1];
  const after = sorted[i + 1];
  return { previousEnd: before ? before.start + before.duration : 0, nextStart: after ? after.start : null };
}

export interface FittedTiming {
  start: number;
  duration: number;
  adjusted: boolean;
}

/** A wanted start and duration moved and shortened to lie between the event's neighbours. */
export function fitSequence(lane: readonly Sequence[], id: string, start: number, duration: number): FittedTiming {
  const wantedStart = round3(start);
  const wantedDuration = round3(duration);
  const { previousEnd, nextStart } = neighbours(lane, id);
  const prev = round3(previousEnd);
  let s = Math.max(wantedStart, 0);
  let d = Math.max(wantedDuration, MIN_EVENT_SECONDS);
  if (nextStart !== null) {
    const next = round3(nextStart);
    const latest = Math.max(prev, round3(next - MIN_EVENT_SECONDS));
    s = clamp(s, prev, latest);
    d = Math.min(d, Math.max(round3(next - s), MIN_EVENT_SECONDS));
  } else {
    s = Math.max(s, prev);
  }
  d = Math.max(d, MIN_EVENT_SECONDS);
  return { start: s, duration: d, adjusted: s !== wantedStart || d !== wantedDuration };
}

// ---- Add, remove, retime ----

/** The show with a new event in a lane, kept sorted; unchanged when it overlaps or the lane is missing. */
export function addSequence(show: Show, target: LaneTarget, sequence: Sequence): Show {
  const lane = laneSequences(show, target);
  if (!lane || overlapsAny(lane, sequence.id, sequence.start, sequence.duration)) return show;
  const list = sortSequences([...lane, sequence]);
  recordListEnd(lane, list, null, sequence);
  return syncShowDuration(withLaneSequences(show, target, list));
}

/** The show without the event of a source; unchanged when there is none. */
export function removeSequence(show: Show, source: ClipSource): Show {
  const lane = laneSequences(show, source);
  const removed = lane?.filter((s) => hasSequenceId(s, source.sequenceId)) ?? [];
  if (!lane || removed.length === 0) return show;
  const list = lane.filter((s) => !hasSequenceId(s, source.sequenceId));
  // Every event of that id goes; the end is worked out from the one removed only when it is alone.
  if (removed.length === 1) recordListEnd(lane, list, removed[0] as Sequence, null);
  return syncShowDuration(withLaneSequences(show, source, list));
}

/**
 * The show with an event fitted to a wanted start and duration; unchanged when
 * the fitted event would overlap another one. A strobe event given a speed
 * takes it when above 0 and loses its speed otherwise.
 */
export function retimeSequence(show: Show, source: ClipSource, start: number, duration: number, speed?: number): Show {
  const lane = laneSequences(show, source);
  const event = lane?.find((s) => hasSequenceId(s, source.sequenceId));
  if (!lane || !event) return show;
  const fit = fitSequence(lane, source.sequenceId, start, duration);
  if (overlapsAny(lane, source.sequenceId, fit.start, fit.duration)) return show;
  const next: Sequence = { ...event, start: fit.start, duration: fit.duration };
  if (source.kind === 'dmx-strobe' && speed !== undefined) {
    if (isFiniteNumber(speed) && speed > 0) next.speed = speed;
    else delete next.speed;
  }
  if (
    next.start === event.start &&
    next.duration === event.duration &&
    next.speed === event.speed &&
    'speed' in next === 'speed' in event
  ) {
    return show;
  }
  const list = sortSequences(lane.map((s) => (s === event ? next : s)));
  recordListEnd(lane, list, event, next);
  return syncShowDuration(withLaneSequences(show, source, list));
}

// ---- Drag ----

export type DragMode = 'move' | 'resize-start' | 'resize-end';

export interface DragState {
  pointerId: number;
  clipId: string;
  showId: number;
  mode: DragMode;
  source: ClipSource;
  originClientX: number;
  trackWidth: number;
  timelineDurationSeconds: number;
  initialStart: number;
  initialDuration: number;
}

/** Seconds a pointer has moved since the press; 0 on a track without width. */
export function dragDeltaSeconds(drag: DragState, clientX: number): number {
  return drag.trackWidth === 0 ? 0 : ((clientX - drag.originClientX) * drag.timelineDurationSeconds) / drag.trackWidth;
}

/** The document after one drag step, always computed from the values at the press. */
export function applyDrag(doc: ShowResponse, drag: DragState, deltaSeconds: number): ShowResponse {
  const d = round3(deltaSeconds);
  const { initialStart: s0, initialDuration: d0 } = drag;
  const ceiling = Math.max(2 * drag.timelineDurationSeconds, s0 + d0, 10);
  return mapShows(doc, (show) => {
    if (show.id !== drag.showId) return show;
    const lane = laneSequences(show, drag.source);
    if (!lane) return show;
    const { previousEnd: p, nextStart: n } = neighbours(lane, drag.source.sequenceId);
    let start = s0;
    let duration = d0;
    if (drag.mode === 'move') {
      const last = Math.max(ceiling - d0, 0);
      const upper = n !== null ? Math.max(p, Math.min(last, n - d0)) : Math.max(p, last);
      start = clamp(round3(s0 + d), p, upper);
    } else if (drag.mode === 'resize-start') {
      const end = s0 + d0;
      start = clamp(round3(s0 + d), p, end - MIN_EVENT_SECONDS);
      duration = round3(end - start);
    } else {
      const lowest = s0 + MIN_EVENT_SECONDS;
      const end = clamp(round3(s0 + d0 + d), lowest, Math.max(n ?? ceiling, lowest));
      duration = round3(end - s0);
    }
    return retimeSequence(show, drag.source, start, duration);
  });
}

// ---- Clear triggers ----

/** A deep copy with every output, ambient and trigger-audio event removed; DMX and motor stay. */
export function clearTriggers(doc: ShowResponse): ShowResponse {
  const copy = JSON.parse(JSON.stringify(doc)) as ShowResponse;
  for (const show of asArray(copy.shows)) {
    if (!isJsonObject(show)) continue;
    for (const output of asArray(show.outputs)) if (isJsonObject(output)) output.activationSequences = [];
    const sounds = isJsonObject(show.sounds) ? show.sounds : null;
    if (isJsonObject(sounds?.ambient)) sounds.ambient.sequences = [];
    if (isJsonObject(sounds?.trigger)) {
      sounds.trigger.sequences = [];
      sounds.trigger.activationSequences = [];
    }
  }
  return copy;
}

// ---- Sounds ----

/** The show with keys merged into one of its sounds; unchanged when each key already has its value. */
export function mergeSound(show: Show, which: 'ambient' | 'trigger', changes: Partial<SoundSettings>): Show {
  const sounds = isJsonObject(show.sounds) ? show.sounds : {};
  const current = isJsonObject(sounds[which]) ? (sounds[which] as SoundSettings) : undefined;
  const entries = Object.entries(changes);
  if (current && entries.every(([k, v]) => current[k] === v)) return show;
  return { ...show, sounds: { ...sounds, [which]: { ...(current ?? missingSound()), ...changes } } };
}

// ---- Zoom ----

export const ZOOM_LEVELS: readonly number[] = [0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
export const INITIAL_ZOOM_INDEX = 2;

export const zoomIn = (index: number) => Math.min(index + 1, ZOOM_LEVELS.length - 1);
export const zoomOut = (index: number) => Math.max(index - 1, 0);
/** The level at an index; 1 (100 %) out of range. */
export const zoomLevel = (index: number) => ZOOM_LEVELS[index] ?? 1;
export const zoomPercent = (level: number) => Math.round(level * 100);

// ---- DMX fixtures ----

export const DMX_MIN_ADDRESS = 1;
export const DMX_MAX_ADDRESS = 512;

/** The address typed in the field, when it is a whole number 1..512. */
export function parseDmxAddress(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= DMX_MIN_ADDRESS && n <= DMX_MAX_ADDRESS ? n : null;
}

function fixtures(show: Show): DmxFixture[] {
  return asArray(show.dmx).filter(isJsonObject) as DmxFixture[];
}

/**
 * Adding a fixture from the address field: an invalid address changes nothing
 * and keeps the field's text; a valid one empties the field, and adds a
 * fixture unless the address is in use.
 */
export function addDmxFixture(show: Show, addressText: string): { show: Show; fieldText: string } {
  const address = parseDmxAddress(addressText);
  if (address === null) return { show, fieldText: addressText };
  const list = fixtures(show);
  if (list.some((f) => f.address === address)) return { show, fieldText: '' };
  const fixture: DmxFixture = {
    address,
    name: `Fixture ${address}`,
    redSequences: [],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: [],
    strobeSequences: [],
  };
  return { show: { ...show, dmx: [...list, fixture].sort((a, b) => a.address - b.address) }, fieldText: '' };
}

/** The show without every fixture at an address. */
export function removeDmxFixture(show: Show, address: number): Show {
  const list = fixtures(show);
  const kept = list.filter((f) => f.address !== address);
  return kept.length === list.length ? show : { ...show, dmx: kept };
}

function updateFixture(show: Show, address: number, change: (f: DmxFixture) => DmxFixture): Show {
  let changed = false;
  const dmx = fixtures(show).map((f) => {
    if (f.address !== address) return f;
    const next = change(f);
    if (next !== f) changed = true;
    return next;
  });
  return changed ? { ...show, dmx } : show;
}

const CHANNEL_KEYS: readonly DmxChannelKey[] = ['red', 'green', 'blue', 'white', 'dimmer', 'strobe', 'speed'];

/** The fixture's channel map replaced by an edited one, channels not above 0 dropped. */
export function updateDmxChannelMap(show: Show, address: number, map: Partial<Record<DmxChannelKey, unknown>>): Show {
  const cleaned: DmxChannelMap = {};
  for (const key of CHANNEL_KEYS) {
    const v = map[key];
    if (isFiniteNumber(v) && v > 0) cleaned[key] = v;
  }
  return updateFixture(show, address, (f) =>
    JSON.stringify(f.channelMap) === JSON.stringify(cleaned) ? f : { ...f, channelMap: cleaned },
  );
}

export function setDmxHasWhite(show: Show, address: number, hasWhite: boolean): Show {
  return updateFixture(show, address, (f) => (f.hasWhite === hasWhite ? f : { ...f, hasWhite }));
}

// ---- Lightning ----

export interface LightningLists {
  redSequences: Sequence[];
  greenSequences: Sequence[];
  blueSequences: Sequence[];
  strobeSequences: Sequence[];
}

export const LIGHTNING_DEFAULT_INTENSITY = 5;

/**
 * A random lightning pattern: single flashes, sheet flashes and multi-strike
 * flashes with flickers, the gaps shrinking with the intensity. The same
 * flashes go to red, green and blue under their own ids; strobe empties.
 */
export function generateLightning(
  length: number,
  intensity: number,
  random: () => number,
  newId: IdSource,
): LightningLists {
  const d = clamp(intensity / 10, 0.1, 1);
  const minGap = 0.4 + (1 - d) * 4;
  const maxGap = 4 + (1 - d) * 20;
  const multiThreshold = 0.15 + d * 0.65;
  const flickerBound = Math.round(1 + d * 4);
  const flashes: Array<{ start: number; duration: number }> = [];
  // Checked on the rounded times, so that no flash ends past the length.
  const add = (start: number, duration: number) => {
    const s = round3(start);
    const d = round3(duration);
    if (round3(s + d) <= length) flashes.push({ start: s, duration: d });
  };
  let t = 0.5 + random() * maxGap * 0.4;
  while (t < length - 0.05) {
    const kind = random();
    if (kind < 0.12) {
      const len = 0.15 + random() * 0.35;
      add(t, len);
      t += len;
    } else if (kind < multiThreshold) {
      const len = 0.08 + random() * 0.12;
      add(t, len);
      t += len;
      const flickers = 1 + Math.floor(random() * flickerBound);
      for (let i = 0; i < flickers; i++) {
        t += 0.04 + random() * 0.04;
        if (t >= length - 0.03) break;
        const f = 0.02 + random() * 0.04;
        add(t, f);
        t += f;
      }
    } else {
      const len = 0.04 + random() * 0.11;
      add(t, len);
      t += len;
    }
    t += minGap + random() ** 1.5 * (maxGap - minGap);
  }
  const sorted = [...flashes].sort((a, b) => a.start - b.start || a.duration - b.duration);
  const copy = () => sorted.map((f) => ({ id: newId(), start: f.start, duration: f.duration }));
  return { redSequences: copy(), greenSequences: copy(), blueSequences: copy(), strobeSequences: [] };
}

/** The fixture's red, green, blue and strobe lists replaced by generated ones; white stays. */
export function applyLightning(show: Show, address: number, lists: LightningLists): Show {
  return updateFixture(show, address, (f) => ({ ...f, ...lists }));
}

// ---- Motor curve ----

export const MOTOR_INTERVAL_MS = 100;

/** The number of 100 ms samples of a curve over a timeline length. */
export function motorSampleCount(lengthSeconds: number): number {
  return Math.max(2, Math.round((lengthSeconds * 1000) / MOTOR_INTERVAL_MS));
}

const speedOf = (v: unknown) => (isFiniteNumber(v) ? clamp(Math.round(v), -100, 100) : 0);

/** The curve shown for stored speeds: the first n, rounded and clamped, padded with 0. */
export function curveSamples(speeds: unknown, n: number): number[] {
  const stored = asArray(speeds);
  return Array.from({ length: n }, (_, i) => speedOf(stored[i]));
}

export interface CurvePoint {
  index: number;
  speed: number;
}

export interface CurveArea {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The sample a pointer position sets (top +100, middle 0, bottom −100); null on an area without width. */
export function curvePointAt(x: number, y: number, area: CurveArea, n: number): CurvePoint | null {
  if (area.width === 0) return null;
  const fx = clamp((x - area.left) / area.width, 0, 1);
  const fy = area.height === 0 ? 0.5 : clamp((y - area.top) / area.height, 0, 1);
  return { index: Math.round(fx * (n - 1)), speed: clamp(Math.round((0.5 - fy) * 200), -100, 100) };
}

/** The samples after one stroke position: set alone, or joined to the previous position by a straight line. */
export function strokeCurve(samples: readonly number[], previous: CurvePoint | null, point: CurvePoint): number[] {
  const next = [...samples];
  if (!previous || previous.index === point.index) {
    next[point.index] = point.speed;
    return next;
  }
  const step = previous.index < point.index ? 1 : -1;
  for (let i = previous.index; i !== point.index + step; i += step) {
    const f = (i - previous.index) / (point.index - previous.index);
    next[i] = Math.round(previous.speed + (point.speed - previous.speed) * f);
  }
  return next;
}

/** The show with a drawn curve: one program when any sample moves the motor, else no curve. */
export function commitMotorCurve(show: Show, samples: readonly number[]): Show {
  const motor = samples.some((s) => s !== 0)
    ? [{ start: 0, interval_ms: MOTOR_INTERVAL_MS, speeds: [...samples] }]
    : [];
  return JSON.stringify(show.motor ?? null) === JSON.stringify(motor) ? show : { ...show, motor };
}

/** The motor reset options with a change merged in; each missing value from the current options. */
export function mergeMotorReset(show: Show, change: Partial<MotorReset>): Show {
  const cur = isJsonObject(show.motorReset) ? show.motorReset : undefined;
  const next: MotorReset = {
    enabled: change.enabled ?? cur?.enabled ?? false,
    direction: change.direction ?? cur?.direction ?? 'A',
    park: change.park ?? cur?.park ?? false,
  };
  if (cur && cur.enabled === next.enabled && cur.direction === next.direction && cur.park === next.park) return show;
  return { ...show, motorReset: next };
}

// ---- Recording ----

export const SHORTEST_RECORDED_SECONDS = 0.05;
export const RECORDING_OVERRUN_MS = 250;

/** The output number a key records: "1".."9" their number, "0" output 10. */
export function recordKeyNumber(key: string): number | null {
  if (!/^[0-9]$/.test(key)) return null;
  return key === '0' ? 10 : Number(key);
}

/** The enabled output a key records on (output<k>, else output-<k>), or null. */
export function recordKeyOutput(show: Show, key: string): string | null {
  const k = recordKeyNumber(key);
  if (k === null) return null;
  const outputs = asArray(show.outputs).filter(isJsonObject);
  const output = outputs.find((o) => o.outputId === `output${k}`) ?? outputs.find((o) => o.outputId === `output-${k}`);
  return output && output.enabled === true ? (output.outputId as string) : null;
}

/** Seconds since the recording started. */
export function recordingSeconds(nowMs: number, t0Ms: number): number {
  return round3((nowMs - t0Ms) / 1000);
}

/** The length of an event recorded from a press at `start` to a release now; never below 0.05 s. */
export function releasedEventSeconds(nowMs: number, t0Ms: number, start: number): number {
  return round3(Math.max(SHORTEST_RECORDED_SECONDS, (nowMs - t0Ms) / 1000 - start));
}

/** When a recording stops by itself: the timeline length plus the overrun. */
export function recordingAutoStopMs(lengthSeconds: number): number {
  return Math.round(lengthSeconds * 1000) + RECORDING_OVERRUN_MS;
}

export interface MotorSample {
  /** Seconds since the recording started. */
  t: number;
  speed: number;
}

/** The curve from recorded samples: each 100 ms slot takes the latest sample at or before it, else 0. */
export function motorSlots(samples: readonly MotorSample[], lengthSeconds: number): number[] {
  const n = motorSampleCount(lengthSeconds);
  return Array.from({ length: n }, (_, i) => {
    const at = round3(i * (MOTOR_INTERVAL_MS / 1000));
    let best: MotorSample | null = null;
    for (const s of samples) if (round3(s.t) <= at && (!best || s.t >= best.t)) best = s;
    return best ? best.speed : 0;
  });
}
