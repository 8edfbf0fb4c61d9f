// What the timeline shows of a show: its lanes and clips, the ruler, the zoom
// layout, whether the open device says how many outputs it has, and the
// trigger tabs of the open device's files.

import { controllerInputCount } from '../devices/controller-file';
import { isJsonObject } from '../bridge/json';
import {
  asArray,
  clipSourceKey,
  fitOutputs,
  isFiniteNumber,
  placedSequences,
  sortSequences,
  triggerFileNumber,
  type ClipSource,
  type DmxLaneKind,
  type LaneTarget,
  type OutputProgram,
  type Sequence,
  type Show,
  type ShowResponse,
} from './model';

export type LaneTone = 'output' | 'output-pwm' | 'trigger' | DmxLaneKind;

export interface TimelineClip {
  id: string;
  start: number;
  duration: number;
  label: string;
  tone: LaneTone;
  source: ClipSource;
}

export interface TimelineLane {
  id: string;
  label: string;
  note: string;
  enabled: boolean;
  tone: LaneTone;
  target: LaneTarget;
  /** The output program of an output lane. */
  output?: OutputProgram;
  clips: TimelineClip[];
}

/** The event list each lane's clips were built from, so that a rebuild can take over the clips of an unchanged list. */
const builtFrom = new WeakMap<TimelineLane, unknown>();

/** A lane, remembering the event list its clips came from. */
function lane(fields: TimelineLane, list: unknown): TimelineLane {
  builtFrom.set(fields, list);
  return fields;
}

/**
 * The clips of an event list: the previous lane's very clips when they were
 * built from the same list object in the same tone (the editing operations
 * never change a list in place), else built anew.
 */
function clipsOf(list: unknown, tone: LaneTone, target: LaneTarget, previous?: TimelineLane): TimelineClip[] {
  if (previous && previous.tone === tone && builtFrom.has(previous) && builtFrom.get(previous) === list) {
    return previous.clips;
  }
  return sortSequences(placedSequences(list)).map((s: Sequence) => {
    const source = { ...target, sequenceId: s.id } as ClipSource;
    return {
      id: clipSourceKey(source),
      start: s.start,
      duration: s.duration,
      label: `${s.duration.toFixed(1)}s`,
      tone,
      source,
    };
  });
}

const DMX_LANES: ReadonlyArray<readonly [DmxLaneKind, string, string]> = [
  ['dmx-red', 'Red', 'redSequences'],
  ['dmx-green', 'Green', 'greenSequences'],
  ['dmx-blue', 'Blue', 'blueSequences'],
  ['dmx-white', 'White', 'whiteSequences'],
  ['dmx-strobe', 'Strobe', 'strobeSequences'],
];

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/**
 * The lanes of a show: its outputs fitted to the count, five per DMX fixture,
 * then the trigger audio. Given the lanes of the show before an edit, a lane
 * whose event list is the same object takes over that lane's clips, so a
 * rebuild after an edit builds only the clips of the lists it changed.
 */
export function buildTimelineLanes(
  show: Show,
  outputCount: number,
  previous: readonly TimelineLane[] = [],
): TimelineLane[] {
  const before = new Map(previous.map((l) => [l.id, l]));
  const lanes: TimelineLane[] = [];
  fitOutputs(show.outputs, outputCount).forEach((output, i) => {
    const o: Partial<OutputProgram> = isJsonObject(output) ? output : {};
    const outputId = typeof o.outputId === 'string' ? o.outputId : '';
    const tone: LaneTone = isFiniteNumber(o.pwmFreqHz) && o.pwmFreqHz > 0 ? 'output-pwm' : 'output';
    const target: LaneTarget = { kind: 'output', outputId };
    lanes.push(
      lane(
        {
          id: outputId,
          label: text(o.name) || `Output ${i + 1}`,
          note: '',
          enabled: o.enabled === true,
          tone,
          target,
          output,
          clips: clipsOf(o.activationSequences, tone, target, before.get(outputId)),
        },
        o.activationSequences,
      ),
    );
  });
  for (const fixture of asArray(show.dmx)) {
    if (!isJsonObject(fixture) || !isFiniteNumber(fixture.address)) continue;
    const address = fixture.address;
    for (const [kind, label, key] of DMX_LANES) {
      const target: LaneTarget = { kind, address };
      const id = `${kind}-${address}`;
      lanes.push(
        lane(
          {
            id,
            label,
            note: text(fixture.name) || `Addr ${address}`,
            enabled: true,
            tone: kind,
            target,
            clips: clipsOf(fixture[key], kind, target, before.get(id)),
          },
          fixture[key],
        ),
      );
    }
  }
  const trigger: Record<string, unknown> =
    isJsonObject(show.sounds) && isJsonObject(show.sounds.trigger) ? show.sounds.trigger : {};
  const file = typeof trigger.file === 'string' ? trigger.file : '';
  const target: LaneTarget = { kind: 'trigger' };
  const id = `trigger-${show.id}`;
  lanes.push(
    lane(
      {
        id,
        label: 'Trigger Audio',
        note:
          file === ''
            ? 'Not set'
            : (file
                .split('/')
                .filter((p) => p !== '')
                .pop() ?? file),
        enabled: trigger.enabled !== false,
        tone: 'trigger',
        target,
        clips: clipsOf(trigger.activationSequences, 'trigger', target, before.get(id)),
      },
      trigger.activationSequences,
    ),
  );
  return lanes;
}

