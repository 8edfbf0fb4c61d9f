// The show document that the editor works on, the device files it is read
// from and written to, and the rules that tie them together (timeline length,
// sound sources, white folding). Every operation is pure and returns the very
// same object when it changes nothing, so callers can tell a no-op by identity.
// Readers take whatever a device or a user hands over and never throw.

import { isJsonObject, type JsonObject } from '../bridge/json';
import type {
  Sequence,
  SoundSource,
  SoundSettings,
  ShowSounds,
  OutputProgram,
  DmxFixture,
  MotorProgram,
  MotorReset,
  Show,
  TriggerPolicy,
  ShowResponse,
} from '../bridge/show-records';
import { scheduleToLocal, scheduleToUtc } from './schedule';

export type { JsonObject };

/** The show file's record shapes, read and changed by the rules here. */
export type * from '../bridge/show-records';

export type DmxLaneKind = 'dmx-red' | 'dmx-green' | 'dmx-blue' | 'dmx-white' | 'dmx-strobe';

/** Where a lane lives in a show. */
export type LaneTarget =
  | { kind: 'output'; outputId: string }
  | { kind: DmxLaneKind; address: number }
  | { kind: 'ambient' }
  | { kind: 'trigger' };

/** The address of one sequence in a show. */
export type ClipSource = LaneTarget & { sequenceId: string };

export const MIN_EVENT_SECONDS = 0.25;
export const NEW_EVENT_SECONDS = 1;
export const DEFAULT_TIMELINE_SECONDS = 10;
export const SHORTEST_TIMELINE_SECONDS = 0.5;
export const DEFAULT_VOLUME = 50;
/** The length a device file is written with when a show has none. */
export const DEFAULT_DURATION_TEXT = '10000';

/** x rounded to three decimals (whole milliseconds): formatted with three decimals and parsed back. */
export function round3(x: number): number {
  return Number(x.toFixed(3));
}

/** A maker of new sequence ids. */
export type IdSource = () => string;

/** Ids of the form seq-<milliseconds in base 36>-<six base-36 characters>. */
export function sequenceIdSource(now: () => number = Date.now, random: () => number = Math.random): IdSource {
  return () => {
    const ms = Math.max(0, Math.floor(now())).toString(36);
    const r = Math.min(Math.max(random(), 0), 1 - Number.EPSILON);
    const tail = Math.floor(r * 36 ** 6)
      .toString(36)
      .padStart(6, '0');
    return `seq-${ms}-${tail}`;
  };
}

/**
 * Whether an entry of a lane is the event of this id. Ids are compared as
 * their text: the editor writes text ids, but a file from elsewhere or edited
 * by hand may hold numbers, and a clip names its event by the text. The event
 * keeps its id as the file has it.
 */
export function hasSequenceId(entry: unknown, id: string | null): boolean {
  return id !== null && isJsonObject(entry) && String(entry.id) === id;
}

export function clipSourceKey(source: ClipSource): string {
  switch (source.kind) {
    case 'output':
      return `output:${source.outputId}:${source.sequenceId}`;
    case 'ambient':
    case 'trigger':
      return `${source.kind}:${source.sequenceId}`;
    default:
      return `${source.kind}:${source.address}:${source.sequenceId}`;
  }
}

export function asArray(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** The sequences of a list that can be placed on a timeline: objects with a finite start and duration. */
export function placedSequences(list: unknown): Sequence[] {
  return asArray(list).filter(isPlaced);
}

/** By start, ties by duration; a new array. */
export function sortSequences<T extends Sequence>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => a.start - b.start || a.duration - b.duration);
}

/** Sound sources: "external" and "intflash" mean the SD card, anything else the internal flash. */
export function normalizeSoundSource(source: unknown): SoundSource {
  return source === 'external' || source === 'intflash' ? 'external' : 'internal';
}

