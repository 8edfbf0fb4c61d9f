// The Bluetooth file load of the open device, as pure decisions: which one
// step comes next for the store and the marks as they are, and what the
// device's checksums and the file cache let it take without asking the
// device. The hook that runs the steps lives in hooks/useDeviceBootstrap.

import type { BleFileCache } from '../bridge/types';
import { blankShowResponse, fitOutputs, parseShowFile, parseTriggerFile, type ShowResponse } from '../show/model';
import {
  controllerDeclaresOutputs,
  controllerInputCount,
  controllerOutputs,
  parseControllerFile,
  triggerFileOutputCount,
  type ControllerRecord,
} from './controller-file';
import { isJsonObject, type JsonObject } from '../bridge/json';
import { isTriggerFileName } from './lan-load';
import { loadStepLabel, parseJsonObject } from '../bridge/device-replies';

export interface Progress {
  loaded: number;
  total: number;
  label: string;
}

/** The per-device marks of the load that the reply router does not keep. */
export interface BootstrapMarks {
  showRequested: Set<string>;
  listingRequested: Set<string>;
  controllerRequested: Set<string>;
  triggerRequested: Map<string, Set<string>>;
  /** Devices whose listing answered, with the trigger files it showed. */
  listedTriggers: Map<string, string[]>;
  firstSelectionMade: Set<string>;
  /** Devices whose next cache check takes nothing from the cache. */
  forcedRefresh: Set<string>;
  /** Devices whose load was asked to run while one of its requests was pending. */
  askedWhileBusy: Set<string>;
}

export const emptyBootstrapMarks = (): BootstrapMarks => ({
  showRequested: new Set(),
  listingRequested: new Set(),
  controllerRequested: new Set(),
  triggerRequested: new Map(),
  listedTriggers: new Map(),
  firstSelectionMade: new Set(),
  forcedRefresh: new Set(),
  askedWhileBusy: new Set(),
});

export interface DeviceFiles {
  /** Absent: not checked; null: the check is running; else the device's checksums by file key. */
  md5s: Record<string, string> | null | undefined;
  showCache: Record<string, ShowResponse> | undefined;
  showFilenames: string[] | undefined;
  controller: JsonObject | undefined;
}

export type BootstrapStep =
  | { kind: 'wait' }
  | { kind: 'cache-check'; progress: Progress }
  | { kind: 'show'; progress: Progress }
  | { kind: 'listing'; progress: Progress }
  | { kind: 'controller'; progress: Progress }
  | { kind: 'trigger-wait'; file: string; progress: Progress }
  | { kind: 'trigger-seed'; file: string; progress: Progress }
  | { kind: 'trigger-request'; file: string; progress: Progress }
  | { kind: 'no-controller'; file: string }
  | { kind: 'done' };

/** The trigger files to load: the default ones for the controller's inputs, then the listed ones. */
export function triggerFilesFor(controller: unknown, listed: readonly string[]): string[] {
  const inputs = controllerInputCount(controller);
  const n = Math.max(1, inputs ?? 2);
  const files = Array.from({ length: n }, (_, k) => `trigger${k + 1}.json`);
  for (const name of listed) if (!files.includes(name)) files.push(name);
  return files;
}

/** The one next step of a device's load. */
export function nextBootstrapStep(id: string, files: DeviceFiles, marks: BootstrapMarks): BootstrapStep {
  if (files.md5s === undefined)
    return { kind: 'cache-check', progress: { loaded: 0, total: 7, label: 'Checking cache' } };
  if (files.md5s === null) return { kind: 'wait' };
  const cache = files.showCache ?? {};
  if (cache['show.json'] === undefined) {
    if (marks.showRequested.has(id)) return { kind: 'wait' };
    return { kind: 'show', progress: { loaded: 0, total: 6, label: 'Getting Show Settings' } };
  }
  if (files.showFilenames === undefined) {
    if (marks.listingRequested.has(id)) return { kind: 'wait' };
    return { kind: 'listing', progress: { loaded: 1, total: 6, label: 'Discovering files' } };
  }
  if (files.controller === undefined) {
    if (marks.controllerRequested.has(id)) return { kind: 'wait' };
    return { kind: 'controller', progress: { loaded: 2, total: 6, label: 'Getting Controller Settings' } };
  }
  const listed = marks.listedTriggers.get(id);
  const triggers = triggerFilesFor(files.controller, listed ?? []);
  const held = triggers.filter((f) => cache[f] !== undefined).length;
  const next = triggers.find((f) => cache[f] === undefined);
  if (next === undefined) return { kind: 'done' };
  const progress = { loaded: 4 + held, total: 4 + triggers.length, label: loadStepLabel(next) };
  if (marks.triggerRequested.get(id)?.has(next)) return { kind: 'trigger-wait', file: next, progress };
  const isDefault = triggerFilesFor(files.controller, []).includes(next);
  const md5 = files.md5s[next.replace(/\.json$/i, '')];
  const seed = isDefault && listed !== undefined && !listed.includes(next) && !(typeof md5 === 'string' && md5 !== '');
  if (seed) {
    if (!controllerDeclaresOutputs(files.controller)) return { kind: 'no-controller', file: next };
    return { kind: 'trigger-seed', file: next, progress };
  }
  return { kind: 'trigger-request', file: next, progress };
}

