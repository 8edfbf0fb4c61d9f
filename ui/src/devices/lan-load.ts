// Reads the open device's files over a network route, once, into the same
// store keys the Bluetooth file load fills. The steps run in a fixed order;
// after every wait the load checks that the device is still open over the
// network and otherwise ends without storing what it just read.

import type { JsonObject } from '../bridge/types';
import type { RouteId } from '../stores/routes';
import { blankShowResponse, parseShowFile, parseTriggerFile, type ShowResponse } from '../show/model';
import type { DeviceDataState } from '../stores/device-data-store';
import { parseControllerFile, triggerFileOutputCount } from './controller-file';
import { isJsonObject } from '../bridge/json';
import { parseFileListing } from '../bridge/device-replies';

const PREFIX = '[lan-bootstrap] ';

export interface LanLoadOps {
  readFile(file: string): Promise<string>;
  listFiles(storage: string, path: string): Promise<string>;
  getBuildInfo(): Promise<unknown>;
  writeFile(file: string, content: string): Promise<unknown>;
}

export interface LanLoadInput {
  deviceId: string;
  route: RouteId;
  ops: LanLoadOps;
  data: { getState(): DeviceDataState };
  setScanMessage(text: string): void;
  /** Whether the device is still the open one and still reached over a network route. */
  isCurrent(): boolean;
  timeZone(): string;
  /** Makes a trigger file the selected show file, on input tab 0. */
  selectTrigger(file: string): void;
  log(...args: unknown[]): void;
}

export const routeDisplayName = (route: RouteId) => (route === 'direct-wifi' ? 'Direct WiFi' : 'WiFi');

const TRIGGER_FILE = /^trigger-?\d+\.json$/i;
/** Whether a listed name (leading slashes removed) is one of the device's trigger files. */
export const isTriggerFileName = (name: string) => TRIGGER_FILE.test(name);

const BUILD_TEXT_FIELDS = [
  'version',
  'build',
  'git',
  'channel',
  'ota_slot',
  'image_state',
  'hw_variant',
  'nvs_hw_variant',
];

/** The build record kept from a `get_build_info` answer: non-empty texts and a boolean `rollback`. */
export function keptBuildInfo(data: unknown): JsonObject | null {
  if (!isJsonObject(data)) return null;
  const kept: Record<string, unknown> = {};
  for (const key of BUILD_TEXT_FIELDS) {
    const value = data[key];
    if (typeof value === 'string' && value !== '') kept[key] = value;
  }
  if (typeof data.rollback === 'boolean') kept.rollback = data.rollback;
  return Object.keys(kept).length > 0 ? (kept as JsonObject) : null;
}

/** The show files and trigger files of a listing's names. */
export function sortListing(names: readonly string[]): { showFiles: string[]; triggerFiles: string[] } {
  const plain = names.map((n) => n.replace(/^\/+/, ''));
  const others = plain.filter((n) => n.endsWith('show.json') && n !== 'show.json').sort((a, b) => a.localeCompare(b));
  const showFiles = ['show.json', ...new Set(others)];
  const triggerFiles = [...new Set(plain.filter(isTriggerFileName))];
  return { showFiles, triggerFiles };
}

