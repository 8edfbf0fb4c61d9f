// The rules of the audio browser and the audio controls: storage kinds and
// their names, folder paths, level clamps, the gain slider's mapping, and the
// browser state of one device.

import { storageLabel, type FileEntry } from '../bridge/device-replies';
import type { ShowResponse } from '../bridge/show-records';
import { pathBaseName } from '../devices/format';
import type { AmbientBrowserState } from '../stores/device-data-store';

export type StorageKind = 'SD' | 'SPIFFS' | 'LOCAL';
export type PlaybackMode = 'sequential' | 'random' | 'custom';
export type { FileEntry };

/** The internal flash keeps its audio in this one folder. */
export const MEDIA_FOLDER = '/media';
/** The longest media file name on the internal flash, ".mp3" included. */
export const MEDIA_NAME_MAX = 24;

const SOURCE_NAMES: Record<StorageKind, string> = { SD: 'external', SPIFFS: 'internal', LOCAL: 'local' };

export const PLAYBACK_MODE_LABELS: Record<PlaybackMode, string> = {
  sequential: 'Sequential',
  random: 'Random',
  custom: 'Custom order',
};

export { storageLabel };

/** How a show document names the storage in its `source`. */
export function storageSourceName(kind: string | null | undefined): string {
  return SOURCE_NAMES[readStorage(kind)];
}

/** A storage name from a document or a state: SPIFFS for "spiffs"/"internal", LOCAL for "local", else SD. */
export function readStorage(name: unknown): StorageKind {
  const text = typeof name === 'string' ? name.trim().toUpperCase() : '';
  if (text === 'SPIFFS' || text === 'INTERNAL') return 'SPIFFS';
  if (text === 'LOCAL') return 'LOCAL';
  return 'SD';
}

/** The playback mode a document names; anything unknown plays in sequence. */
export function readPlaybackMode(mode: unknown): PlaybackMode {
  return mode === 'random' || mode === 'custom' ? mode : 'sequential';
}

export function normalizePath(path: string | null | undefined): string {
  const text = (path ?? '').trim();
  if (text === '' || text === '/') return '/';
  const rooted = text.startsWith('/') ? text : `/${text}`;
  const trimmed = rooted.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

export function parentPath(path: string | null | undefined): string {
  const parts = normalizePath(path)
    .split('/')
    .filter((p) => p !== '');
  if (parts.length <= 1) return '/';
  return `/${parts.slice(0, -1).join('/')}`;
}

export function joinPath(base: string, name: string | null | undefined): string {
  if (!name) return normalizePath(base);
  if (name.startsWith('/')) return normalizePath(name);
  const root = normalizePath(base);
  return normalizePath(root === '/' ? `/${name}` : `${root}/${name}`);
}

export function mediaPath(name: string): string {
  return joinPath(MEDIA_FOLDER, name.replace(/^\/+/, ''));
}

export function isMp3(name: string): boolean {
  return name.toLowerCase().endsWith('.mp3');
}

/** What the internal flash's media folder offers: MP3 files not hidden by a leading dot. */
export function internalAudioEntries(entries: readonly FileEntry[]): FileEntry[] {
  return entries.filter((e) => e.type === 'file' && !e.name.startsWith('.') && isMp3(e.name));
}

/** What a browser shows: folders and MP3 files, none hidden by a leading dot. */
export function audioBrowserEntries(entries: readonly FileEntry[]): FileEntry[] {
  return entries.filter((e) => !e.name.startsWith('.') && (e.type === 'directory' || isMp3(e.name)));
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Folders first, then by base name, ignoring case and accents. */
export function sortEntries(entries: readonly FileEntry[]): FileEntry[] {
  return [...entries].sort((a, b) =>
    a.type !== b.type
      ? a.type === 'directory'
        ? -1
        : 1
      : collator.compare(pathBaseName(a.name), pathBaseName(b.name)),
  );
}

const numberOf = (value: unknown): number | null => {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
};

const clamp = (value: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, value));

/** A volume of 0..100, whole; 100 when none is given. */
export function clampVolume(value: unknown, fallback = 100): number {
  return clamp(Math.round(numberOf(value) ?? fallback), 0, 100);
}

/** A bass or treble of -15..15 dB, whole; 0 when none is given. */
export function clampTone(value: unknown): number {
  const n = clamp(Math.round(numberOf(value) ?? 0), -15, 15);
  return n === 0 ? 0 : n;
}

/** A gain of 0..4, not rounded; 1 (unity) when none is given. */
export function clampGain(value: unknown): number {
  return clamp(numberOf(value) ?? 1, 0, 4);
}

/** The key of a folder listing in the shared folder cache. */
export function folderCacheKey(deviceId: string, storage: string, path: string): string {
  return `${deviceId}:${storage}:${path}`;
}

export function browserState(
  storage: string,
  path: string,
  fields: Partial<Omit<AmbientBrowserState, 'storage' | 'path'>> = {},
): AmbientBrowserState {
  return {
    storage,
    path: normalizePath(path),
    entries: fields.entries ?? [],
    error: fields.error ?? null,
    loading: fields.loading ?? false,
    loaded: fields.loaded ?? false,
  };
}

/** The document with every show's output and DMX lanes removed: how ambient settings go into show.json. */
export function stripShowLanes(doc: ShowResponse): ShowResponse {
  return { ...doc, shows: (doc.shows ?? []).map(({ outputs: _outputs, dmx: _dmx, ...rest }) => rest) } as ShowResponse;
}

// The gain slider: -10..10 in whole steps, below 0 a linear cut to silence,
// above 0 a boost up to four times.

export function gainToSlider(gain: number): number {
  const g = clampGain(gain);
  return g <= 1 ? (g - 1) * 10 : ((g - 1) * 10) / 3;
}

export function sliderToGain(slider: number): number {
  const s = clamp(slider, -10, 10);
  return s <= 0 ? (s + 10) / 10 : 1 + (s * 3) / 10;
}

/** The slider's shown value: rounded, "+" before positive values. */
export function gainSliderText(gain: number): string {
  const s = Math.round(gainToSlider(gain));
  return s > 0 ? `+${s}` : `${s === 0 ? 0 : s}`;
}

export function gainHint(gain: number): string {
  const g = clampGain(gain);
  if (g === 0) return '0.0 — silent';
  if (g < 1) return `${g.toFixed(2)} — below unity (attenuated)`;
  if (g === 1) return '1.0 — unity, no change';
  const db = Math.round(20 * Math.log10(g));
  return `${g.toFixed(2)} — ${g.toFixed(2)}× boost (~${db} dB). Values above 1.0 can clip loud sources.`;
}

/** "1 track" or "{n} tracks". */
export function trackCount(n: number): string {
  return `${n} ${n === 1 ? 'track' : 'tracks'}`;
}

/** A level with a plus sign before values above zero, as the tone sliders show it. */
export function signedLevel(value: number): string {
  return value > 0 ? `+${value}` : `${value}`;
}

/** The list with entry `at` swapped with its neighbour `by` places away; unchanged past either end. */
export function moveInList<T>(list: readonly T[], at: number, by: -1 | 1): T[] {
  const to = at + by;
  if (at < 0 || at >= list.length || to < 0 || to >= list.length) return [...list];
  const next = [...list];
  [next[at], next[to]] = [next[to] as T, next[at] as T];
  return next;
}
