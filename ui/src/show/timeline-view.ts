// The rules behind the timeline view that need no component: which cached
// document is open, how it is loaded into the editor, which show is selected,
// and whether the document differs from what was loaded or last saved.

import { asArray, blankShowResponse, mapShows, showFileKey, type Show, type ShowResponse } from './model';

/**
 * The cached document of the open file: the per-file cache, else, for
 * show.json only, the device's last show response (that is the device's
 * show.json as last read; a late Bluetooth answer may land there without being
 * filed in the cache). Another file never falls back to it: the editor would
 * show, and send, show.json's content under that file's name.
 */
export function cachedDocumentOf(
  deviceId: string | null,
  fileName: string,
  showCache: Readonly<Record<string, Readonly<Record<string, ShowResponse>>>>,
  lastShowResponses: Readonly<Record<string, ShowResponse>>,
): ShowResponse | null {
  if (!deviceId) return null;
  const files = Object.hasOwn(showCache, deviceId) ? showCache[deviceId] : undefined;
  const key = showFileKey(fileName);
  if (files && Object.hasOwn(files, key) && files[key]) return files[key] as ShowResponse;
  if (key !== 'show.json') return null;
  return Object.hasOwn(lastShowResponses, deviceId) ? (lastShowResponses[deviceId] as ShowResponse) : null;
}

/**
 * What a file the device holds but that could not be read opens with: a blank
 * named after that file, or nothing while the output count is unknown. It is
 * not cached, so the file still counts as unread and the next load reads it.
 */
export function unreadFileBlank(fileName: string, outputCount: number | null): ShowResponse | null {
  return outputCount === null ? null : blankShowResponse(showFileKey(fileName), outputCount);
}

/** What the load rule looks at: the open device, the open file's key and its cached document. */
export interface OpenFile {
  deviceId: string | null;
  fileKey: string;
  cached: ShowResponse | null;
  /**
   * The device's copy of the file as last read or written: `cached`, or,
   * while a reload has dropped the file's cache entry, the copy it held
   * before. A copy from elsewhere (the device's library, a local file) is
   * never this, whatever the editor has opened over the file.
   */
  deviceCopy: ShowResponse | null;
}

/** The open file as the load rule sees it next, remembering the device's copy across a dropped cache entry. */
export function openFileAfter(previous: OpenFile | null, next: Omit<OpenFile, 'deviceCopy'>): OpenFile {
  const sameFile = previous !== null && previous.deviceId === next.deviceId && previous.fileKey === next.fileKey;
  return { ...next, deviceCopy: next.cached ?? (sameFile ? previous.deviceCopy : null) };
}

export interface EditorDocument {
  document: ShowResponse | null;
  /** What the unsaved flag compares the document with: the device's copy as last read or sent, or the copy opened. */
  baseline: ShowResponse | null;
  /**
   * The copy the document's edits were made over: the baseline itself (the
   * very object), unless a re-read brought another copy of the file while
   * the edits were kept.
   */
  loaded: ShowResponse | null;
}

/** The editor document after a load, with what the status line tells the user of it (null: nothing). */
export interface LoadedDocument extends EditorDocument {
  notice: string | null;
}

/**
 * Whether the device's copy changed under the document's kept edits since
 * the document was loaded. Worked out once, when a read moves the baseline:
 * the load rule keeps `loaded` the very baseline object unless the texts
 * differ, so that this costs nothing however often it is asked.
 */
export function changedOnDevice(open: Pick<EditorDocument, 'baseline' | 'loaded'>): boolean {
  return open.loaded !== null && open.baseline !== null && open.loaded !== open.baseline;
}

const copyOf = (doc: ShowResponse) => JSON.parse(JSON.stringify(doc)) as ShowResponse;

/** A document loaded as it is: a copy of it is the document, the baseline and what the edits start from. */
function loadedAs(cached: ShowResponse | null, notice: string | null = null): LoadedDocument {
  const copy = cached === null ? null : copyOf(cached);
  return { document: copy, baseline: copy, loaded: copy, notice };
}