function parseObject(text: string): JsonObject | null {
  try {
    const value: unknown = JSON.parse(text);
    return isJsonObject(value) ? (value as JsonObject) : null;
  } catch {
    return null;
  }
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Runs the load's steps; an error escaping them is logged and thrown on. */
export async function runLanLoad(input: LanLoadInput): Promise<void> {
  try {
    await loadSteps(input);
  } catch (e) {
    input.log(`${PREFIX}load sequence threw`, message(e));
    throw e;
  }
}

async function loadSteps(input: LanLoadInput): Promise<void> {
  const { deviceId: id, ops, data, log, isCurrent } = input;
  const routeName = routeDisplayName(input.route);
  const start = data.getState();
  const cachedAtStart = start.deviceShowCache[id] ?? {};
  const store = data.getState;
  const cacheFile = (file: string, doc: ShowResponse) =>
    store().setDeviceShowCache((all) => ({ ...all, [id]: { ...(all[id] ?? {}), [file]: doc } }));
  // Files the device may hold but that could not be read, with the reason;
  // a file read (or plainly missing) now loses its mark.
  const unread: Record<string, string> = { ...(start.unreadFilesByDevice[id] ?? {}) };
  const failedNow: string[] = [];
  const markUnread = (file: string, reason: string | null) => {
    if (reason === null) delete unread[file];
    else unread[file] = reason;
    const marks = { ...unread };
    store().setUnreadFilesByDevice((all) => ({ ...all, [id]: marks }));
  };

  input.setScanMessage(`Loading device data over ${routeName}…`);

  if (start.systemByDevice[id] === undefined) {
    try {
      const text = await ops.readFile('system.json');
      if (!isCurrent()) return;
      const system = parseObject(text);
      if (system) store().setSystemByDevice((all) => ({ ...all, [id]: system }));
    } catch (e) {
      if (!isCurrent()) return;
      log(`${PREFIX}system.json read failed:`, message(e));
    }
  }

  if (start.controllerByDevice[id] === undefined) {
    try {
      const text = await ops.readFile('controller.json');
      if (!isCurrent()) return;
      const controller = parseControllerFile(text);
      if (controller) store().setControllerByDevice((all) => ({ ...all, [id]: controller as JsonObject }));
      if (parseObject(text)) store().setControllerPayloadByDevice((all) => ({ ...all, [id]: text }));
    } catch (e) {
      if (!isCurrent()) return;
      log(`${PREFIX}controller.json read failed:`, message(e));
    }
  }

  if (start.buildInfoByDevice[id] === undefined) {
    try {
      const answer = await ops.getBuildInfo();
      if (!isCurrent()) return;
      const kept = keptBuildInfo(isJsonObject(answer) ? answer.data : undefined);
      if (kept) store().setBuildInfoByDevice((all) => ({ ...all, [id]: kept }));
      else log(`${PREFIX}skip: get_build_info carried nothing — leaving it for BLE`);
    } catch (e) {
      if (!isCurrent()) return;
      log(`${PREFIX}get_build_info failed:`, message(e));
    }
  }

  if (cachedAtStart['show.json'] === undefined) {
    let show: ShowResponse | null = null;
    try {
      show = parseShowFile(await ops.readFile('show.json'));
      if (!isCurrent()) return;
    } catch (e) {
      if (!isCurrent()) return;
      log(`${PREFIX}show.json read failed:`, message(e));
    }
    if (show) {
      const doc = show;
      store().setShowResponsesByDevice((all) => ({ ...all, [id]: doc }));
    }
    cacheFile('show.json', show ?? { shows: [] });
  }

  // The trigger files the listing shows; null when no listing answered.
  let listedTriggers: string[] | null = null;
  if (start.deviceShowFilenames[id] === undefined) {
    let showFiles = ['show.json'];
    try {
      const listing = parseFileListing(await ops.listFiles('SPIFFS', '/'));
      if (!isCurrent()) return;
      if (!listing) throw new Error('listing unreadable');
      const sorted = sortListing(listing.files.map((f) => f.name));
      showFiles = sorted.showFiles;
      listedTriggers = sorted.triggerFiles;
    } catch (e) {
      if (!isCurrent()) return;
      log(`${PREFIX}list_files failed — falling back to show.json:`, message(e));
    }
    store().setDeviceShowFilenames((all) => ({ ...all, [id]: showFiles }));
  }

  const outputCount = triggerFileOutputCount(store().controllerByDevice[id], false);
  if (outputCount === null) {
    log(`${PREFIX}skip triggerN.json — controller.json unavailable, output count unknown`);
    input.setScanMessage("Couldn't read controller settings — the timeline can't be shown.");
    return;
  }
  const timeZone = input.timeZone() || 'UTC';

  const triggerFiles = ['trigger1.json', 'trigger2.json'];
  for (const name of listedTriggers ?? []) if (!triggerFiles.includes(name)) triggerFiles.push(name);
  for (const file of triggerFiles) {
    if (cachedAtStart[file] !== undefined) continue;
    let doc: ShowResponse | null = null;
    let failure: string | null = null;
    try {
      doc = parseTriggerFile(await ops.readFile(file), file, outputCount, timeZone);
      if (!isCurrent()) return;
      if (!doc) log(`${PREFIX}${file} read was empty/unparseable — seeding blank`);
    } catch (e) {
      if (!isCurrent()) return;
      failure = message(e);
      log(`${PREFIX}${file} read failed:`, failure);
    }
    if (doc) {
      cacheFile(file, doc);
      if (unread[file] !== undefined) markUnread(file, null);
      continue;
    }
    // Only a file the device plainly lacks is created: a failed listing or a
    // listed file that failed to read may still hold the user's show.
    const lacking =
      (file === 'trigger1.json' || file === 'trigger2.json') &&
      listedTriggers !== null &&
      !listedTriggers.includes(file);
    if (failure !== null && !lacking) {
      // No blank stands in for it: an empty document saved back would replace
      // whatever the device holds.
      failedNow.push(file);
      markUnread(file, failure);
      continue;
    }
    cacheFile(file, blankShowResponse(file, outputCount));
    if (unread[file] !== undefined) markUnread(file, null);
    if (!lacking) continue;
    try {
      await ops.writeFile(file, '{"triggers":[]}');
      log(`${PREFIX}created blank ${file} on device`);
    } catch (e) {
      log(`${PREFIX}could not create blank ${file}:`, message(e));
    }
    if (!isCurrent()) return;
  }

  const triggers = Object.keys(store().deviceShowCache[id] ?? {})
    .filter(isTriggerFileName)
    .sort();
  if (isCurrent() && triggers.length > 0) input.selectTrigger(triggers[0]!);

  const failures = failedNow.map((file) => `Could not read ${file} over ${routeName}: ${unread[file]}`);
  input.setScanMessage(failures.length > 0 ? failures.join(' ') : `Loaded device data over ${routeName}.`);
  const now = store();
  log(`${PREFIX}summary`, {
    deviceId: id,
    system: now.systemByDevice[id] !== undefined,
    controllerOutputs: outputCount,
    buildInfo: now.buildInfoByDevice[id] !== undefined,
    showFilenames: now.deviceShowFilenames[id] ?? [],
    cachedFiles: Object.keys(now.deviceShowCache[id] ?? {}),
    unreadFiles: Object.keys(unread),
  });
}
