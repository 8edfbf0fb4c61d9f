// Files the Bluetooth replies recorded in the scan snapshot into the device
// data store. Over Bluetooth a reply is not the value of the command that
// asked for it: the back end keeps each device's latest reply in its entry,
// and this router reads every entry each time the device list changes. It is
// a function of its inputs: it answers the store changes, file-cache saves,
// dialogs and log lines, and the caller carries them out. The marks are the
// router's memory between runs and are updated in place.

import { folderCacheKey } from '../audio/rules';
import type { JsonObject } from '../bridge/json';
import { parseShowFile, parseTriggerFile, fitOutputs, type ShowResponse } from '../show/model';
import type { DeviceDataValues } from '../stores/device-data-store';
import { parseControllerFile, triggerFileOutputCount } from './controller-file';
import { isJsonObject } from '../bridge/json';
import {
  parseAudioState,
  parseFileListing,
  parseJsonObject,
  parseStorageInfo,
  parseTriggerList,
  type FileEntry,
} from '../bridge/device-replies';

export interface ReplyEntry {
  deviceId: string;
  lastResponseCommand: string | null;
  lastResponsePayload: string | null;
}

/** The marks the file load and the storage browser share with the router. */
export interface RouterMarks {
  /** Per device: the show file whose reply is awaited. */
  showLoadingFilename: Record<string, string>;
  /** Per device and file: the show reply text last applied. */
  showProcessedPayload: Record<string, string>;
  /** Devices whose show-discovery listing has been sent. */
  showDiscoverySent: Set<string>;
  /** Per device: the trigger file whose reply is awaited. */
  triggerFileLoading: Record<string, string>;
  /** Per device: the trigger reply already in the snapshot when the request was sent. */
  triggerPayloadAtSend: Record<string, string>;
  /** Per device and file (or device alone for the bare trigger): the trigger reply last applied. */
  triggerProcessedPayload: Record<string, string>;
  /** Per device, storage and path: the listing entries seen. */
  ambientFileCache: Record<string, FileEntry[]>;
  /** Per device: the listing text last applied to the browser. */
  browserProcessedPayload: Record<string, string>;
  /** Per device and key (`controller`, `system`): the MD5 last written to the file cache. */
  cachedMd5: Record<string, string>;
}

export const emptyRouterMarks = (): RouterMarks => ({
  showLoadingFilename: {},
  showProcessedPayload: {},
  showDiscoverySent: new Set(),
  triggerFileLoading: {},
  triggerPayloadAtSend: {},
  triggerProcessedPayload: {},
  ambientFileCache: {},
  browserProcessedPayload: {},
  cachedMd5: {},
});

export interface CacheSave {
  deviceId: string;
  key: string;
  md5: string;
  content: string;
  /** The word of the failure line, "[ble-cache] save {what} failed:". */
  what: 'show' | 'controller' | 'system' | 'trigger file' | 'trigger';
}

export interface RouterDialog {
  deviceId: string;
  filename: string;
  reason: 'missing_outputs' | 'corrupt';
}

export interface RouterResult {
  changes: Partial<DeviceDataValues>;
  saves: CacheSave[];
  dialogs: RouterDialog[];
  logs: unknown[][];
}

type StoreKeys = Pick<
  DeviceDataValues,
  | 'showResponsesByDevice'
  | 'controllerByDevice'
  | 'controllerPayloadByDevice'
  | 'systemByDevice'
  | 'buildInfoByDevice'
  | 'rtcByDevice'
  | 'otaProgressByDevice'
  | 'deviceShowCache'
  | 'triggerByDevice'
  | 'ambientStorageInfoByDevice'
  | 'ambientBrowserByDevice'
  | 'ambientAudioStateByDevice'
  | 'deviceMd5sByDevice'
  | 'deviceShowFilenames'
>;

const BUILD_TEXT_FIELDS = ['version', 'build', 'git', 'channel', 'ota_slot', 'image_state', 'hw_variant'];

/** A build-information reply as the store keeps it. */
export function normaliseBuildInfo(record: JsonObject): JsonObject {
  const kept: Record<string, unknown> = {};
  for (const key of BUILD_TEXT_FIELDS) if (typeof record[key] === 'string') kept[key] = record[key];
  if (typeof record.rollback === 'boolean') kept.rollback = record.rollback;
  if (isJsonObject(record.caps)) kept.caps = { motor: record.caps.motor === true };
  return kept as JsonObject;
}

/** The clock record of a GET_TIME or SET_TIME reply, or null. */
export function rtcRecord(record: JsonObject): JsonObject | null {
  if (typeof record.unix !== 'number' || typeof record.iso !== 'string') return null;
  return {
    unix: record.unix,
    iso: record.iso,
    temp_c: typeof record.temp_c === 'number' && Number.isFinite(record.temp_c) ? record.temp_c : 0,
    running: record.running === true,
  };
}

