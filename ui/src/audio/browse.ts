// Lists one folder of a device's storage for the audio browser: from this
// computer's folder for the local storage, from the folder cache when it was
// read before, over the LAN for a device on a network route, else with a
// LIST_FILES device text whose answer is polled from the scan snapshot. A
// device still answering another command parks the browse until it is idle.

import { errorText } from '../bridge/invoke';
import { parseFileListing, type FileEntry } from '../bridge/device-replies';
import type { BleServiceStatus } from '../bridge/types';
import type { RouteId } from '../stores/routes';
import type { AmbientBrowserState } from '../stores/device-data-store';
import {
  MEDIA_FOLDER,
  browserState,
  folderCacheKey,
  internalAudioEntries,
  normalizePath,
  readStorage,
  sortEntries,
  storageLabel,
} from './rules';

export const LIST_POLLS = 20;
export const LIST_POLL_MS = 250;
/** Polls without a new answer after which the device counts as silent. */
const IDLE_POLLS = 3;

export interface PendingBrowse {
  deviceId: string;
  storage: string;
  path: string;
}

/** The holders the browser shares with the bootstrap and the reply router. */
export interface BrowserHolders {
  /** "{deviceId}:{storage}:{path}" → the folder's entries. */
  fileCache: Record<string, FileEntry[]>;
  /** Per device: the LIST_FILES payload already taken from the snapshot. */
  processedPayload: Record<string, string>;
  pending: { current: PendingBrowse | null };
}

export interface BrowseEnv {
  holders: BrowserHolders;
  /** The device open in the workspace, its route and the command it is still answering. */
  openDevice(): { deviceId: string | null; route: RouteId; activeCommand: string | null };
  browser(deviceId: string): AmbientBrowserState | undefined;
  setBrowser(deviceId: string, state: AmbientBrowserState): void;
  say(text: string): void;
  setSnapshot(snapshot: BleServiceStatus): void;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  getSnapshot(): Promise<BleServiceStatus>;
  /** `list_files` on the open device's network route: the answer's data as text. */
  listFiles(storage: string, path: string): Promise<string>;
  local: { hasLocalLibrary(): boolean; listLocalFolder(path: string): FileEntry[] };
  sleep(ms: number): Promise<void>;
}

const entryWord = (n: number) => (n === 1 ? 'entry' : 'entries');