/** The ruler: four steps up to 12 s, six beyond; each mark to one decimal, a half rounding up. */
export function rulerMarks(lengthSeconds: number): number[] {
  const l = Math.max(lengthSeconds, 1);
  const c = l <= 12 ? 4 : 6;
  return Array.from({ length: c + 1 }, (_, k) => Math.round(((k * l) / c) * 10) / 10);
}

// ---- Zoom layout ----

export const DEFAULT_LABEL_WIDTH_PX = 180;
export const DEFAULT_TRACK_MIN_PX = 320;

const LABEL_W = `var(--tl-label-w, ${DEFAULT_LABEL_WIDTH_PX}px)`;
const TRACK_MIN = `var(--tl-track-min, ${DEFAULT_TRACK_MIN_PX}px)`;

export interface TimelineLayout {
  gridTemplateColumns: string;
  scrollContentMinWidth: string;
}

/**
 * The lane grid at a zoom level: the label column keeps its width and the
 * tracks widen with the level (twice as wide at level 2 as at 100 %).
 */
export function timelineLayout(level: number): TimelineLayout {
  return {
    gridTemplateColumns: `${LABEL_W} minmax(${TRACK_MIN}, 1fr)`,
    scrollContentMinWidth: `max(calc(${level * 100}% - ${level - 1} * ${LABEL_W}), calc(${LABEL_W} + ${TRACK_MIN}))`,
  };
}

/** The same minimum width in pixels, for a visible width. */
export function scrollContentMinWidthPx(
  level: number,
  visibleWidth: number,
  labelWidth = DEFAULT_LABEL_WIDTH_PX,
  trackMin = DEFAULT_TRACK_MIN_PX,
): number {
  return Math.max(level * visibleWidth - (level - 1) * labelWidth, labelWidth + trackMin);
}

// ---- Output-count gate ----

export interface OutputCountGate {
  count: number | null;
  known: boolean;
  blockReason: string | null;
}

export const CONTROLLER_NOT_READ =
  "controller.json hasn't been read from the device yet — the load either hasn't finished or it failed.";

export function controllerWithoutOutputs(keys: readonly string[]): string {
  return (
    `controller.json was read, but declares no outputs list (it has: ${keys.length > 0 ? keys.join(', ') : 'none'}). ` +
    "The device's hardware description looks wrong — reflashing its configuration is likely needed."
  );
}

/**
 * How many output lanes the timeline may show. Without an open device the
 * selected show says; with one only its controller record does, and an
 * unknown count blocks the lanes with a reason.
 */
export function outputCountGate(
  deviceOpen: boolean,
  controller: unknown,
  selectedShow: Show | null,
  log: (line: string) => void = console.warn,
): OutputCountGate {
  if (!deviceOpen) {
    const count = selectedShow ? asArray(selectedShow.outputs).length : null;
    return { count, known: count !== null, blockReason: null };
  }
  const peripherals = isJsonObject(controller) && isJsonObject(controller.peripherals) ? controller.peripherals : null;
  if (peripherals && Array.isArray(peripherals.outputs)) {
    const count = peripherals.outputs.filter((o) => !(isJsonObject(o) && o.type === 'motor')).length;
    return { count, known: true, blockReason: null };
  }
  const keys = peripherals ? Object.keys(peripherals) : [];
  log(
    `[workspace-gate] output count unknown: ${controller ? `peripherals keys: ${keys.join(', ') || 'none'}` : 'no controller record'}`,
  );
  return {
    count: null,
    known: false,
    blockReason: isJsonObject(controller) ? controllerWithoutOutputs(keys) : CONTROLLER_NOT_READ,
  };
}

// ---- Trigger tabs ----

export interface TriggerTab {
  /** The trigger number n of trigger<n>.json. */
  id: number;
  name: string;
  /** The cache key of the file. */
  filename: string;
  /** Why the device's file could not be read, when it could not: the tab holds nothing of the device's. */
  unread?: string;
}

/**
 * The tabs of a device's cached trigger files, and of those it holds that
 * could not be read (`unread`, file name → reason), by number, no more than
 * the controller's inputs.
 */
