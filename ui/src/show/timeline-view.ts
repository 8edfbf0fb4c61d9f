// The rules behind the timeline view that need no component: which cached
// document is open, how it is loaded into the editor, which show is selected,
// and whether the document differs from what was loaded.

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

/** What the load rule looks at: the open device and the cached document of its open file. */
export interface OpenFile {
  deviceId: string | null;
  cached: ShowResponse | null;
}

export interface EditorDocument {
  document: ShowResponse | null;
  baseline: string | null;
}

/**
 * The editor document after the open device or its cached document changed:
 * a deep copy of the cached document with its text as the baseline, or
 * nothing when there is none. Null when neither changed (the same device and
 * the very same cached object), so that edits survive unrelated updates; a new
 * cached object (a re-read, a refresh, another tab's file) replaces them.
 */
export function loadOpenFile(previous: OpenFile | null, next: OpenFile): EditorDocument | null {
  if (previous && previous.deviceId === next.deviceId && previous.cached === next.cached) return null;
  if (!next.cached) return { document: null, baseline: null };
  const baseline = JSON.stringify(next.cached);
  return { document: JSON.parse(baseline) as ShowResponse, baseline };
}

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

/** Whether the document's text differs from the baseline (false while either is missing). */
export function hasUnsavedChanges(doc: ShowResponse | null, baseline: string | null): boolean {
  return doc !== null && baseline !== null && JSON.stringify(doc) !== baseline;
}