const sameJson = (a: unknown, b: unknown) => a !== undefined && JSON.stringify(a) === JSON.stringify(b);

/** A device's MD5 under a key; an empty text counts as none, so it never marks a file as cached. */
function md5Of(values: StoreKeys, deviceId: string, key: string): string | null {
  const md5 = values.deviceMd5sByDevice[deviceId]?.[key];
  return typeof md5 === 'string' && md5 !== '' ? md5 : null;
}

const stripSlashes = (name: string) => name.replace(/^\/+/, '');
const byName = (a: FileEntry, b: FileEntry) =>
  a.type !== b.type ? (a.type === 'directory' ? -1 : 1) : a.name.toLowerCase().localeCompare(b.name.toLowerCase());

/** Runs every watcher over every device of the snapshot, in the table's order. */
export function routeReplies(
  entries: readonly ReplyEntry[],
  state: StoreKeys,
  marks: RouterMarks,
  timeZone: string,
): RouterResult {
  const values: StoreKeys = { ...state };
  const changes: Partial<DeviceDataValues> = {};
  const saves: CacheSave[] = [];
  const dialogs: RouterDialog[] = [];
  const logs: unknown[][] = [];

  // Device texts are checked by their readers; the store keys take what they read.
  function put(key: keyof StoreKeys, deviceId: string, value: unknown) {
    const current = values[key] as Record<string, unknown>;
    if (sameJson(current[deviceId], value)) return;
    const next = { ...current, [deviceId]: value };
    (values as Record<string, unknown>)[key] = next;
    (changes as Record<string, unknown>)[key] = next;
  }
  const cacheFile = (deviceId: string, file: string, doc: ShowResponse) =>
    put('deviceShowCache', deviceId, { ...(values.deviceShowCache[deviceId] ?? {}), [file]: doc });

  const replies = (command: string) =>
    entries.filter((e) => e.lastResponseCommand === command && typeof e.lastResponsePayload === 'string') as Array<
      ReplyEntry & { lastResponsePayload: string }
    >;

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_SHOW')) {
    const doc = parseShowFile(text);
    if (!doc) continue;
    put('showResponsesByDevice', id, doc);
    const mark = marks.showLoadingFilename[id];
    if (mark === undefined) continue;
    const file = stripSlashes(mark);
    const key = `${id}:${file}`;
    if (marks.showProcessedPayload[key] === text) continue;
    marks.showProcessedPayload[key] = text;
    delete marks.showLoadingFilename[id];
    cacheFile(id, file, doc);
    const md5 = md5Of(values, id, 'show');
    if (file === 'show.json' && text !== '' && md5) {
      logs.push([`[ble-cache] saving show for ${id} md5=${md5}`]);
      saves.push({ deviceId: id, key: 'show', md5, content: text, what: 'show' });
    }
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_CONTROLLER')) {
    const controller = parseControllerFile(text);
    const plain = parseJsonObject(text);
    if (controller) put('controllerByDevice', id, controller);
    if (plain) put('controllerPayloadByDevice', id, text);
    if (controller || plain) cacheOnce(id, 'controller', text);
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_SYSTEM')) {
    const system = parseJsonObject(text);
    if (!system) continue;
    put('systemByDevice', id, system);
    cacheOnce(id, 'system', text);
  }

  function cacheOnce(id: string, key: 'controller' | 'system', text: string) {
    const md5 = md5Of(values, id, key);
    if (text === '' || !md5 || marks.cachedMd5[`${id}:${key}`] === md5) return;
    marks.cachedMd5[`${id}:${key}`] = md5;
    saves.push({ deviceId: id, key, md5, content: text, what: key });
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_BUILD_INFO')) {
    const record = parseJsonObject(text);
    if (record) put('buildInfoByDevice', id, normaliseBuildInfo(record));
  }

  for (const command of ['GET_TIME', 'SET_TIME']) {
    for (const { deviceId: id, lastResponsePayload: text } of replies(command)) {
      const record = parseJsonObject(text);
      const rtc = record ? rtcRecord(record) : null;
      if (rtc) put('rtcByDevice', id, rtc);
    }
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('OTA_BEGIN')) {
    if (text !== '') put('otaProgressByDevice', id, text);
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_TRIGGER')) {
    if (text === '') continue;
    const file = marks.triggerFileLoading[id];
    if (file !== undefined) routeTriggerFile(id, stripSlashes(file), text);
    else routeBareTrigger(id, text);
  }

  function routeTriggerFile(id: string, file: string, text: string) {
    const atSend = marks.triggerPayloadAtSend[id];
    if (atSend !== undefined && atSend === text) return;
    const key = `${id}:${file}`;
    if (marks.triggerProcessedPayload[key] === text) return;
    marks.triggerProcessedPayload[key] = text;
    delete marks.triggerFileLoading[id];
    logs.push([`[trigger-file] received response for ${file} (${text.length} bytes)`]);
    const outputCount = triggerFileOutputCount(values.controllerByDevice[id], true);
    if (outputCount === null) {
      logs.push([`[trigger-file] ignoring ${file} — controller.json unavailable, output count unknown`]);
      return;
    }
    let top: unknown;
    try {
      top = JSON.parse(text);
    } catch (e) {
      logs.push([`[trigger-file] ❌ failed to parse ${file} response:`, e instanceof Error ? e.message : String(e)]);
      dialogs.push({ deviceId: id, filename: file, reason: 'corrupt' });
      cacheFile(id, file, { shows: [] });
      logs.push([`[trigger-file] cached empty fallback for ${file}`]);
      return;
    }
    if (isJsonObject(top) && Array.isArray(top.shows)) {
      const doc = parseTriggerFile(text, file, outputCount, timeZone);
      if (!doc) return;
      cacheFile(id, file, {
        ...doc,
        shows: doc.shows.map((s) => ({ ...s, outputs: fitOutputs(s.outputs, outputCount) })),
      });
      logs.push([`[trigger-file] ✅ cached ${file} (full show response) for ${id}`]);
    } else {
      if (!isJsonObject(top)) return;
      const list = top.triggers;
      const unwrapped = Array.isArray(list) && list.length > 0;
      if (unwrapped) logs.push([`[trigger-file] unwrapped triggers[0] from ${file}`]);
      const trigger = unwrapped ? list[0] : top;
      const triggerOutputs = isJsonObject(trigger) ? trigger.outputs : undefined;
      if ((!Array.isArray(triggerOutputs) || triggerOutputs.length === 0) && outputCount > 0) {
        dialogs.push({ deviceId: id, filename: file, reason: 'missing_outputs' });
      }
      const doc = parseTriggerFile(text, file, outputCount, timeZone);
      if (!doc) return;
      cacheFile(id, file, doc);
      logs.push([`[trigger-file] ✅ cached ${file} for ${id}`]);
    }
    const md5 = md5Of(values, id, file.replace(/\.json$/i, '')) ?? md5Of(values, id, 'trigger');
    if (md5) saves.push({ deviceId: id, key: file, md5, content: text, what: 'trigger file' });
  }

  function routeBareTrigger(id: string, text: string) {
    if (marks.triggerProcessedPayload[id] === text) return;
    marks.triggerProcessedPayload[id] = text;
    const md5 = md5Of(values, id, 'trigger');
    if (md5) {
      logs.push([`[ble-cache] saving trigger for ${id} md5=${md5}`]);
      saves.push({ deviceId: id, key: 'trigger', md5, content: text, what: 'trigger' });
    }
    const parsed = parseTriggerList(text);
    put('triggerByDevice', id, parsed ?? { triggers: [] });
    logs.push([
      `[trigger-config] bare trigger.json response for ${id}`,
      parsed ? 'parsed OK' : 'parse failed, using empty fallback',
    ]);
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_STORAGE')) {
    const info = parseStorageInfo(text);
    if (info) put('ambientStorageInfoByDevice', id, info);
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('LIST_FILES')) {
    const browser = values.ambientBrowserByDevice[id];
    if (browser?.loading) continue;
    if (marks.browserProcessedPayload[id] === text) continue;
    if (marks.showDiscoverySent.has(id) && values.deviceShowFilenames[id] === undefined) {
      marks.browserProcessedPayload[id] = text;
      continue;
    }
    const listing = parseFileListing(text);
    if (!listing) continue;
    marks.browserProcessedPayload[id] = text;
    const storage = browser?.storage ?? 'SD';
    const path = browser?.path ?? '/';
    const sorted = [...listing.files].sort(byName);
    put('ambientBrowserByDevice', id, {
      storage,
      path,
      entries: sorted,
      error: listing.error ?? null,
      loading: false,
      loaded: true,
    });
    marks.ambientFileCache[folderCacheKey(id, storage, path)] = sorted;
  }

  for (const { deviceId: id, lastResponsePayload: text } of replies('GET_AUDIO_STATE')) {
    const audio = parseAudioState(text);
    if (audio) put('ambientAudioStateByDevice', id, audio);
  }

  return { changes, saves, dialogs, logs };
}