export function buildTriggerTabs(
  cache: Readonly<Record<string, ShowResponse | null | undefined>>,
  controller: unknown,
  unread: Readonly<Record<string, string>> = {},
): TriggerTab[] {
  const tabs: TriggerTab[] = [];
  for (const filename of new Set([...Object.keys(cache), ...Object.keys(unread)])) {
    const n = triggerFileNumber(filename);
    if (n === null) continue;
    const doc = cache[filename];
    const first = isJsonObject(doc) ? asArray(doc.shows)[0] : undefined;
    const name =
      isJsonObject(first) && typeof first.name === 'string' && first.name !== '' ? first.name : `Trigger ${n}`;
    const reason = unread[filename];
    tabs.push(reason === undefined ? { id: n, name, filename } : { id: n, name, filename, unread: reason });
  }
  tabs.sort((a, b) => a.id - b.id);
  const inputs = controllerInputCount(controller);
  return inputs === null ? tabs : tabs.slice(0, Math.max(inputs, 1));
}

/**
 * The selection to make after the tabs or the selected file changed, or null
 * when it stands: a file without a tab gives way to the first tab, and a file
 * with one makes that tab the active one. So the highlighted tab, the file
 * that Send to Device writes and the document shown are always one file, even
 * when a load selects a file at tab 0 while a file before it has a tab too.
 */
export function tabSelectionFor(
  tabs: readonly TriggerTab[],
  selectedFile: string,
  activeInputTab: number,
): { filename: string; index: number } | null {
  if (tabs.length === 0) return null;
  const at = tabs.findIndex((t) => t.filename === selectedFile);
  if (at < 0) return { filename: (tabs[0] as TriggerTab).filename, index: 0 };
  return at === activeInputTab ? null : { filename: selectedFile, index: at };
}

/** The tab at the active index, or null out of range. */
export function activeTriggerTab(tabs: readonly TriggerTab[], activeInputTab: number): TriggerTab | null {
  return tabs[activeInputTab] ?? null;
}

/** The ruler heading: the active tab's name, else Trigger <index + 1>. */
export function triggerTabHeading(tabs: readonly TriggerTab[], activeInputTab: number): string {
  return activeTriggerTab(tabs, activeInputTab)?.name ?? `Trigger ${activeInputTab + 1}`;
}

const sameClip = (a: TimelineClip, b: TimelineClip) =>
  a.id === b.id && a.start === b.start && a.duration === b.duration && a.label === b.label && a.tone === b.tone;

const sameTarget = (a: LaneTarget, b: LaneTarget) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The lanes of `next`, each replaced by its namesake of `previous` when
 * nothing it shows changed, and each unchanged clip by the previous clip
 * object: so an edit of one event leaves every other lane and clip as the
 * very same object, and only what changed is drawn again.
 */
export function keepLaneIdentity(previous: readonly TimelineLane[], next: TimelineLane[]): TimelineLane[] {
  if (previous.length === 0) return next;
  const byId = new Map(previous.map((l) => [l.id, l]));
  let changed = previous.length !== next.length;
  const lanes = next.map((lane, i) => {
    const old = byId.get(lane.id);
    if (!old) {
      changed = true;
      return lane;
    }
    // Clips taken over from the previous lane are the very same: nothing of them to compare.
    let clips = old.clips;
    let clipsChanged = false;
    if (lane.clips !== old.clips) {
      const oldClips = new Map(old.clips.map((c) => [c.id, c]));
      clipsChanged = old.clips.length !== lane.clips.length;
      clips = lane.clips.map((clip, k) => {
        const kept = oldClips.get(clip.id);
        if (kept && sameClip(kept, clip)) {
          if (old.clips[k] !== kept) clipsChanged = true;
          return kept;
        }
        clipsChanged = true;
        return clip;
      });
    }
    const same =
      !clipsChanged &&
      old.label === lane.label &&
      old.note === lane.note &&
      old.enabled === lane.enabled &&
      old.tone === lane.tone &&
      old.output === lane.output &&
      sameTarget(old.target, lane.target);
    const kept = same ? old : { ...lane, clips: clipsChanged ? clips : old.clips };
    // The lane that stays shows the new list's clips: remember that list for the next rebuild.
    if (builtFrom.has(lane)) builtFrom.set(kept, builtFrom.get(lane));
    if (kept !== previous[i]) changed = true;
    return kept;
  });
  return changed ? lanes : (previous as TimelineLane[]);
}

/** Whether two shows give the same lanes: the same output list, fixtures and sounds objects, and the same id. */
export function sameLaneSources(a: Show, b: Show): boolean {
  return a === b || (a.id === b.id && a.outputs === b.outputs && a.dmx === b.dmx && a.sounds === b.sounds);
}
