// Show files on the computer and the device's trigger library (/trigger on
// its internal flash, stored and never run): the name rules, the listing
// filter, reading and listing over Bluetooth by polling the scan snapshot,
// and the library actions with their status texts.

import type { Bridge } from '../bridge/bridge';
import { errorText, withCommandTimeout } from '../bridge/invoke';
import type { BleServiceStatus } from '../bridge/types';
import { parseFileListing } from '../bridge/device-replies';
import type { RouteId } from '../stores/routes';
import type { BleStore } from '../stores/ble-store';
import {
  libraryCopyFile,
  localShowFile,
  parseShowFile,
  showFileKey,
  type IdSource,
  type ShowResponse,
} from '../show/model';
import { sameJsonText } from '../show/timeline-view';

export const LIBRARY_STORAGE = 'SPIFFS';
export const LIBRARY_FOLDER = '/trigger';
export const LIBRARY_MAX_FILE_CHARS = 22;
export const POLL_MS = 250;
export const LISTING_POLLS = 20;
export const LISTING_MAX_MISSES = 3;
export const READ_POLLS = 24;

const fileChars = (name: string) => `${name}.json`.length;

// ---- Names ----

/** The default local file name: the extensions json, qrv and qorvishow dropped, `show` when empty, `.qrv` added. */
export function showFileName(name: string): string {
  const base = name.trim().replace(/\.(json|qrv|qorvishow)$/i, '');
  return `${base === '' ? 'show' : base}.qrv`;
}

/** A library name as typed: trimmed, a trailing .json and leading slashes removed. */
export function libraryBaseName(input: string): string {
  return input
    .trim()
    .replace(/\.json$/i, '')
    .replace(/^\/+/, '');
}

export const COLON_TEXT = "Library names cannot contain ':' — the device splits commands at colons.";

/** Why a library name cannot be saved, or null. */
export function librarySaveRefusal(name: string): string | null {
  if (name === '') return 'Enter a name for the library file.';
  if (name.includes('/')) return "Library names cannot contain '/' — the folder is one level deep.";
  // Over Bluetooth the path rides in "SAVE_FILE:<path>:<content>", split at its first colon.
  if (name.includes(':')) return COLON_TEXT;
  const n = fileChars(name);
  if (n > LIBRARY_MAX_FILE_CHARS) return `"${name}.json" is ${n} characters; the device allows 22. Use a shorter name.`;
  return null;
}

export interface PromptLine {
  text: string | null;
  /** The name is listed already: saving replaces it. */
  exists: boolean;
  /** A fault in the name itself: Save stays disabled and Enter does nothing. */
  invalid: boolean;
}

/** The line under the Filename field of the Save to Device Library prompt. */
export function promptLine(input: string, loading: boolean, files: readonly string[] | null): PromptLine {
  const name = input.trim().replace(/\.json$/i, '');
  const invalid = (text: string): PromptLine => ({ text, exists: false, invalid: true });
  if (name === '') return invalid('Enter a name.');
  if (name.includes('/')) return invalid("Names cannot contain '/'.");
  if (name.includes(':')) return invalid("Names cannot contain ':'.");
  const n = fileChars(name);
  if (n > LIBRARY_MAX_FILE_CHARS) return invalid(`${n} characters; the device allows 22.`);
  if (loading) return { text: 'Checking existing files…', exists: false, invalid: false };
  const exists = (files ?? []).some((f) => f.replace(/\.json$/i, '') === name);
  return {
    text: exists ? 'A trigger with this name is already on the device — saving will replace it.' : null,
    exists,
    invalid: false,
  };
}

/** The library name of an uploaded local file: no folder part, no qrv, qorvishow or json extension. */
export function uploadBaseName(fileName: string): string {
  const base = fileName.slice(Math.max(fileName.lastIndexOf('/'), fileName.lastIndexOf('\\')) + 1);
  return base.replace(/\.(qrv|qorvishow|json)$/i, '');
}

export function uploadRefusal(name: string): string | null {
  if (name.includes(':')) return COLON_TEXT;
  if (fileChars(name) > LIBRARY_MAX_FILE_CHARS) {
    return `"${name}" is too long for the device library (max 22 characters including ".json"). Rename the file and try again.`;
  }
  return null;
}

export const libraryPath = (name: string) => `${LIBRARY_FOLDER}/${name}.json`;
const lastSegment = (name: string) => name.slice(name.lastIndexOf('/') + 1);

