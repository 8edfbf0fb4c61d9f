// The Show Editor's rules that need no component: when the transport is
// blocked and why, what Play sends and how long it lights, the show fields'
// drafts and commits, the record button, the clip geometry and the workspace's
// loading texts.

import { isJsonObject } from '../../bridge/json';
import type { TriggerTab } from '../../show/lanes';
import { isFiniteNumber, type Show } from '../../show/model';

// ---- Transport ----

export interface TransportGate {
  deviceId: string | null;
  sendingCommandDeviceId: string | null;
  savingShowDeviceId: string | null;
  canControl: boolean;
  hasShow: boolean;
  route: string;
}

/** Why Play, Stop and Record are disabled, the first reason that applies; null when they are not. */
export function transportBlockedReason(g: TransportGate): string | null {
  if (!g.deviceId) return 'No device is open.';
  if (g.sendingCommandDeviceId === g.deviceId) return 'A device command is already in flight.';
  if (g.savingShowDeviceId === g.deviceId) return 'Saving to the device.';
  if (g.canControl) return g.hasShow ? null : 'No show is loaded — press Refresh to read it from the device.';
  if (g.route === 'ble') return 'Not connected over Bluetooth.';
  return `The ${g.route} route has not validated — check the connection chip in Device Manager.`;
}

export function transportLabel(route: string): string {
  if (route === 'ble') return 'Bluetooth';
  if (route === 'cloud') return 'Cloud';
  return 'WiFi';
}

/** The trigger a tab runs: its number minus 1; null without a tab or for a number that is not a whole 1 or more. */
export function triggerIndexOf(tab: TriggerTab | null): number | null {
  if (!tab || !Number.isInteger(tab.id) || tab.id < 1) return null;
  return tab.id - 1;
}

export const SHORTEST_PLAY_HIGHLIGHT_MS = 500;

/** How long Play stays lit: the show's length and its post-delay, never under half a second. */
export function playHighlightMs(show: Show | null, lengthSeconds: number): number {
  if (!show) return SHORTEST_PLAY_HIGHLIGHT_MS;
  const postDelay = isFiniteNumber(show.postDelay) && show.postDelay > 0 ? show.postDelay : 0;
  return Math.max(SHORTEST_PLAY_HIGHLIGHT_MS, Math.round(lengthSeconds * 1000) + postDelay);
}

export const PLAYING_TOOLTIP =
  "Playing — the highlight follows the show's own length, not the device. Press Stop to end it.";

export function playTooltip(
  blocked: string | null,
  playing: boolean,
  tab: TriggerTab | null,
  activeInputTab: number,
  route: string,
): string {
  if (blocked) return blocked;
  if (playing) return PLAYING_TOOLTIP;
  return `Play ${tab ? tab.filename : `Trigger ${activeInputTab + 1}`} over ${transportLabel(route)}`;
}

export function stopTooltip(blocked: string | null, route: string): string {
  return blocked ?? `Stop playback and all outputs over ${transportLabel(route)}`;
}

/** The message of a failure, as the transport shows it. */
export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isJsonObject(error) && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---- Record button ----

export type RecordPhase = 'idle' | 'armed' | 'recording';

export interface RecordButton {
  symbol: string;
  label: string;
  marked: boolean;
  tooltip: string;
}

export const RECORD_IDLE_TOOLTIP =
  'Record output presses. Recording starts on your first keypress. Keys 1-9 = outputs 1-9, 0 = output 10. Only enabled outputs are recorded.';
export const RECORD_ARMED_TOOLTIP = 'Armed — press any key to start recording, or Esc to cancel.';

export function recordButton(phase: RecordPhase, blocked: string | null): RecordButton {
  const tooltip = blocked ?? (phase === 'armed' ? RECORD_ARMED_TOOLTIP : RECORD_IDLE_TOOLTIP);
  if (phase === 'armed') return { symbol: '⏺', label: 'Waiting for key…', marked: true, tooltip };
  if (phase === 'recording') return { symbol: '⏺', label: 'Stop Recording', marked: true, tooltip };
  return { symbol: '●', label: 'Record', marked: false, tooltip };
}

// ---- Show fields ----

/** The Duration field when not being edited: seconds with one decimal, or empty without a set length. */
export function durationFieldText(duration: string | null | undefined): string {
  const ms = Number(duration);
  return duration != null && duration !== '' && Number.isFinite(ms) && ms > 0 ? (ms / 1000).toFixed(1) : '';
}

/** The `duration` a typed Duration sets: whole milliseconds as text for at least 0.1 s, else none. */
export function commitDuration(text: string): string | null {
  const v = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(v) && v >= 0.1 ? String(Math.round(v * 1000)) : null;
}

