// Carries out the one next step of a device's Bluetooth file load: sends its
// command under a time limit, stores the answered snapshot and sets the marks
// the reply router and the next run read. Replies are applied by the router;
// the store changes they make are what runs the next step, or, when they come
// while a request is pending, that request's end.

import { BleTimeoutError, withCommandTimeout } from '../bridge/invoke';
import type { BleFileCache, BleServiceStatus } from '../bridge/types';
import type { ShowResponse } from '../show/model';
import type { DeviceDataState } from '../stores/device-data-store';
import { setterName } from '../stores/setters';
import { checkCache, md5Keys, nextBootstrapStep, seededTrigger, type BootstrapMarks, type Progress } from './bootstrap';
import { controllerDeclaresOutputs } from './controller-file';
import { isTriggerFileName, sortListing } from './lan-load';
import { parseFileListing } from '../bridge/device-replies';
import type { RouterMarks } from './reply-router';

export const LIST_FILES_TEXT = `LIST_FILES:${JSON.stringify({ storage: 'SPIFFS', path: '/' })}`;
const MD5_POLL_EVERY_MS = 200;
const MD5_POLL_FOR_MS = 4000;
const WATCHDOG_MS = 20_000;

export interface BootstrapEnv {
  bridge: {
    sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
    getBleScanSnapshot(): Promise<BleServiceStatus>;
    loadBleFileCache(deviceId: string): Promise<BleFileCache>;
    logToBackend(message: string): Promise<void>;
  };
  data: { getState(): DeviceDataState };
  setScanSnapshot(snapshot: BleServiceStatus): void;
  setScanMessage(text: string): void;
  /** The device's `lastResponsePayload` in the stored snapshot. */
  lastPayload(deviceId: string): string | null;
  setProgress(progress: Progress | null): void;
  selectShowFile(file: string): void;
  selectInputTab(tab: number): void;
  marks: BootstrapMarks;
  routerMarks: RouterMarks;
  inFlight: { current: boolean };
  bumpRetry(): void;
  timeZone(): string;
  sleep(ms: number): Promise<void>;
  setTimeout(fn: () => void, ms: number): void;
  log(...args: unknown[]): void;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function replyOf(snapshot: BleServiceStatus | null | undefined, id: string, command: string): string | null {
  const entry = snapshot?.discoveredDevices?.find((d) => d.deviceId === id);
  return entry && entry.lastResponseCommand === command && typeof entry.lastResponsePayload === 'string'
    ? entry.lastResponsePayload
    : null;
}

/** Forgets what a device's load has requested and applied, for a full reload. */
export function forgetDeviceMarks(id: string, marks: BootstrapMarks, routerMarks: RouterMarks): void {
  for (const set of [marks.showRequested, marks.listingRequested, marks.controllerRequested, marks.firstSelectionMade])
    set.delete(id);
  marks.triggerRequested.delete(id);
  marks.listedTriggers.delete(id);
  routerMarks.showDiscoverySent.delete(id);
  delete routerMarks.showLoadingFilename[id];
  delete routerMarks.triggerFileLoading[id];
  delete routerMarks.triggerPayloadAtSend[id];
  forgetProcessed(id, routerMarks);
}

function forgetProcessed(id: string, routerMarks: RouterMarks): void {
  for (const table of [routerMarks.showProcessedPayload, routerMarks.triggerProcessedPayload]) {
    for (const key of Object.keys(table)) if (key === id || key.startsWith(`${id}:`)) delete table[key];
  }
}

const RELOADED_KEYS = [
  'deviceMd5sByDevice',
  'deviceShowCache',
  'deviceShowFilenames',
  'controllerByDevice',
  'controllerPayloadByDevice',
  'triggerByDevice',
  'systemByDevice',
  'wifiByDevice',
  'wifiStatusByDevice',
  'ambientStorageInfoByDevice',
  'ambientBrowserByDevice',
  'ambientAudioStateByDevice',
] as const;

/**
 * The full reload of a device: everything read from it is forgotten and the
 * next cache check takes nothing from the cache. A request still pending may
 * answer later; its snapshot is stored, but no mark awaits it any more.
 */
export function refreshDeviceFiles(env: BootstrapEnv, id: string): void {
  env.marks.forcedRefresh.add(id);
  forgetDeviceMarks(id, env.marks, env.routerMarks);
  const store = env.data.getState() as unknown as Record<
    string,
    (u: (all: Record<string, unknown>) => unknown) => void
  >;
  for (const key of RELOADED_KEYS) {
    store[setterName(key)]!((all) => {
      const { [id]: _gone, ...rest } = all;
      return rest;
    });
  }
  env.inFlight.current = false;
  env.setProgress(null);
  env.setScanMessage(`Refreshing data from ${id}…`);
}

/**
 * Runs the next step of the device's load, unless a request of the load is
 * pending: then the step runs once that request is done. The store change
 * behind such a run (an answer the router took from a snapshot read before
 * the request's own call returned) is not made again, so nothing else would
 * run the load on.
 */
export async function runBootstrapStep(env: BootstrapEnv, id: string): Promise<void> {
  if (env.inFlight.current) {
    env.marks.askedWhileBusy.add(id);
    return;
  }
  await runStep(env, id);
  if (env.inFlight.current || env.marks.askedWhileBusy.size === 0) return;
  env.marks.askedWhileBusy.clear();
  env.bumpRetry();
}

async function runStep(env: BootstrapEnv, id: string): Promise<void> {
  const { data, marks, routerMarks } = env;
  const state = data.getState();
  const md5s = (state.deviceMd5sByDevice as Record<string, Record<string, string> | null>)[id];
  const step = nextBootstrapStep(
    id,
    {
      md5s,
      showCache: state.deviceShowCache[id],
      showFilenames: state.deviceShowFilenames[id],
      controller: state.controllerByDevice[id],
    },
    marks,
  );
  const cacheFile = (file: string, doc: ShowResponse) =>
    data.getState().setDeviceShowCache((all) => ({ ...all, [id]: { ...(all[id] ?? {}), [file]: doc } }));
  const send = async (text: string, label: string, limitMs: number) => {
    const snapshot = await withCommandTimeout(env.bridge.sendDeviceText(id, text), label, limitMs);
    env.inFlight.current = false;
    return snapshot;
  };

  switch (step.kind) {
    case 'wait':
      return;
    case 'cache-check':
      env.setProgress(step.progress);
      env.inFlight.current = true;
      setMd5s(env, id, null);
      return cacheCheck(env, id);
    case 'show': {
      env.setProgress(step.progress);
      env.inFlight.current = true;
      marks.showRequested.add(id);
      routerMarks.showLoadingFilename[id] = 'show.json';
      forgetProcessed(id, routerMarks);
      env.selectShowFile('show.json');
      env.setScanMessage(`${step.progress.label} from ${id}...`);
      try {
        env.setScanSnapshot(await send('GET_SHOW:msgpack', 'GET_SHOW', 25_000));
        env.setTimeout(() => {
          if (routerMarks.showLoadingFilename[id] === undefined) return;
          delete routerMarks.showLoadingFilename[id];
          marks.showRequested.delete(id);
          env.bumpRetry();
        }, WATCHDOG_MS);
      } catch (e) {
        env.inFlight.current = false;
        delete routerMarks.showLoadingFilename[id];
        if (e instanceof BleTimeoutError) {
          env.setProgress(null);
          env.setScanMessage('Timed out waiting for show.json — press ↺ Refresh to retry');
        } else {
          marks.showRequested.delete(id);
          cacheFile('show.json', { shows: [] });
          env.setScanMessage(`Auto-load show.json failed: ${errorText(e)}`);
        }
      }
      return;
    }
    case 'listing': {
      env.setProgress(step.progress);
      env.inFlight.current = true;
      marks.listingRequested.add(id);
      routerMarks.showDiscoverySent.add(id);
      env.setScanMessage(`Discovering show files on ${id}...`);
      try {
        const snapshot = await send(LIST_FILES_TEXT, 'LIST_FILES', 15_000);
        const reply = replyOf(snapshot, id, 'LIST_FILES');
        // The discovery's listing is not the storage browser's to show.
        if (reply !== null) routerMarks.browserProcessedPayload[id] = reply;
        const listing = parseFileListing(reply);
        const names = (listing?.files ?? []).map((f) => f.name);
        marks.listedTriggers.set(id, sortListing(names).triggerFiles);
        env.setScanSnapshot(snapshot);
        if (listing) discoverShowFiles(env, id, names);
      } catch (e) {
        env.inFlight.current = false;
        marks.listingRequested.delete(id);
        routerMarks.showDiscoverySent.delete(id);
        data.getState().setDeviceShowFilenames((all) => ({ ...all, [id]: ['show.json'] }));
        env.setScanMessage(
          e instanceof BleTimeoutError
            ? 'File discovery timed out — falling back to show.json'
            : `Show discovery failed: ${errorText(e)}`,
        );
      }
      return;
    }
    case 'controller': {
      env.setProgress(step.progress);
      env.inFlight.current = true;
      marks.controllerRequested.add(id);
      env.setScanMessage(`${step.progress.label} from ${id}...`);
      try {
        env.setScanSnapshot(await send('GET_CONTROLLER', 'GET_CONTROLLER', 15_000));
        env.setTimeout(() => {
          marks.controllerRequested.delete(id);
          env.bumpRetry();
        }, WATCHDOG_MS);
      } catch (e) {
        env.inFlight.current = false;
        marks.controllerRequested.delete(id);
        env.setProgress(null);
        env.setScanMessage(
          e instanceof BleTimeoutError
            ? 'GET_CONTROLLER timed out — press ↺ Refresh to retry'
            : `GET_CONTROLLER failed: ${errorText(e)}`,
        );
      }
      return;
    }
    case 'trigger-wait':
      env.setProgress(step.progress);
      return;
    case 'no-controller':
      env.setProgress(null);
      env.setScanMessage(`Couldn't read controller settings — ${step.file} not created.`);
      return;
    case 'trigger-seed':
      env.setProgress(step.progress);
      cacheFile(step.file, seededTrigger(step.file, state.controllerByDevice[id]));
      return;
    case 'trigger-request': {
      const { file } = step;
      env.inFlight.current = true;
      const requested = marks.triggerRequested.get(id) ?? new Set<string>();
      requested.add(file);
      marks.triggerRequested.set(id, requested);
      routerMarks.triggerFileLoading[id] = file;
      routerMarks.triggerPayloadAtSend[id] = env.lastPayload(id) ?? '';
      env.setProgress(step.progress);
      env.setScanMessage(`${step.progress.label} from ${id}...`);
      const text = `GET_TRIGGER:msgpack:/${file}`;
      try {
        const snapshot = await send(text, text, 15_000);
        delete routerMarks.triggerPayloadAtSend[id];
        env.setScanSnapshot(snapshot);
      } catch (e) {
        env.inFlight.current = false;
        requested.delete(file);
        delete routerMarks.triggerFileLoading[id];
        const controller = data.getState().controllerByDevice[id];
        if (!controllerDeclaresOutputs(controller)) {
          env.setScanMessage(`Couldn't read controller settings — ${file} not created.`);
        } else {
          cacheFile(file, seededTrigger(file, controller));
          env.setScanMessage(
            e instanceof BleTimeoutError
              ? `Timed out loading ${file} — skipping`
              : `Failed to load ${file}: ${errorText(e)}`,
          );
        }
      }
      return;
    }
    case 'done': {
      env.setProgress(null);
      if (marks.firstSelectionMade.has(id)) return;
      marks.firstSelectionMade.add(id);
      const triggers = Object.keys(data.getState().deviceShowCache[id] ?? {})
        .filter(isTriggerFileName)
        .sort();
      if (triggers.length > 0) {
        env.selectShowFile(triggers[0]!);
        env.selectInputTab(0);
      }
      return;
    }
  }
}

function setMd5s(env: BootstrapEnv, id: string, md5s: Record<string, string> | null): void {
  env.data.getState().setDeviceMd5sByDevice((all) => ({ ...all, [id]: md5s as Record<string, string> }));
}

/** Stores the show file list of the discovery listing. */
function discoverShowFiles(env: BootstrapEnv, id: string, names: string[]): void {
  if (env.data.getState().deviceShowFilenames[id] !== undefined) return;
  env.log('[show-bootstrap] LIST_FILES response parsed, found files:', names);
  const { showFiles } = sortListing(names.map((n) => (n.replace(/^\/+/, '') === '' ? 'show.json' : n)));
  env.data.getState().setDeviceShowFilenames((all) => ({ ...all, [id]: showFiles }));
  env.setScanMessage(`Found ${showFiles.length} show file(s) on ${id}.`);
}

async function cacheCheck(env: BootstrapEnv, id: string): Promise<void> {
  const debug = (line: string) => void env.bridge.logToBackend(line);
  let md5s: Record<string, string> = {};
  try {
    try {
      const answered = await withCommandTimeout(env.bridge.sendDeviceText(id, 'GET_MD5S'), 'GET_MD5S', 12_000);
      env.setScanSnapshot(answered);
      let payload = replyOf(answered, id, 'GET_MD5S');
      for (let waited = 0; payload === null && waited < MD5_POLL_FOR_MS; waited += MD5_POLL_EVERY_MS) {
        await env.sleep(MD5_POLL_EVERY_MS);
        const polled = await withCommandTimeout(env.bridge.getBleScanSnapshot(), 'GET_MD5S poll', 3000);
        payload = replyOf(polled, id, 'GET_MD5S');
        if (payload !== null) env.setScanSnapshot(polled);
      }
      if (payload !== null) md5s = md5Keys(JSON.parse(payload));
    } catch (e) {
      env.log('[cache] GET_MD5S failed:', errorText(e));
    }
    const keys = Object.keys(md5s);
    debug(`[cache] ${id}: GET_MD5S keys=[${keys.length > 0 ? keys.join(', ') : 'none'}]`);
    if (env.marks.forcedRefresh.has(id)) {
      env.marks.forcedRefresh.delete(id);
      debug(`[cache] ${id}: forced refresh — skipping cache, re-downloading everything`);
      return;
    }
    let cache: BleFileCache | null = null;
    try {
      cache = await withCommandTimeout(env.bridge.loadBleFileCache(id), 'loadBleFileCache', 5000);
    } catch (e) {
      env.log('[cache] loadBleFileCache failed:', errorText(e));
    }
    const found = checkCache(id, md5s, cache, env.timeZone());
    for (const line of found.lines) debug(line);
    const store = env.data.getState();
    const { controller, controllerPayload, system } = found;
    if (controller && controllerPayload !== null) {
      store.setControllerByDevice((all) => ({ ...all, [id]: controller as never }));
      store.setControllerPayloadByDevice((all) => ({ ...all, [id]: controllerPayload }));
    }
    if (system) store.setSystemByDevice((all) => ({ ...all, [id]: system as never }));
    if (Object.keys(found.showCache).length > 0) {
      store.setDeviceShowCache((all) => ({ ...all, [id]: { ...(all[id] ?? {}), ...found.showCache } }));
    }
  } finally {
    env.inFlight.current = false;
    setMd5s(env, id, md5s);
  }
}