/** The library's files from a listing: not directories, ending in .json, by their last segment, in locale order. */
export function libraryListing(text: string | null | undefined): string[] | null {
  const listing = parseFileListing(text);
  if (!listing) return null;
  return listing.files
    .filter((f) => f.type !== 'directory' && /\.json$/i.test(f.name))
    .map((f) => lastSegment(f.name))
    .sort((a, b) => a.localeCompare(b));
}

/** A show or library file: JSON with a non-empty `shows` list. */
export function readShowText(text: string): ShowResponse | null {
  const doc = parseShowFile(text);
  return doc && doc.shows.length > 0 ? doc : null;
}

// ---- Bluetooth polls ----

export interface PollDeps {
  /** Re-reads the scan snapshot (and stores it). */
  snapshot(): Promise<BleServiceStatus>;
  sleep(ms: number): Promise<void>;
}

const entryOf = (snapshot: BleServiceStatus | null | undefined, deviceId: string) =>
  snapshot?.discoveredDevices.find((d) => d.deviceId === deviceId) ?? null;

/**
 * The reply that the send's own answer already carries: the command done,
 * nothing pending. A device that answers within the call (v1) has its reply
 * recorded after the send cleared the previous one, so this reply is new even
 * when it repeats the remembered payload (the same listing twice in a row).
 */
function answeredReply(
  answered: BleServiceStatus | null | undefined,
  deviceId: string,
  command: string,
): string | null {
  const entry = entryOf(answered, deviceId);
  if (!entry || entry.pendingCommand || entry.lastResponseCommand !== command) return null;
  return entry.lastResponsePayload || null;
}

/**
 * Waits for the answer to LIST_FILES: the one the send answered, else up to
 * 20 polls 250 ms apart. A missing device stops; a pending command resets the
 * misses; more than three misses (no new LIST_FILES reply) stop; a new reply
 * that is not a listing stops. Stopping gives no list.
 */
export async function pollListing(
  deviceId: string,
  remembered: string | null,
  deps: PollDeps,
  answered?: BleServiceStatus | null,
): Promise<string[] | null> {
  const done = answeredReply(answered, deviceId, 'LIST_FILES');
  if (done !== null) return libraryListing(done);
  let misses = 0;
  for (let i = 0; i < LISTING_POLLS; i++) {
    await deps.sleep(POLL_MS);
    const entry = entryOf(await deps.snapshot(), deviceId);
    if (!entry) return null;
    if (entry.pendingCommand) {
      misses = 0;
      continue;
    }
    const payload = entry.lastResponsePayload;
    if (entry.lastResponseCommand !== 'LIST_FILES' || !payload || payload === remembered) {
      misses += 1;
      if (misses > LISTING_MAX_MISSES) return null;
      continue;
    }
    return libraryListing(payload);
  }
  return null;
}

export const NO_CONTENT = 'The device returned no file content.';
export const READ_TIMED_OUT = 'The device did not return the file in time.';

function fileContent(payload: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(payload);
  } catch {
    throw new Error(NO_CONTENT);
  }
  const content = (parsed as { content?: unknown } | null)?.content;
  if (typeof content !== 'string') throw new Error(NO_CONTENT);
  return content;
}

/**
 * Waits for the answer to READ_FILE: the one the send answered, else up to 24
 * polls 250 ms apart; its `content` text, else a failure.
 */
export async function pollRead(
  deviceId: string,
  remembered: string | null,
  deps: PollDeps,
  answered?: BleServiceStatus | null,
): Promise<string> {
  const done = answeredReply(answered, deviceId, 'READ_FILE');
  if (done !== null) return fileContent(done);
  for (let i = 0; i < READ_POLLS; i++) {
    await deps.sleep(POLL_MS);
    const entry = entryOf(await deps.snapshot(), deviceId);
    const payload = entry?.lastResponsePayload;
    if (
      !entry ||
      entry.pendingCommand ||
      entry.lastResponseCommand !== 'READ_FILE' ||
      !payload ||
      payload === remembered
    ) {
      continue;
    }
    return fileContent(payload);
  }
  throw new Error(READ_TIMED_OUT);
}

/**
 * One queue per device: reads over Bluetooth tell their replies apart only by
 * command name and a changed payload, so two at once could take each other's.
 */