/**
 * The editor document after the open device, the open file, its cached
 * document or the editor's own document changed: a deep copy of the cached
 * document, which is also the baseline, or nothing when there is none. Null
 * when the editor keeps what it holds:
 * - nothing was read (the same device, file and very same cached object), so
 *   that edits survive unrelated updates;
 * - the read brought the device's copy as it was last read or written, or
 *   the baseline's very text: nothing changed on the device, so nothing
 *   comes in (an opened library copy or local file stays open);
 * - the same file of the same device was read again (a refresh, a reload
 *   after a reconnect, a re-read over WiFi, its cache entry dropped for a
 *   reload) while the editor holds unsaved changes: what the user typed is
 *   theirs until they open the file again or agree to discard it, which sets
 *   the document back to its baseline first.
 * A re-read that brings another copy than the device's last while edits are
 * kept keeps the document and makes that copy the baseline, so that the
 * unsaved flag and a Send compare with what the device holds now, and says
 * so. Once nothing is left of the edits (the document is again the copy they
 * were made over) the device's copy comes in, as it would have had there
 * been no edits, but only once the user is done: while `atWork` (a field of
 * the editor has the focus, or holds text not yet written in) the document
 * counts as edited, so that nothing replaces the text under the caret.
 * Another device or another file replaces the document: the user chose it,
 * and the switch asked before dropping anything.
 */
export function loadOpenFile(
  previous: OpenFile | null,
  next: OpenFile,
  open: EditorDocument,
  atWork = false,
): LoadedDocument | null {
  const sameFile = previous !== null && previous.deviceId === next.deviceId && previous.fileKey === next.fileKey;
  if (!sameFile) return loadedAs(next.cached);
  const changed = changedOnDevice(open);
  // Walks only what an edit replaced: the document is made from `loaded`.
  const edited = () => hasUnsavedChanges(open.document, open.loaded) || (changed && atWork);
  // Nothing read: only a document over a changed copy has anything to weigh.
  if (previous.cached === next.cached) {
    if (!changed || edited()) return null;
    const baseline = open.baseline;
    return { document: baseline, baseline, loaded: baseline, notice: nothingLeftNotice(next.fileKey) };
  }
  const kept = edited();
  if (next.cached === null) return kept ? null : loadedAs(null);
  if (open.document === null) return loadedAs(next.cached);
  if (sameJsonText(next.cached, open.baseline) || sameJsonText(next.cached, previous.deviceCopy)) return null;
  if (!kept) return loadedAs(next.cached, changed ? nothingLeftNotice(next.fileKey) : null);
  // Shared with the copy the edits were made over wherever it is the same,
  // so that the unsaved flag walks what the device or the user changed only.
  const baseline = sharedWhereSame(copyOf(next.cached), open.loaded) as ShowResponse;
  // The device went back to the copy the edits were made over, or now holds what the editor does.
  const caughtUp = sameJsonText(open.loaded, baseline) || sameJsonText(open.document, baseline);
  // A copy not known to be the device's (none was read before) cannot be said to have changed there.
  const claim = !caughtUp && previous.deviceCopy !== null;
  return {
    document: open.document,
    baseline,
    loaded: claim ? open.loaded : baseline,
    notice: claim ? changedNotice(next.fileKey) : null,
  };
}

/**
 * The open document once the device was written a copy of its file made from
 * the device's own copy rather than from the document (the show's master
 * switch and the ambient settings write show.json so), `written` being that
 * copy as a read of it gives it. Under kept edits it becomes the baseline,
 * so that the load rule takes it for the device's copy, not for a change
 * there; the edits stay over it, and a copy that had changed under them is
 * still said to have. Null when nothing is kept: the load rule then opens
 * the copy written, as it opens any read.
 */
export function writtenUnder(open: EditorDocument, written: ShowResponse): EditorDocument | null {
  const changed = changedOnDevice(open);
  if (open.document === null || (!changed && !hasUnsavedChanges(open.document, open.loaded))) return null;
  const baseline = sharedWhereSame(copyOf(written), open.loaded) as ShowResponse;
  return { document: open.document, baseline, loaded: changed ? open.loaded : baseline };
}

/** The status line's word that a re-read brought another copy of the open file under kept edits. */
export const changedNotice = (fileKey: string) =>
  `${fileKey} changed on the device; your edits are kept — ↺ Refresh takes the device's copy.`;

/** That word while it holds for the open file `fileKey`, else null. */
export function changedNoticeFor(fileKey: string, open: Pick<EditorDocument, 'baseline' | 'loaded'>): string | null {
  return changedOnDevice(open) ? changedNotice(fileKey) : null;
}

/** The status line's word that the device's copy came in once the edits over the older copy were gone. */
export const nothingLeftNotice = (fileKey: string) =>
  `Nothing is left of your edits to ${fileKey}, so the device's copy is open.`;

const showKey = (show: Show) => String(show.id);

/** The selected show's id after the document changed: kept while it exists, else the first show's. */
export function selectedShowIdFor(doc: ShowResponse | null, current: string | null): string | null {
  const shows = doc ? (asArray(doc.shows) as Show[]) : [];
  if (shows.length === 0) return null;
  if (current !== null && shows.some((s) => showKey(s) === current)) return current;
  return showKey(shows[0] as Show);
}