function soundOf(show: unknown, which: 'ambient' | 'trigger'): JsonObject | null {
  if (!isJsonObject(show) || !isJsonObject(show.sounds)) return null;
  const sound = show.sounds[which];
  return isJsonObject(sound) ? sound : null;
}

const FIXTURE_LISTS = ['redSequences', 'greenSequences', 'blueSequences', 'whiteSequences', 'strobeSequences'] as const;

/** Every event list of a show that counts towards its length (the motor curve does not). */
function measuredLists(show: JsonObject): unknown[] {
  const lists: unknown[] = [];
  for (const o of asArray(show.outputs)) if (isJsonObject(o)) lists.push(o.activationSequences);
  lists.push(soundOf(show, 'ambient')?.sequences, soundOf(show, 'trigger')?.activationSequences);
  for (const f of asArray(show.dmx)) if (isJsonObject(f)) for (const k of FIXTURE_LISTS) lists.push(f[k]);
  return lists;
}

const isPlaced = (s: unknown): s is Sequence =>
  isJsonObject(s) && isFiniteNumber(s.start) && isFiniteNumber(s.duration);

/**
 * The latest end of an event list's placed events (0 without any), kept per
 * list: the editing operations never change a list in place, so each list is
 * walked once, and an edit that knows the new list's end records it.
 */
const listEnds = new WeakMap<object, number>();

/** The latest end of a list's placed events, 0 without any. */
export function listEnd(list: unknown): number {
  if (!Array.isArray(list)) return 0;
  let end = listEnds.get(list);
  if (end === undefined) {
    end = 0;
    for (const s of list) if (isPlaced(s)) end = Math.max(end, s.start + s.duration);
    listEnds.set(list, end);
  }
  return end;
}

/**
 * Records the end of `after`, a list made from `before` by taking out
 * `removed` and putting in `added` (either may be missing), from the end of
 * `before` and those two events alone: the other events end by that end, and
 * at it unless the removed event alone did. Where that leaves the new end
 * open (the event that ended the list moved earlier or went), nothing is
 * recorded and the list is walked when its end is next asked for.
 */
export function recordListEnd(
  before: readonly unknown[],
  after: readonly unknown[],
  removed: Sequence | null,
  added: Sequence | null,
): void {
  const known = listEnds.get(before);
  if (known === undefined) return;
  const gone = removed && isPlaced(removed) ? removed.start + removed.duration : -Infinity;
  const come = added && isPlaced(added) ? added.start + added.duration : 0;
  if (gone < known || come >= known) listEnds.set(after, Math.max(known, come));
}

/** The timeline length of a show in seconds. */
export function showDurationSeconds(show?: Show | null): number {
  if (!isJsonObject(show)) return DEFAULT_TIMELINE_SECONDS;
  const set = Number(show.duration) / 1000;
  const setLength = Number.isFinite(set) && set > 0 ? set : 0;
  let contentEnd = 0;
  for (const list of measuredLists(show)) contentEnd = Math.max(contentEnd, listEnd(list));
  return setLength > 0
    ? Math.max(SHORTEST_TIMELINE_SECONDS, setLength, contentEnd)
    : Math.max(DEFAULT_TIMELINE_SECONDS, contentEnd);
}

/** The show with `duration` set to its timeline length in whole milliseconds. */
export function syncShowDuration(show: Show): Show {
  const duration = String(Math.round(showDurationSeconds(show) * 1000));
  return show.duration === duration ? show : { ...show, duration };
}

const defaultSound = (): SoundSettings => ({ sequences: [], volume: DEFAULT_VOLUME });

/** A trigger sound as the editor keeps it: one activation list under both keys, a known source. */
export function normalizeTriggerSound(sound: unknown): SoundSettings {
  if (!isJsonObject(sound)) {
    return {
      sequences: [],
      activationSequences: [],
      volume: DEFAULT_VOLUME,
      source: 'internal',
      file: null,
      enabled: false,
    };
  }
  const list = (
    Array.isArray(sound.activationSequences)
      ? sound.activationSequences
      : Array.isArray(sound.sequences)
        ? sound.sequences
        : []
  ) as Sequence[];
  return { ...sound, sequences: list, activationSequences: list, source: normalizeSoundSource(sound.source) };
}