export function perDeviceQueue() {
  const tails = new Map<string, Promise<unknown>>();
  return function run<T>(deviceId: string, task: () => Promise<T>): Promise<T> {
    const previous = tails.get(deviceId) ?? Promise.resolve();
    const next = previous.then(task, task);
    const tail = next.catch(() => {});
    tails.set(deviceId, tail);
    void tail.then(() => {
      if (tails.get(deviceId) === tail) tails.delete(deviceId);
    });
    return next;
  };
}

// ---- The library actions ----

export interface LibraryState {
  libraryFiles: string[] | null;
  libraryLoading: boolean;
  libraryError: string | null;
  libraryStatus: string | null;
  /** The library copy being read into the editor, by its name, or null. */
  libraryOpening: string | null;
}

export const INITIAL_LIBRARY_STATE: LibraryState = {
  libraryFiles: null,
  libraryLoading: false,
  libraryError: null,
  libraryStatus: null,
  libraryOpening: null,
};

/** The route-aware operations of one device that the library uses. */
export interface LibraryOperations {
  listFiles(storage: string, path: string): Promise<string>;
  readFile(file: string): Promise<string>;
  deleteFile(file: string): Promise<unknown>;
  writeFile(file: string, content: string): Promise<unknown>;
}

export interface LibraryEditorPort {
  deviceId(): string | null;
  /** The device file the editor shows. */
  selectedShowFilename(): string;
  document(): ShowResponse | null;
  /** Puts a document into the editor as loaded: the baseline moves and its first show is selected. */
  load(doc: ShowResponse): void;
  /** Whether the open document may be replaced: it holds no changes, or the user agreed to drop them. */
  mayReplace(): boolean;
  setSavingShowDeviceId(id: string | null): void;
}

export interface LibraryDeps {
  editor: LibraryEditorPort;
  ble: BleStore;
  route(deviceId: string): RouteId;
  ops(deviceId: string): LibraryOperations;
  bridge: Pick<Bridge, 'sendDeviceText' | 'getBleScanSnapshot' | 'saveShowContainerToDisk' | 'openShowFileFromDisk'>;
  sleep(ms: number): Promise<void>;
  setTimeout(fn: () => void, ms: number): unknown;
  newId: IdSource;
  /** The hook user's own state. */
  update(change: Partial<LibraryState>): void;
  /** Library reads of each device, one at a time; shared by every user of the library. */
  queue: ReturnType<typeof perDeviceQueue>;
  log?: Pick<Console, 'log' | 'warn'>;
}

const fail = (text: string) => new Error(text);