/** The Post-delay field when not being edited, in seconds. */
export function postDelayFieldText(postDelay: unknown): string {
  return isFiniteNumber(postDelay) ? String(postDelay / 1000) : '';
}

/** The `postDelay` a typed Post-delay sets: whole milliseconds, never negative; 0 for what is not a number. */
export function commitPostDelay(text: string): number {
  const v = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(v) ? Math.max(0, Math.round(v * 1000)) : 0;
}

export const MAX_INTERRUPT_CHIPS = 8;

/** How many "Input <k>" chips the Interrupt inputs row shows. */
export function interruptChipCount(tabCount: number): number {
  return Math.min(Math.max(tabCount, 1), MAX_INTERRUPT_CHIPS);
}

/** The interrupt inputs with one index ticked or unticked, kept ascending and without repeats. */
export function toggleInterruptInput(list: readonly number[] | undefined, index: number, on: boolean): number[] {
  const set = new Set((list ?? []).filter((i) => i !== index));
  if (on) set.add(index);
  return [...set].sort((a, b) => a - b);
}

// ---- Device features ----

/** The device has a motor when its build information or its controller record says so. */
export function deviceHasMotor(buildInfo: unknown, controller: unknown): boolean {
  const caps = isJsonObject(buildInfo) && isJsonObject(buildInfo.caps) ? buildInfo.caps : null;
  const modules = isJsonObject(controller) && isJsonObject(controller.modules) ? controller.modules : null;
  return !!caps?.motor || modules?.motor === true;
}

/** Whether a controller record is known and declares a real-time clock. */
export function controllerHasRtc(controller: unknown): boolean {
  const modules = isJsonObject(controller) && isJsonObject(controller.modules) ? controller.modules : null;
  return modules?.rtc === true || modules?.rtc === 'true';
}

// ---- Clip geometry ----

// One rule places every clip on its track, whether it is drawn as its own
// element, as part of a merged run, or found under the pointer: a press on a
// merged run lands on the right clip only while all three draw the same span.

/** How far in from each end of its seconds a clip is drawn, so that clips touching in time stay apart. */
export const CLIP_INSET_PX = 1;

/** The narrowest a clip is drawn, so that a short event stays visible and can be pressed. */
export const MIN_DRAWN_CLIP_PX = 2;

/** A span drawn on a track, in pixels from the track's left edge: from `left` to `right`. */
export interface DrawnRun {
  left: number;
  right: number;
}

/** How wide a clip whose seconds span `secondsPx` pixels is drawn: an inset shorter at each end, never under the minimum. */
export function drawnClipWidthPx(secondsPx: number): number {
  return Math.max(secondsPx - 2 * CLIP_INSET_PX, MIN_DRAWN_CLIP_PX);
}

/** Where a clip is drawn in pixels at `pxPerSecond`: an inset in from its start, as wide as `drawnClipWidthPx`. */
export function drawnSpanPx(start: number, duration: number, pxPerSecond: number): DrawnRun {
  const left = start * pxPerSecond + CLIP_INSET_PX;
  return { left, right: left + drawnClipWidthPx(duration * pxPerSecond) };
}

/**
 * The same span as a clip element's `left` and `width`: in percent of the
 * track with the inset and the minimum in pixels, so that the clip stays in
 * place while a zoom step's new track width is being measured.
 */
export function drawnClipStyle(
  start: number,
  duration: number,
  lengthSeconds: number,
): { left: string; width: string } {
  const length = lengthSeconds > 0 ? lengthSeconds : 1;
  const leftPercent = (start / length) * 100;
  const widthPercent = (duration / length) * 100;
  return {
    left: `calc(${leftPercent}% + ${CLIP_INSET_PX}px)`,
    width: `max(calc(${widthPercent}% - ${2 * CLIP_INSET_PX}px), ${MIN_DRAWN_CLIP_PX}px)`,
  };
}

/** Below this drawn width a clip's handles leave the whole clip to the move. */
export const HANDLES_MIN_CLIP_PX = 16;

/** Whether a clip drawn on a track `trackPx` wide is too narrow for its handles (never before the track is measured). */
export function tooNarrowForHandles(duration: number, lengthSeconds: number, trackPx: number): boolean {
  if (!(trackPx > 0)) return false;
  return drawnClipWidthPx(duration * pixelsPerSecond(trackPx, lengthSeconds)) < HANDLES_MIN_CLIP_PX;
}

