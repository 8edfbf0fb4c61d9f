// What the timeline shows of a show: its lanes and clips, the ruler, the zoom
// layout, whether the open device says how many outputs it has, and the
// trigger tabs of the open device's files.

import { controllerInputCount } from '../devices/controller-file';
import { isJsonObject } from '../bridge/json';
import {
  asArray,
  clipSourceKey,
  fitOutputs,
  hasSequenceId,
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

/** A clip as the pointer, the menus and the dialogs take it: one event of a lane. */
export interface TimelineClip {
  id: string;
  start: number;
  duration: number;
  label: string;
  tone: LaneTone;
  source: ClipSource;
}

/**
 * A lane of the timeline. It holds no object per event: its events are the
 * show's own event objects, and a clip is made of one only where it is drawn
 * as an element or the pointer reaches it (`clipOf`), so that a show of tens
 * of thousands of events costs the lanes a reference per event at most.
 */
export interface TimelineLane {
  id: string;
  label: string;
  note: string;
  enabled: boolean;
  tone: LaneTone;
  target: LaneTarget;
  /** The output program of an output lane. */
  output?: OutputProgram;
  /** The start of the id of each of the lane's clips, which its event's id completes. */
  clipPrefix: string;
  /**
   * The lane's events that can be placed, sorted by start: the show's own
   * event objects, in the show's own list when it is already so.
   */
  events: readonly Sequence[];
}

/** The event list each lane's events were taken from, so that a rebuild can take over those of an unchanged list. */
const builtFrom = new WeakMap<TimelineLane, unknown>();

/** A lane, remembering the event list its events came from. */
function lane(fields: TimelineLane, list: unknown): TimelineLane {
  builtFrom.set(fields, list);
  return fields;
}

const byStart = (a: Sequence, b: Sequence) => a.start - b.start || a.duration - b.duration;

/** Whether every entry of a list is an event that can be placed, in the order sorting would give. */
function sortedAndPlaced(list: readonly unknown[]): list is Sequence[] {
  let before: Sequence | null = null;
  for (const entry of list) {
    if (!isJsonObject(entry) || !isFiniteNumber(entry.start) || !isFiniteNumber(entry.duration)) return false;
    const event = entry as unknown as Sequence;
    if (before && byStart(before, event) > 0) return false;
    before = event;
  }
  return true;
}

/** The events of a lane without any: one list, so that such lanes compare equal from one build to the next. */
const NO_EVENTS: readonly Sequence[] = Object.freeze([]);

/**
 * The events of a list: the previous lane's when they were taken from the
 * same list object (the editing operations never change a list in place),
 * else the list itself when it is sorted and every entry placed, else its
 * placed events sorted.
 */
function eventsOf(list: unknown, previous?: TimelineLane): readonly Sequence[] {
  if (previous && builtFrom.has(previous) && builtFrom.get(previous) === list) return previous.events;
  if (!Array.isArray(list)) return NO_EVENTS;
  if (sortedAndPlaced(list)) return list;
  const events = sortSequences(placedSequences(list));
  return events.length === 0 ? NO_EVENTS : events;
}

/** The start of a lane's clip ids: a clip's id is this followed by its event's id. */
export function clipKeyPrefix(target: LaneTarget): string {
  return clipSourceKey({ ...target, sequenceId: '' } as ClipSource);
}

/** The clips made so far, by their events: an event is never changed in place, so its clip stays true. */
const madeClips = new WeakMap<Sequence, TimelineClip>();

/** The clip of one of a lane's events, made once per event and lane while the event lives. */
export function clipOf(lane: Pick<TimelineLane, 'clipPrefix' | 'tone' | 'target'>, event: Sequence): TimelineClip {
  const made = madeClips.get(event);
  const id = String(event.id);
  if (
    made &&
    made.tone === lane.tone &&
    made.id.length === lane.clipPrefix.length + id.length &&
    made.id.startsWith(lane.clipPrefix)
  ) {
    return made;
  }
  const clip: TimelineClip = {
    id: lane.clipPrefix + id,
    start: event.start,
    duration: event.duration,
    label: `${event.duration.toFixed(1)}s`,
    tone: lane.tone,
    source: { ...lane.target, sequenceId: id } as ClipSource,
  };
  madeClips.set(event, clip);
  return clip;
}

/** The lane's event that a clip id names, or null when the id is not one of the lane's clips. */
export function eventOfClip(lane: Pick<TimelineLane, 'clipPrefix' | 'events'>, clipId: string | null): Sequence | null {
  if (clipId === null || !clipId.startsWith(lane.clipPrefix)) return null;
  const sequenceId = clipId.slice(lane.clipPrefix.length);
  return lane.events.find((e) => hasSequenceId(e, sequenceId)) ?? null;
}

/** Whether a clip id names an event of one of the lanes. */
export function lanesHoldClip(lanes: readonly TimelineLane[], clipId: string): boolean {
  return lanes.some((l) => eventOfClip(l, clipId) !== null);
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
 * whose event list is the same object takes over that lane's events, so a
 * rebuild after an edit sorts only the lists it changed.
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
          clipPrefix: clipKeyPrefix(target),
          events: eventsOf(o.activationSequences, before.get(outputId)),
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
            clipPrefix: clipKeyPrefix(target),
            events: eventsOf(fixture[key], before.get(id)),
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
        clipPrefix: clipKeyPrefix(target),
        events: eventsOf(trigger.activationSequences, before.get(id)),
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

const sameTarget = (a: LaneTarget, b: LaneTarget) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The lanes of `next`, each replaced by its namesake of `previous` when
 * nothing it shows changed: so an edit of one event leaves every other lane
 * as the very same object, and only the lane it changed is drawn again.
 */
export function keepLaneIdentity(previous: readonly TimelineLane[], next: TimelineLane[]): TimelineLane[] {
  if (previous.length === 0) return next;
  const byId = new Map(previous.map((l) => [l.id, l]));
  let changed = previous.length !== next.length;
  const lanes = next.map((lane, i) => {
    const old = byId.get(lane.id);
    const same =
      !!old &&
      old.events === lane.events &&
      old.label === lane.label &&
      old.note === lane.note &&
      old.enabled === lane.enabled &&
      old.tone === lane.tone &&
      old.output === lane.output &&
      old.clipPrefix === lane.clipPrefix &&
      sameTarget(old.target, lane.target);
    const kept = same ? old : lane;
    if (kept !== previous[i]) changed = true;
    return kept;
  });
  return changed ? lanes : (previous as TimelineLane[]);
}

/** Whether two shows give the same lanes: the same output list, fixtures and sounds objects, and the same id. */
export function sameLaneSources(a: Show, b: Show): boolean {
  return a === b || (a.id === b.id && a.outputs === b.outputs && a.dmx === b.dmx && a.sounds === b.sounds);
}