export function createTriggerLibrary(deps: LibraryDeps) {
  const { ble, bridge, editor } = deps;
  const log = deps.log ?? console;
  const message = (text: string) => ble.getState().setScanMessage(text);
  const status = (text: string) => {
    message(text);
    deps.update({ libraryStatus: text });
  };
  const stored = (snapshot: BleServiceStatus) => ble.getState().setScanSnapshot(snapshot);
  // A read holds the device's queue and, while a copy is opened, the Device
  // Library dialog: each call under it gets the command time limit, so one
  // that never settles fails the read instead of holding both for good.
  const bounded = <T>(call: Promise<T>, name: string) => withCommandTimeout(call, name);
  const pollFor = (command: string): PollDeps => ({
    async snapshot() {
      const s = await bounded(bridge.getBleScanSnapshot(), `${command} poll`);
      stored(s);
      return s;
    },
    sleep: deps.sleep,
  });
  const lastPayload = (deviceId: string) => entryOf(ble.getState().scanSnapshot, deviceId)?.lastResponsePayload ?? null;
  const isBle = (deviceId: string) => deps.route(deviceId) === 'ble';

  async function listLibrary(deviceId: string): Promise<string[]> {
    if (!isBle(deviceId)) {
      const listing = await bounded(deps.ops(deviceId).listFiles(LIBRARY_STORAGE, LIBRARY_FOLDER), 'list_files');
      const names = libraryListing(listing);
      if (!names) throw fail('Could not read the library listing.');
      return names;
    }
    return deps.queue(deviceId, async () => {
      const remembered = lastPayload(deviceId);
      const answered = await bounded(
        bridge.sendDeviceText(
          deviceId,
          `LIST_FILES:${JSON.stringify({ storage: LIBRARY_STORAGE, path: LIBRARY_FOLDER })}`,
        ),
        'LIST_FILES',
      );
      stored(answered);
      return (await pollListing(deviceId, remembered, pollFor('LIST_FILES'), answered)) ?? [];
    });
  }

  async function readLibraryFile(deviceId: string, path: string): Promise<string> {
    if (!isBle(deviceId)) return bounded(deps.ops(deviceId).readFile(path), 'read_file');
    return deps.queue(deviceId, async () => {
      const remembered = lastPayload(deviceId);
      const answered = await bounded(
        bridge.sendDeviceText(deviceId, `READ_FILE:${JSON.stringify({ path })}`),
        'READ_FILE',
      );
      stored(answered);
      return pollRead(deviceId, remembered, pollFor('READ_FILE'), answered);
    });
  }

  async function writeLibraryFile(deviceId: string, path: string, content: string): Promise<unknown> {
    if (!isBle(deviceId)) return deps.ops(deviceId).writeFile(path, content);
    stored(await bridge.sendDeviceText(deviceId, `SAVE_FILE:${path}:${content}`));
    return null;
  }

  async function refreshLibrary(): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    deps.update({ libraryLoading: true, libraryError: null });
    try {
      deps.update({ libraryFiles: await listLibrary(deviceId) });
    } catch (e) {
      deps.update({ libraryError: errorText(e) });
    } finally {
      deps.update({ libraryLoading: false });
    }
  }

  async function executeSaveTriggerToLibrary(input: string): Promise<void> {
    const deviceId = editor.deviceId();
    const doc = editor.document();
    if (!deviceId || !doc) return;
    const name = libraryBaseName(input);
    const refusal = librarySaveRefusal(name);
    if (refusal) {
      message(refusal);
      return;
    }
    const path = libraryPath(name);
    const content = JSON.stringify(libraryCopyFile(doc, deps.newId));
    editor.setSavingShowDeviceId(deviceId);
    const ble_ = isBle(deviceId);
    try {
      if (!ble_) {
        message(`Saving ${path} to the device library over WiFi…`);
        const md5 = await deps.ops(deviceId).writeFile(path, content);
        message(
          typeof md5 === 'string' && md5 !== ''
            ? `Saved ${path} (md5 ${md5.slice(0, 8)}). Library files are stored, not run.`
            : `Saved ${path}. Library files are stored, not run.`,
        );
      } else {
        ble.getState().setBleExclusiveDeviceId(deviceId);
        message(`Uploading ${path} to the device library…`);
        stored(await bridge.sendDeviceText(deviceId, `SAVE_FILE:${path}:${content}`));
        message(`Saved ${path}. Library files are stored, not run.`);
        deps.setTimeout(
          () =>
            void pollFor('SAVE_FILE')
              .snapshot()
              .catch(() => {}),
          800,
        );
      }
    } catch (e) {
      message(`Library save failed: ${errorText(e)}`);
    } finally {
      editor.setSavingShowDeviceId(null);
      if (ble_) ble.getState().setBleExclusiveDeviceId(null);
    }
  }

  /**
   * Reads a library copy into the editor. The question about the open
   * document's changes is asked before the read, which over Bluetooth takes
   * seconds; the copy is loaded only into the device and file it was asked
   * for, and only while that document is as it was then. Answers whether the
   * open went ahead (false when there is no device or the user kept the open
   * document).
   */
  async function openLibraryFile(fileName: string): Promise<boolean> {
    const deviceId = editor.deviceId();
    if (!deviceId || !editor.mayReplace()) return false;
    const asked = { fileKey: showFileKey(editor.selectedShowFilename()), document: editor.document() };
    const base = lastSegment(fileName);
    const label = base.replace(/\.json$/i, '');
    deps.update({ libraryOpening: label });
    message(`Opening ${label} from the device library…`);
    try {
      const doc = readShowText(await readLibraryFile(deviceId, `${LIBRARY_FOLDER}/${base}`));
      if (!doc) {
        message(`${label} could not be read as a trigger file.`);
      } else if (editor.deviceId() !== deviceId || showFileKey(editor.selectedShowFilename()) !== asked.fileKey) {
        message(`Did not open ${label}: another device or trigger file was opened while it was read.`);
      } else if (!sameJsonText(editor.document(), asked.document)) {
        message(`Did not open ${label}: the open trigger was edited while it was read.`);
      } else {
        editor.load(doc);
        message(`Opened ${label} from the device library — a copy, not the running trigger.`);
      }
    } catch (e) {
      message(`Could not open ${label}: ${errorText(e)}`);
    } finally {
      deps.update({ libraryOpening: null });
    }
    return true;
  }

  async function downloadLibraryFile(fileName: string): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    const base = lastSegment(fileName);
    const label = base.replace(/\.json$/i, '');
    status(`Reading ${label} from the device…`);
    try {
      const text = await readLibraryFile(deviceId, `${LIBRARY_FOLDER}/${base}`);
      const path = await bridge.saveShowContainerToDisk(showFileName(base), text);
      status(path ? `Saved ${label} to: ${path}` : 'Download cancelled.');
    } catch (e) {
      status(`Could not download ${label}: ${errorText(e)}`);
    }
  }

  async function uploadToLibrary(): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    try {
      const picked = await bridge.openShowFileFromDisk('Choose Trigger File');
      if (!picked) return;
      const name = uploadBaseName(picked.name);
      const refusal = uploadRefusal(name);
      if (refusal) {
        message(refusal);
        return;
      }
      if (!readShowText(picked.json)) {
        message(`${picked.name} is not a trigger file.`);
        return;
      }
      message(isBle(deviceId) ? `Uploading ${name} to the device…` : `Writing ${name} to the device…`);
      await writeLibraryFile(deviceId, libraryPath(name), picked.json);
      status(`${name} is now in the device library.`);
      await refreshLibrary();
    } catch (e) {
      status(`Upload failed: ${errorText(e)}`);
    }
  }

  async function deleteLibraryFile(fileName: string): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    const base = lastSegment(fileName);
    const label = base.replace(/\.json$/i, '');
    const path = `${LIBRARY_FOLDER}/${base}`;
    status(`Deleting ${label} from the device…`);
    log.log(`[trigger-library] delete → route=${deps.route(deviceId)} path=${path}`);
    try {
      if (isBle(deviceId)) stored(await bridge.sendDeviceText(deviceId, `DELETE_FILE:${JSON.stringify({ path })}`));
      else await deps.ops(deviceId).deleteFile(path);
      status(`Deleted ${label} from the device library.`);
      await refreshLibrary();
    } catch (e) {
      status(`Could not delete ${label}: ${errorText(e)}`);
    }
  }

  return {
    refreshLibrary,
    executeSaveTriggerToLibrary,
    openLibraryFile,
    downloadLibraryFile,
    uploadToLibrary,
    deleteLibraryFile,
    /** For tests and callers that read a copy: one file's text, serialised per device over Bluetooth. */
    readLibraryFile,
  };
}