function parseJson(text: string | null | undefined): unknown {
  if (typeof text !== 'string' || text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** show.json (or any document with a `shows` list), or null. */
export function parseShowFile(text: string | null | undefined): ShowResponse | null {
  const parsed = parseJson(text);
  if (!isJsonObject(parsed) || !Array.isArray(parsed.shows)) return null;
  const shows = parsed.shows.filter(isJsonObject).map((show) => {
    const sounds = show.sounds;
    if (!isJsonObject(sounds) || sounds.trigger == null) return show;
    return { ...show, sounds: { ...sounds, trigger: normalizeTriggerSound(sounds.trigger) } };
  });
  return { ...parsed, shows: shows as Show[] };
}

function readPolicy(top: JsonObject): TriggerPolicy | null {
  const policy: TriggerPolicy = {};
  if (typeof top.enabled === 'boolean') policy.enabled = top.enabled;
  if (top.retrigger_mode === 'restart' || top.retrigger_mode === 'none') policy.retrigger_mode = top.retrigger_mode;
  if (isFiniteNumber(top.cooldown_ms)) policy.cooldown_ms = top.cooldown_ms;
  return Object.keys(policy).length > 0 ? policy : null;
}

/** A motor reset object as the editor keeps it. */
export function readMotorReset(value: JsonObject): MotorReset {
  return { enabled: value.enabled === true, direction: value.direction === 'B' ? 'B' : 'A', park: value.park === true };
}

function withoutJsonSuffix(fileName: string): string {
  return fileName.replace(/\.json$/i, '');
}

function durationText(value: unknown): string | null {
  if (typeof value === 'string') return value;
  if (isFiniteNumber(value)) return String(value);
  return null;
}

function readPostDelay(value: unknown): number | undefined {
  if (isFiniteNumber(value)) return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    if (Number.isFinite(n)) return n;
  }
  return undefined;
}

class UnreadableSchedule extends Error {}

function readDeviceEntry(
  entry: JsonObject,
  fileName: string,
  outputCount: number,
  timeZone: string,
  now: () => number,
): Show {
  const sounds = isJsonObject(entry.sounds) ? entry.sounds : {};
  let scheduleTime: string | null = null;
  if (typeof entry.scheduleTime === 'string' && entry.scheduleTime.trim() !== '') {
    scheduleTime = scheduleToLocal(
      entry.scheduleTime,
      entry.scheduleYear,
      entry.scheduleMonth,
      entry.scheduleDay,
      timeZone,
      now,
    );
    if (scheduleTime === null) throw new UnreadableSchedule();
  }
  const show: Show = {
    id: isFiniteNumber(entry.id) ? entry.id : 0,
    name: typeof entry.name === 'string' ? entry.name : withoutJsonSuffix(fileName),
    duration: durationText(entry.duration) ?? durationText(entry.showDuration),
    isEnabled: typeof entry.isEnabled === 'boolean' ? entry.isEnabled : true,
    triggerType:
      entry.triggerType === 'time' ? 'scheduled' : typeof entry.triggerType === 'string' ? entry.triggerType : 'manual',
    scheduleTime,
    outputs: fitOutputs(entry.outputs, outputCount),
    sounds: {
      ambient: isJsonObject(sounds.ambient) ? (sounds.ambient as SoundSettings) : defaultSound(),
      trigger: normalizeTriggerSound(sounds.trigger),
    },
  };
  if (Array.isArray(entry.dmx)) show.dmx = entry.dmx as DmxFixture[];
  if (Array.isArray(entry.motor)) show.motor = entry.motor as MotorProgram[];
  if (typeof entry.interruptible === 'boolean') show.interruptible = entry.interruptible;
  if (Array.isArray(entry.interruptInputs)) show.interruptInputs = entry.interruptInputs.filter(isFiniteNumber);
  if (typeof entry.postDelayEnabled === 'boolean') show.postDelayEnabled = entry.postDelayEnabled;
  const postDelay = readPostDelay(entry.postDelay);
  if (postDelay !== undefined) show.postDelay = postDelay;
  if (isJsonObject(entry.motorReset)) show.motorReset = readMotorReset(entry.motorReset);
  return show;
}

/**
 * A trigger file in the device form, or a library copy or local show file in
 * the editor form, as an editor document; null when the text is not one.
 */
export function parseTriggerFile(
  text: string | null | undefined,
  fileName: string,
  outputCount: number,
  timeZone = 'UTC',
  now: () => number = Date.now,
): ShowResponse | null {
  try {
    const top = parseJson(text);
    if (!isJsonObject(top)) return null;
    if (Array.isArray(top.shows)) {
      const doc = parseShowFile(text);
      if (!doc) return null;
      // A library copy keeps its policy under `policy`; a top-level one wins.
      const policy = readPolicy(top) ?? (isJsonObject(doc.policy) ? readPolicy(doc.policy) : null);
      const { policy: _stored, ...rest } = doc;
      const shows = doc.shows.map((show) => {
        const outputs = fitOutputs(show.outputs, outputCount);
        return outputs === show.outputs ? show : { ...show, outputs };
      });
      return policy ? { ...rest, shows, policy } : { ...rest, shows };
    }
    const policy = readPolicy(top);
    const entry = Array.isArray(top.triggers) && top.triggers.length > 0 ? top.triggers[0] : top;
    if (!isJsonObject(entry)) return null;
    const shows = [readDeviceEntry(entry, fileName, outputCount, timeZone, now)];
    return policy ? { shows, policy } : { shows };
  } catch {
    return null;
  }
}

function newOutput(k: number): OutputProgram {
  return {
    outputId: `output-${k}`,
    name: `Output ${k}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: [],
  };
}

/** Exactly `count` output programs: the list cut, or filled up with new enabled outputs. */
export function fitOutputs(outputs: unknown, count: number): OutputProgram[] {
  const list = asArray(outputs) as OutputProgram[];
  const n = Number.isFinite(count) && count > 0 ? Math.floor(count) : 0;
  if (list.length === n) return list;
  if (list.length > n) return list.slice(0, n);
  const filled = [...list];
  for (let k = list.length + 1; k <= n; k++) filled.push(newOutput(k));
  return filled;
}

/** The document used when a device file is missing or unreadable. */
export function blankShowResponse(fileName: string, outputCount: number): ShowResponse {
  return {
    shows: [
      {
        id: 0,
        name: withoutJsonSuffix(fileName),
        duration: null,
        isEnabled: true,
        triggerType: 'manual',
        scheduleTime: null,
        outputs: fitOutputs([], outputCount),
        sounds: { ambient: defaultSound(), trigger: defaultSound() },
      },
    ],
  };
}

function normalizeShowForSave(show: Show): Show {
  const synced = syncShowDuration(show);
  const sounds = synced.sounds;
  if (!isJsonObject(sounds)) return synced;
  let next: ShowSounds = sounds;
  const trigger = sounds.trigger;
  if (isJsonObject(trigger)) {
    const source = normalizeSoundSource(trigger.source);
    if (trigger.source !== source) next = { ...next, trigger: { ...trigger, source } };
  }
  const ambient = sounds.ambient;
  if (isJsonObject(ambient)) {
    const source = normalizeSoundSource(ambient.source);
    const gain = ambient.gain == null ? 1 : ambient.gain;
    if (ambient.source !== source || ambient.gain !== gain) next = { ...next, ambient: { ...ambient, source, gain } };
  }
  return next === sounds ? synced : { ...synced, sounds: next };
}

/** The document as it is saved: every show's length synced and its sound sources normalised. */
export function normalizeForSave(doc: ShowResponse): ShowResponse {
  return mapShows(doc, normalizeShowForSave);
}

/** The document with each show mapped; the same document when no show changes. */
export function mapShows(doc: ShowResponse, change: (show: Show) => Show): ShowResponse {
  let changed = false;
  const shows = doc.shows.map((show) => {
    const next = change(show);
    if (next !== show) changed = true;
    return next;
  });
  return changed ? { ...doc, shows } : doc;
}

/**
 * White events copied into red, green and blue for fixtures without a white
 * channel, so that such a fixture still shows them; its white list empties.
 */
export function foldWhiteIntoRgb(show: Show, newId: IdSource): Show {
  if (!Array.isArray(show.dmx)) return show;
  let changed = false;
  const dmx = show.dmx.map((fixture) => {
    if (!isJsonObject(fixture) || fixture.hasWhite === true) return fixture;
    const white = asArray(fixture.whiteSequences) as Sequence[];
    if (white.length === 0) return fixture;
    changed = true;
    const withWhite = (list: unknown) =>
      sortSequences([...(asArray(list) as Sequence[]), ...white.map((s) => ({ ...s, id: newId() }))]);
    return {
      ...fixture,
      redSequences: withWhite(fixture.redSequences),
      greenSequences: withWhite(fixture.greenSequences),
      blueSequences: withWhite(fixture.blueSequences),
      whiteSequences: [],
    };
  });
  return changed ? { ...show, dmx } : show;
}

/** The cache key of a device file: no blanks around, no leading slashes; show.json when empty. */
export function showFileKey(fileName: string | null | undefined): string {
  const key = (fileName ?? '').trim().replace(/^\/+/, '');
  return key === '' ? 'show.json' : key;
}

const TRIGGER_FILE = /^trigger-?(\d+)\.json$/i;

/** n of a trigger file key trigger<n>.json or trigger-<n>.json (any case), else null. */
export function triggerFileNumber(key: string | null | undefined): number | null {
  const m = TRIGGER_FILE.exec(showFileKey(key));
  return m ? Number(m[1]) : null;
}

/** The trigger index a device takes for a trigger file: n − 1, else null. */
export function triggerFileIndex(key: string | null | undefined): number | null {
  const n = triggerFileNumber(key);
  return n === null ? null : n - 1;
}

// ---- The device file forms ----

/** A trigger policy with its defaults filled in. */
export function policyWithDefaults(policy: TriggerPolicy | undefined): Required<TriggerPolicy> {
  return {
    enabled: typeof policy?.enabled === 'boolean' ? policy.enabled : true,
    retrigger_mode: policy?.retrigger_mode === 'restart' ? 'restart' : 'none',
    cooldown_ms: isFiniteNumber(policy?.cooldown_ms) ? policy.cooldown_ms : 0,
  };
}

/** The document as "Send to Device" writes it: white folded in every show, then normalised. */
export function prepareTriggerForDevice(doc: ShowResponse, newId: IdSource): ShowResponse {
  return normalizeForSave(mapShows(doc, (show) => foldWhiteIntoRgb(show, newId)));
}

function deviceTriggerEntry(show: Show, timeZone: string): JsonObject {
  const duration = show.duration ?? DEFAULT_DURATION_TEXT;
  const entry: JsonObject = {
    id: show.id,
    name: show.name,
    isEnabled: show.isEnabled,
    triggerType: show.triggerType === 'scheduled' ? 'time' : show.triggerType,
    duration,
    showDuration: duration,
  };
  if (show.triggerType === 'scheduled') {
    const utc = scheduleToUtc(show.scheduleTime, timeZone);
    if (utc) Object.assign(entry, utc);
  }
  entry.preDelay = '0';
  entry.postDelay = String(isFiniteNumber(show.postDelay) ? show.postDelay : 0);
  entry.interruptible = typeof show.interruptible === 'boolean' ? show.interruptible : false;
  entry.interruptInputs = Array.isArray(show.interruptInputs) ? show.interruptInputs : [];
  entry.postDelayEnabled = typeof show.postDelayEnabled === 'boolean' ? show.postDelayEnabled : false;
  if (isJsonObject(show.motorReset)) {
    const reset = readMotorReset(show.motorReset);
    entry.motorReset = { enabled: reset.enabled, direction: reset.direction, park: reset.enabled && reset.park };
  }
  entry.outputs = show.outputs;
  const trigger = soundOf(show, 'trigger');
  entry.sounds = {
    trigger: trigger
      ? { ...trigger, source: normalizeSoundSource(trigger.source) }
      : { sequences: [], volume: DEFAULT_VOLUME, source: 'internal' },
  };
  if (Array.isArray(show.dmx) && show.dmx.length > 0) entry.dmx = show.dmx;
  if (Array.isArray(show.motor) && show.motor.length > 0) entry.motor = show.motor;
  return entry;
}

/** trigger<n>.json as "Send to Device" writes it: the policy with defaults, then one entry per show. */
export function deviceTriggerFile(doc: ShowResponse, timeZone: string, newId: IdSource): JsonObject {
  const prepared = prepareTriggerForDevice(doc, newId);
  return {
    ...policyWithDefaults(doc.policy),
    triggers: prepared.shows.map((show) => deviceTriggerEntry(show, timeZone)),
  };
}

/** trigger<n>.json initialised from the controller's description: one output program per controller output. */
export function initialTriggerFile(fileName: string, controller: unknown): JsonObject {
  const peripherals = isJsonObject(controller) && isJsonObject(controller.peripherals) ? controller.peripherals : {};
  const outputs = asArray(peripherals.outputs).map((output, i) => {
    const id = isJsonObject(output) ? output.id : undefined;
    return {
      outputId: typeof id === 'string' ? id : isFiniteNumber(id) ? String(id) : `output-${i + 1}`,
      name: `Output ${i + 1}`,
      enabled: false,
      programStart: null,
      programEnd: null,
      activationSequences: [],
    };
  });
  return {
    triggers: [
      {
        id: 1,
        name: withoutJsonSuffix(fileName),
        isEnabled: true,
        triggerType: 'manual',
        duration: DEFAULT_DURATION_TEXT,
        showDuration: DEFAULT_DURATION_TEXT,
        preDelay: '0',
        postDelay: '0',
        outputs,
        sounds: { trigger: { sequences: [], volume: DEFAULT_VOLUME, source: 'internal' } },
      },
    ],
  };
}

/** A trigger file that declares no trigger. */
export function blankTriggerFile(): JsonObject {
  return { triggers: [] };
}

/** show.json as the master switch and the ambient audio settings write it: no output or DMX lanes. */
export function showJsonFile(doc: ShowResponse): JsonObject {
  return {
    shows: normalizeForSave(doc).shows.map(({ outputs: _outputs, dmx: _dmx, ...rest }) => rest),
  };
}

/**
 * show.json written from `doc`: the text that goes to the device, and that
 * text read back as a read of show.json reads it on either route
 * (`parseShowFile`), which is what the device holds once it is written, so
 * that the cache and a re-read of the unchanged file give the same copy.
 */
export function writtenShowJson(doc: ShowResponse): { text: string; asRead: ShowResponse } {
  const text = JSON.stringify(showJsonFile(doc));
  return { text, asRead: parseShowFile(text) as ShowResponse };
}

/** A library copy on the device: the editor document normalised, with white folded in. */
export function libraryCopyFile(doc: ShowResponse, newId: IdSource): ShowResponse {
  return prepareTriggerForDevice(doc, newId);
}

/** The content of a local show file: the editor document normalised. */
export function localShowFile(doc: ShowResponse): ShowResponse {
  return normalizeForSave(doc);
}