/** The blank document a trigger file is seeded with. */
export const seededTrigger = (file: string, controller: unknown) =>
  blankShowResponse(file, controllerOutputs(controller).length);

export interface CacheCheckResult {
  controller: ControllerRecord | null;
  controllerPayload: string | null;
  system: JsonObject | null;
  showCache: Record<string, ShowResponse>;
  lines: string[];
}

const short = (md5: string) => md5.slice(0, 8);

/** The checksums of a GET_MD5S reply by file key; anything but an object gives none. */
export function md5Keys(payload: unknown): Record<string, string> {
  const md5s: Record<string, string> = {};
  if (!isJsonObject(payload)) return md5s;
  for (const [key, value] of Object.entries(payload)) {
    if (typeof value === 'string') md5s[key.replace(/\.json$/i, '')] = value;
  }
  return md5s;
}

/**
 * What the file cache gives a device, with the "[cache]" lines of each test.
 * A hit needs a non-empty device checksum equal to the entry's: an empty one
 * would match an empty entry for good and serve a stale file.
 */
export function checkCache(
  id: string,
  md5s: Record<string, string>,
  cache: BleFileCache | null,
  timeZone: string,
): CacheCheckResult {
  const lines: string[] = [];
  const hits: string[] = [];
  const misses: string[] = [];
  const result: CacheCheckResult = { controller: null, controllerPayload: null, system: null, showCache: {}, lines };
  const entries = (isJsonObject(cache) ? cache : {}) as Record<string, unknown>;

  function test(name: string, md5Key: string, cacheKey: string): string | null {
    const device = md5s[md5Key];
    const entry = entries[cacheKey];
    const valid = isJsonObject(entry) && typeof entry.md5 === 'string' && typeof entry.content === 'string';
    let reason: string | null = null;
    if (typeof device !== 'string' || device === '') reason = 'device reported no md5';
    else if (!valid) reason = 'not in local cache';
    else if (entry.md5 !== device)
      reason = `md5 changed (device ${short(device)} ≠ cache ${short(entry.md5 as string)})`;
    if (reason) {
      lines.push(`[cache] MISS ${name} (${id}) — ${reason} → will download`);
      misses.push(name);
      return null;
    }
    lines.push(`[cache] HIT  ${name} (${id}) — md5 ${short(device!)}`);
    hits.push(name);
    return (entry as { content: string }).content;
  }

  const controllerText = test('controller.json', 'controller', 'controller');
  const controller = controllerText !== null ? parseControllerFile(controllerText) : null;
  if (controller) {
    result.controller = controller;
    result.controllerPayload = controllerText;
  }
  const outputs = triggerFileOutputCount(controller, true);

  const showText = test('show.json', 'show', 'show');
  if (showText !== null) {
    const show = parseShowFile(showText);
    if (show && outputs !== null) {
      result.showCache['show.json'] = {
        ...show,
        shows: show.shows.map((s) => ({ ...s, outputs: fitOutputs(s.outputs, outputs) })),
      };
    } else if (outputs === null) {
      lines.push(`[cache] SKIP show.json seed (${id}) — controller declares no outputs`);
    }
  }

  const systemText = test('system.json', 'system', 'system');
  if (systemText !== null) result.system = parseJsonObject(systemText);

  if (outputs !== null) {
    for (const key of Object.keys(entries)) {
      const name = key.replace(/^\/+/, '');
      if (!isTriggerFileName(name)) continue;
      const text = test(name, name.replace(/\.json$/i, ''), key);
      if (text === null) continue;
      const doc = parseTriggerFile(text, name, outputs, timeZone || 'UTC');
      if (doc) result.showCache[name] = doc;
    }
  } else {
    lines.push(`[cache] SKIP triggerN.json (${id}) — controller not cached, can't trust output count → will download`);
  }
  const list = (names: string[]) => (names.length > 0 ? names.join(', ') : 'none');
  lines.push(
    `[cache] summary ${id}: ${hits.length} hit / ${misses.length} miss — from cache: [${list(hits)}], downloading: [${list(misses)}]`,
  );
  return result;
}