export type TriggerLibrary = ReturnType<typeof createTriggerLibrary>;

// ---- Local show files ----

export interface FileActionDeps {
  editor: LibraryEditorPort;
  ble: BleStore;
  bridge: Pick<Bridge, 'saveShowContainerToDisk' | 'openShowFileFromDisk'>;
  /** Opens the Save to Device Library prompt with a starting name. */
  openSavePrompt(basename: string): void;
}

export function createShowFileActions(deps: FileActionDeps) {
  const message = (text: string) => deps.ble.getState().setScanMessage(text);

  async function handleOpenLocalFile(): Promise<void> {
    if (!deps.editor.mayReplace()) return;
    let picked;
    try {
      picked = await deps.bridge.openShowFileFromDisk();
    } catch (e) {
      message(`Failed to open show file: ${errorText(e)}`);
      return;
    }
    if (!picked) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(picked.json);
    } catch {
      message(`Failed to parse ${picked.name} as a show file.`);
      return;
    }
    const shows = (parsed as { shows?: unknown } | null)?.shows;
    if (!Array.isArray(shows) || shows.length === 0) {
      message("Invalid show file: missing or empty 'shows' array.");
      return;
    }
    deps.editor.load(parsed as ShowResponse);
    message(`Loaded show from local file: ${picked.name}`);
  }

  async function handleSaveToLocalFile(): Promise<void> {
    const doc = deps.editor.document();
    if (!doc) return;
    try {
      const path = await deps.bridge.saveShowContainerToDisk(
        showFileName(deps.editor.selectedShowFilename()),
        JSON.stringify(localShowFile(doc)),
      );
      message(path ? `Saved show to: ${path}` : 'Save cancelled.');
    } catch (e) {
      message(`Failed to save file: ${errorText(e)}`);
    }
  }

  function handleSaveToDeviceLibrary(): void {
    if (!deps.editor.deviceId() || !deps.editor.document()) return;
    deps.openSavePrompt(deps.editor.selectedShowFilename().replace(/\.json$/i, ''));
  }

  return { handleOpenLocalFile, handleSaveToLocalFile, handleSaveToDeviceLibrary };
}