/** The room a clip's label keeps at each end, so that it sits clear of the clip's resize handles. */
export const CLIP_LABEL_PADDING_PX = 6;

/**
 * Whether a clip's label, `textPx` wide in the clips' font, fits whole in
 * the clip as drawn at `pxPerSecond` with its padding at each end; a label
 * that does not is left out rather than cut at the clip's edges. Never
 * before the track is measured.
 */
export function clipLabelFits(textPx: number, duration: number, pxPerSecond: number): boolean {
  if (!(pxPerSecond > 0)) return false;
  return textPx + 2 * CLIP_LABEL_PADDING_PX <= drawnClipWidthPx(duration * pxPerSecond);
}

/**
 * A label's width estimated from its font size where it cannot be measured:
 * every character as wide as a digit of a wide sans-serif face, so that the
 * estimate errs towards leaving a label out.
 */
export function estimatedLabelWidthPx(text: string, fontPx: number): number {
  return text.length * fontPx * 0.65;
}

// ---- The drawn part of the timeline ----

/** The seconds of the timeline whose clips are drawn. */
export interface TimeWindow {
  start: number;
  end: number;
}

export interface TimelineScroll {
  /** The scrolled area's scroll position and visible width, in pixels. */
  scrollLeft: number;
  clientWidth: number;
  /** Where the track column starts inside the scrolled content, and its width. */
  trackLeft: number;
  trackWidth: number;
  lengthSeconds: number;
}

/**
 * The drawn window for a scroll position: the seconds in view widened by one
 * view on either side, its bounds rounded out to half a view so that small
 * scrolls keep the same window. Null when the track has no width to measure
 * (every clip is drawn then).
 */
export function timeWindowFor(scroll: TimelineScroll): TimeWindow | null {
  const { scrollLeft, clientWidth, trackLeft, trackWidth, lengthSeconds } = scroll;
  if (!(trackWidth > 0) || !(clientWidth > 0) || !(lengthSeconds > 0)) return null;
  const perPx = lengthSeconds / trackWidth;
  const from = (scrollLeft - trackLeft) * perPx;
  const to = (scrollLeft + clientWidth - trackLeft) * perPx;
  const span = Math.max(to - from, perPx);
  const step = span / 2;
  return { start: Math.floor((from - span) / step) * step, end: Math.ceil((to + span) / step) * step };
}

/** Whether an event from `start` lasting `duration` is drawn in `window` (its ends touching count). */
export function inTimeWindow(start: number, duration: number, window: TimeWindow | null): boolean {
  if (!window) return true;
  return start <= window.end && start + Math.max(duration, 0) >= window.start;
}

// ---- Level of detail ----

/**
 * A clip spanning at least this many pixels at the current zoom is drawn as
 * its own element; narrower ones are drawn merged into runs.
 */
export const DETAIL_MIN_CLIP_PX = 6;

/** Drawn spans closer than this many pixels are drawn as one run. */
export const MERGE_GAP_PX = 1;

/** How many pixels of track a second takes; 0 while the track is not measured. */
export function pixelsPerSecond(trackPx: number, lengthSeconds: number): number {
  if (!(trackPx > 0)) return 0;
  return trackPx / (lengthSeconds > 0 ? lengthSeconds : 1);
}

/** Whether a clip is wide enough at `pxPerSecond` to be told apart as its own element (always before a measure). */
export function wideEnoughForElement(duration: number, pxPerSecond: number): boolean {
  return !(pxPerSecond > 0) || duration * pxPerSecond >= DETAIL_MIN_CLIP_PX;
}

export interface LaneDetail<C> {
  /** The clips drawn as their own elements, in their order. */
  elements: C[];
  /** The clips in the window drawn merged, in their order. */
  merged: C[];
}

/**
 * How a lane's clips are drawn at a zoom: those in `window` wide enough to
 * be told apart as elements, the other ones in the window merged.
 */
export function laneDetail<C extends { start: number; duration: number }>(
  clips: readonly C[],
  window: TimeWindow | null,
  pxPerSecond: number,
): LaneDetail<C> {
  const elements: C[] = [];
  const merged: C[] = [];
  for (const clip of clips) {
    if (!inTimeWindow(clip.start, clip.duration, window)) continue;
    if (wideEnoughForElement(clip.duration, pxPerSecond)) elements.push(clip);
    else merged.push(clip);
  }
  return { elements, merged };
}

/**
 * The clips drawn as elements together with the kept ones (the selected,
 * dragged and edited clip), which are elements wherever they lie and however
 * narrow, in the lane's order. A kept clip stays in its merged run as well,
 * so that a selection leaves the run as it was drawn.
 */