export async function browse(env: BrowseEnv, deviceId: string, storageName: string, path: string): Promise<void> {
  const storage = readStorage(storageName);
  const previous = env.browser(deviceId);

  if (storage === 'LOCAL') {
    const folder = normalizePath(path);
    const chosen = env.local.hasLocalLibrary();
    const entries = sortEntries(env.local.listLocalFolder(folder));
    env.setBrowser(
      deviceId,
      browserState('LOCAL', folder, {
        entries,
        error: chosen ? null : 'No folder chosen yet — pick one to browse your own MP3s.',
        loaded: true,
      }),
    );
    env.say(
      chosen
        ? `Loaded ${entries.length} ${entryWord(entries.length)} from ${folder}.`
        : 'Choose a folder on this computer to browse.',
    );
    return;
  }

  const folder = storage === 'SPIFFS' ? MEDIA_FOLDER : normalizePath(path);
  const shape = (entries: FileEntry[]) => sortEntries(storage === 'SPIFFS' ? internalAudioEntries(entries) : entries);
  const label = storageLabel(storage);
  const key = folderCacheKey(deviceId, storage, folder);
  const keep = { entries: previous?.entries ?? [] };
  const open = env.openDevice();
  const isOpen = open.deviceId === deviceId;

  if (isOpen && open.activeCommand) {
    env.setBrowser(
      deviceId,
      browserState(storage, folder, { ...keep, loading: true, loaded: previous?.loaded ?? false }),
    );
    env.holders.pending.current = { deviceId, storage, path: folder };
    return;
  }

  const cached = env.holders.fileCache[key];
  if (cached) {
    env.setBrowser(deviceId, browserState(storage, folder, { entries: cached, loaded: true }));
    env.say(`Loaded ${label} files from ${folder} (cached).`);
    return;
  }

  env.setBrowser(
    deviceId,
    browserState(storage, folder, { ...keep, loading: true, loaded: previous?.loaded ?? false }),
  );
  env.say(`Loading ${label} files from ${folder}...`);

  const fail = (error: string) => env.setBrowser(deviceId, browserState(storage, folder, { error }));
  const loadedFrom = (files: FileEntry[], error: string | null) => {
    const entries = shape(files);
    env.holders.fileCache[key] = entries;
    env.setBrowser(deviceId, browserState(storage, folder, { entries, error, loaded: true }));
    env.say(`Loaded ${entries.length} file(s) from ${label} ${folder}.`);
  };

  if (isOpen && open.route !== 'ble') {
    try {
      const listing = parseFileListing(await env.listFiles(storage, folder));
      if (!listing) {
        fail('Failed to parse file list response.');
        env.say('list_files response could not be parsed.');
        return;
      }
      loadedFrom(listing.files, listing.error ?? null);
    } catch (e) {
      const error = errorText(e);
      fail(error);
      env.say(`list_files failed: ${error}`);
    }
    return;
  }

  const refresh = async () => {
    try {
      env.setSnapshot(await env.getSnapshot());
    } catch (e) {
      console.log('[ambient-browser] snapshot refresh failed:', e);
    }
  };

  try {
    env.setSnapshot(await env.sendDeviceText(deviceId, `LIST_FILES:${JSON.stringify({ storage, path: folder })}`));
    env.say(`LIST_FILES sent to ${deviceId}. Waiting for file list…`);
  } catch (e) {
    const error = errorText(e);
    env.setBrowser(deviceId, browserState(storage, folder, { ...keep, error }));
    await refresh();
    env.say(`LIST_FILES failed: ${error}`);
    return;
  }

  let idle = 0;
  for (let poll = 0; poll < LIST_POLLS; poll++) {
    await env.sleep(LIST_POLL_MS);
    let snapshot: BleServiceStatus;
    try {
      snapshot = await env.getSnapshot();
    } catch (e) {
      console.log('[ambient-browser] snapshot poll failed:', e);
      continue;
    }
    env.setSnapshot(snapshot);
    const entry = snapshot.discoveredDevices.find((d) => d.deviceId === deviceId);
    if (!entry) break;
    if (entry.pendingCommand) {
      idle = 0;
      continue;
    }
    idle += 1;
    const payload = entry.lastResponsePayload;
    if (entry.lastResponseCommand === 'LIST_FILES' && payload) {
      if (env.holders.processedPayload[deviceId] !== payload) {
        env.holders.processedPayload[deviceId] = payload;
        const listing = parseFileListing(payload);
        if (listing) loadedFrom(listing.files, listing.error ?? null);
        else {
          fail('Failed to parse file list response.');
          env.say('LIST_FILES response could not be parsed.');
        }
        return;
      }
    }
    if (idle > IDLE_POLLS) break;
  }

  const filled = env.holders.fileCache[key];
  if (filled) {
    env.setBrowser(deviceId, browserState(storage, folder, { entries: filled, loaded: true }));
    env.say(`Loaded ${filled.length} file(s) from ${label} ${folder}.`);
  } else {
    env.setBrowser(deviceId, browserState(storage, folder, { ...keep, error: 'Timed out waiting for file list.' }));
    env.say('LIST_FILES timed out waiting for response.');
  }
  await refresh();
}

/**
 * The parked browse to run now, if any: only for the open device once it takes
 * commands over Bluetooth with nothing active and no file load running; a
 * browse parked for another device is dropped.
 */
export function takePendingBrowse(
  holder: BrowserHolders['pending'],
  facts: {
    deviceId: string | null;
    controllable: boolean;
    route: RouteId;
    activeCommand: string | null;
    loading: boolean;
  },
): PendingBrowse | null {
  const pending = holder.current;
  if (
    !pending ||
    !facts.deviceId ||
    !facts.controllable ||
    facts.route !== 'ble' ||
    facts.activeCommand ||
    facts.loading
  )
    return null;
  holder.current = null;
  return pending.deviceId === facts.deviceId ? pending : null;
}