/** The show with the selected id, else the first show; null without shows. */
export function selectedShowOf(doc: ShowResponse | null, selectedId: string | null): Show | null {
  const shows = doc ? (asArray(doc.shows) as Show[]) : [];
  return shows.find((s) => showKey(s) === selectedId) ?? shows[0] ?? null;
}

/** The document with a change applied to the selected show; the same document when nothing changes. */
export function updateSelectedShow(
  doc: ShowResponse | null,
  selectedId: string | null,
  change: (show: Show) => Show,
): ShowResponse | null {
  if (!doc || selectedId === null) return doc;
  return mapShows(doc, (show) => (showKey(show) === selectedId ? change(show) : show));
}

/**
 * Whether the document's JSON text differs from the baseline's, the document
 * as loaded or last saved (false while either is missing). The editing
 * operations never change an object in place and share every object they
 * leave alone, so the baseline is kept as the loaded document itself (a copy
 * read under kept edits shares every part it has in common with it) and the
 * comparison walks only what an edit, or the device, replaced: a key in a
 * name field compares one show's fields, a drag one lane's list, whatever the
 * show's size.
 */
export function hasUnsavedChanges(doc: ShowResponse | null, baseline: ShowResponse | null): boolean {
  return doc !== null && baseline !== null && !sameJsonText(doc, baseline);
}

/** A value as JSON.stringify writes it inside an array: what it cannot write is null. */
function asWritten(value: unknown): unknown {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return null;
  return value;
}

/** The keys JSON.stringify writes of an object, in its order: those whose values it can write. */
function writtenKeys(object: Record<string, unknown>): string[] {
  return Object.keys(object).filter((k) => {
    const v = object[k];
    return v !== undefined && typeof v !== 'function' && typeof v !== 'symbol';
  });
}

const hasToJson = (value: object) => typeof (value as { toJSON?: unknown }).toJSON === 'function';

/**
 * Whether JSON.stringify writes the same text for both values, without
 * writing either: the very same object is the same text at once, so shared
 * parts cost nothing. Keys are compared in their order, as the text has them.
 */
export function sameJsonText(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  const x = asWritten(a);
  const y = asWritten(b);
  if (x === y) return true;
  if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null) return false;
  if (hasToJson(x) || hasToJson(y)) return JSON.stringify(x) === JSON.stringify(y);
  if (Array.isArray(x) || Array.isArray(y)) {
    if (!Array.isArray(x) || !Array.isArray(y) || x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!sameJsonText(x[i], y[i])) return false;
    return true;
  }
  const ox = x as Record<string, unknown>;
  const oy = y as Record<string, unknown>;
  const kx = writtenKeys(ox);
  const ky = writtenKeys(oy);
  if (kx.length !== ky.length) return false;
  for (let i = 0; i < kx.length; i++) {
    const k = kx[i] as string;
    if (k !== ky[i] || !sameJsonText(ox[k], oy[k])) return false;
  }
  return true;
}

/**
 * `fresh` with every part whose JSON text is the same as the part at the
 * same place in `old` replaced by that part of `old`: the same text, sharing
 * what it can, so that comparing it with what was made from `old` walks only
 * the parts that differ. One walk of both.
 */
export function sharedWhereSame(fresh: unknown, old: unknown): unknown {
  if (fresh === old) return old;
  const x = asWritten(fresh);
  const y = asWritten(old);
  if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null || hasToJson(x) || hasToJson(y))
    return sameJsonText(fresh, old) ? old : fresh;
  if (Array.isArray(x) || Array.isArray(y)) {
    if (!Array.isArray(x) || !Array.isArray(y)) return fresh;
    let same = x.length === y.length;
    const parts = x.map((v: unknown, i) => {
      const part = i < y.length ? sharedWhereSame(v, y[i]) : v;
      if (part !== y[i]) same = false;
      return part;
    });
    return same ? old : parts;
  }
  const ox = x as Record<string, unknown>;
  const oy = y as Record<string, unknown>;
  const kx = writtenKeys(ox);
  const ky = writtenKeys(oy);
  const written = new Set(ky);
  let same = kx.length === ky.length;
  const parts: Record<string, unknown> = {};
  kx.forEach((k, i) => {
    const part = written.has(k) ? sharedWhereSame(ox[k], oy[k]) : ox[k];
    if (k !== ky[i] || part !== oy[k]) same = false;
    parts[k] = part;
  });
  return same ? old : parts;
}