export function withKeptClips<C extends { start: number; duration: number }>(
  elements: C[],
  byId: { get(id: string): C | undefined },
  kept: readonly (string | null)[],
): C[] {
  let extra: C[] | null = null;
  for (const id of kept) {
    const clip = id === null ? undefined : byId.get(id);
    if (!clip || elements.includes(clip) || extra?.includes(clip)) continue;
    (extra ??= []).push(clip);
  }
  if (!extra) return elements;
  return [...elements, ...extra].sort((a, b) => a.start - b.start || a.duration - b.duration);
}

/**
 * The runs a lane's merged clips are drawn as: the drawn spans of clips
 * (sorted by start) joined wherever the next one starts within `MERGE_GAP_PX`
 * of the run's end, so the runs follow the track's pixels, not the events.
 */
export function mergedRuns(clips: readonly { start: number; duration: number }[], pxPerSecond: number): DrawnRun[] {
  const runs: DrawnRun[] = [];
  let run: DrawnRun | null = null;
  for (const clip of clips) {
    const span = drawnSpanPx(clip.start, clip.duration, pxPerSecond);
    if (run && span.left - run.right < MERGE_GAP_PX) run.right = Math.max(run.right, span.right);
    else {
      run = span;
      runs.push(run);
    }
  }
  return runs;
}

/**
 * The clip a pointer at `seconds` lands on among clips sorted by start, as
 * they are drawn at `pxPerSecond`: the one whose seconds hold the pointer,
 * else the one whose drawn span does, else the nearest within the merge gap
 * (so every point of a merged run finds a clip); null off every clip. Only
 * clips whose seconds span at most `longestPx` pixels are looked for behind
 * the pointer (the merged clips are all narrower than an element), so a press
 * costs a search, not a walk.
 */
export function clipAtTime<C extends { start: number; duration: number }>(
  clips: readonly C[],
  seconds: number,
  pxPerSecond: number,
  longestPx = Infinity,
): C | null {
  if (!(pxPerSecond > 0)) return null;
  const x = seconds * pxPerSecond;
  const slack = MERGE_GAP_PX;
  const reach = drawnClipWidthPx(longestPx);
  const drawnLeft = (clip: C) => drawnSpanPx(clip.start, clip.duration, pxPerSecond).left;
  // The last clip drawn from at or before the pointer's reach.
  let lo = 0;
  let hi = clips.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (drawnLeft(clips[mid] as C) <= x + slack) lo = mid + 1;
    else hi = mid - 1;
  }
  let best: C | null = null;
  let bestDistance = Infinity;
  for (let i = lo - 1; i >= 0; i--) {
    const clip = clips[i] as C;
    const span = drawnSpanPx(clip.start, clip.duration, pxPerSecond);
    if (span.left + reach < x - slack) break;
    // A clip whose own seconds hold the pointer comes before one that only its drawn span reaches.
    const inside = seconds >= clip.start && seconds <= clip.start + clip.duration;
    const distance = inside ? -1 : x < span.left ? span.left - x : x > span.right ? x - span.right : 0;
    if (distance <= slack && distance < bestDistance) {
      best = clip;
      bestDistance = distance;
    }
  }
  return best;
}

/** A ruler mark's position and label. */
export function rulerLabel(mark: number): string {
  return `${mark.toFixed(1)}s`;
}

// ---- Workspace loading ----

export interface LoadProgress {
  label: string;
  loaded: number;
  total: number;
}

export const SLOW_LOAD_MS = 30_000;
export const LOADING_NOTE = 'Please wait — the workspace unlocks when this finishes.';
export const SLOW_LOADING_NOTE =
  'This is taking longer than expected. The device may have rebooted or dropped its connection.';

export function loadingLine(progress: LoadProgress | null): string {
  return progress
    ? `Loading device files — ${progress.label} (${progress.loaded}/${progress.total})…`
    : 'Loading device files…';
}

/** The bar's fill, 0..1: full without progress. */
export function loadingFraction(progress: LoadProgress | null): number {
  if (!progress || progress.total <= 0) return 1;
  return Math.min(Math.max(progress.loaded / progress.total, 0), 1);
}

/** A progress record from whatever the file load reports, or null. */
export function readLoadProgress(value: unknown): LoadProgress | null {
  if (!isJsonObject(value)) return null;
  const label = typeof value.label === 'string' ? value.label : typeof value.step === 'string' ? value.step : '';
  const loaded = isFiniteNumber(value.loaded) ? value.loaded : 0;
  const total = isFiniteNumber(value.total) ? value.total : 0;
  return { label, loaded, total };
}
