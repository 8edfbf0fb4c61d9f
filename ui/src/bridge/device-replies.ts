// Tolerant readers of device replies (JSON texts a device hands over) and the
// labels of device file names, storage codes and byte counts. Nothing here
// throws: malformed input reads as null, and callers decide what to show.

import { parseJsonText } from '../storage/local';
import { isJsonObject, type JsonObject } from './json';

/** A finite number as it is; a trimmed numeric text as its value; anything else null. */
export function readNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string') {
    const text = value.trim();
    if (text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** The JSON object of a text (not a list), or null. */
export function parseJsonObject(text: string | null | undefined): JsonObject | null {
  const value = parseJsonText(text);
  return isJsonObject(value) ? value : null;
}

function parsed(text: string | null | undefined): unknown {
  return parseJsonText(text);
}

// Controller helpers over a controller record or its `peripherals`.

function peripheralsOf(record: unknown): JsonObject | null {
  if (!isJsonObject(record)) return null;
  return isJsonObject(record.peripherals) ? record.peripherals : record;
}

export function controllerDeclaresDmx(record: unknown): boolean {
  return Boolean(peripheralsOf(record)?.dmx);
}

export function controllerDeclaresLed(record: unknown): boolean {
  return Boolean(peripheralsOf(record)?.led);
}

function outputIds(outputs: unknown[]): string[] {
  const ids: string[] = [];
  for (const o of outputs) {
    if (isJsonObject(o) && o.id !== undefined && o.id !== null) ids.push(String(o.id));
  }
  return ids;
}

/** The ids of every declared output, motor outputs included. */
export function controllerAllOutputIds(record: unknown): string[] {
  const outputs = peripheralsOf(record)?.outputs;
  return Array.isArray(outputs) ? outputIds(outputs) : [];
}

/** The ids of the output lanes (outputs other than the motor driver's). */
export function controllerLaneOutputIds(record: unknown): string[] {
  const outputs = peripheralsOf(record)?.outputs;
  return Array.isArray(outputs) ? outputIds(outputs.filter((o) => !(isJsonObject(o) && o.type === 'motor'))) : [];
}

// File listings.

export interface FileEntry {
  name: string;
  size: number | null;
  type: 'file' | 'directory';
}

export interface FileListing {
  files: FileEntry[];
  error?: string;
}

export function parseFileListing(text: string | null | undefined): FileListing | null {
  const value = parsed(text);
  if (value === undefined) return null;
  const record = isJsonObject(value) ? value : {};
  const files: FileEntry[] = [];
  if (Array.isArray(record.files)) {
    for (const f of record.files) {
      if (!isJsonObject(f) || typeof f.name !== 'string') continue;
      if (f.type !== 'file' && f.type !== 'directory') continue;
      files.push({ name: f.name, size: readNumber(f.size), type: f.type });
    }
  }
  const listing: FileListing = { files };
  if (typeof record.error === 'string') listing.error = record.error;
  return listing;
}

// Storage reports.

export interface StorageArea {
  total: number | null;
  used: number | null;
  free: number | null;
  available: boolean;
}

export interface StorageInfo {
  sdcard?: StorageArea;
  spiffs?: StorageArea;
  error?: string;
}

function storageArea(area: unknown): StorageArea | undefined {
  if (!isJsonObject(area)) return undefined;
  const available = area.available !== false;
  const total = readNumber(area.total_kb);
  const used = readNumber(area.used_kb);
  if (total === null && used === null) return { total: null, used: null, free: null, available };
  const freeKb = readNumber(area.free_kb);
  let free: number | null = null;
  if (freeKb !== null) free = freeKb * 1024;
  else if (total !== null && used !== null) free = (total - used) * 1024;
  return { total: total === null ? null : total * 1024, used: used === null ? null : used * 1024, free, available };
}

export function parseStorageInfo(text: string | null | undefined): StorageInfo | null {
  const value = parsed(text);
  if (value === undefined) return null;
  const record = isJsonObject(value) ? value : {};
  const info: StorageInfo = {};
  const sdcard = storageArea(record.sdcard);
  const spiffs = storageArea(record.spiffs);
  if (sdcard) info.sdcard = sdcard;
  if (spiffs) info.spiffs = spiffs;
  if (typeof record.error === 'string') info.error = record.error;
  return info;
}

// Audio state and trigger lists.

export interface AudioState {
  volume: number | null;
  bass: number | null;
  treble: number | null;
}

export function parseAudioState(text: string | null | undefined): AudioState | null {
  const value = parsed(text);
  if (value === undefined) return null;
  const record = isJsonObject(value) ? value : {};
  return { volume: readNumber(record.volume), bass: readNumber(record.bass), treble: readNumber(record.treble) };
}

export function parseTriggerList(text: string | null | undefined): (JsonObject & { triggers: unknown[] }) | null {
  const value = parsed(text);
  return isJsonObject(value) && Array.isArray(value.triggers) ? (value as JsonObject & { triggers: unknown[] }) : null;
}

// Field search.

export const UNKNOWN_FIELD = 'Unknown';
const FIELD_SEARCH_DEPTH = 5;

const normaliseKey = (key: string) => key.toLowerCase().replace(/[\s_-]/g, '');

/**
 * The first set value, as text, under any of `names` (compared without case,
 * blanks, "_" or "-"), searched depth first at most five levels below the top;
 * "Unknown" without one. The depth bound also ends the walk on a cyclic object.
 */
export function findField(record: unknown, ...names: string[]): string {
  if (!isJsonObject(record)) return UNKNOWN_FIELD;
  const wanted = new Set(names.map(normaliseKey));
  const search = (object: JsonObject, depth: number): string | null => {
    for (const [key, value] of Object.entries(object)) {
      if (!wanted.has(normaliseKey(key)) || value === null || value === undefined || value === '') continue;
      return typeof value === 'string' ? value : textOf(value);
    }
    if (depth >= FIELD_SEARCH_DEPTH) return null;
    for (const value of Object.values(object)) {
      if (!isJsonObject(value)) continue;
      const hit = search(value, depth + 1);
      if (hit !== null) return hit;
    }
    return null;
  };
  try {
    return search(record, 0) ?? UNKNOWN_FIELD;
  } catch {
    // A getter that throws or a value that cannot be written as text.
    return UNKNOWN_FIELD;
  }
}

function textOf(value: unknown): string {
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

// Labels.

const TRIGGER_FILE = /^trigger-?(\d+)$/;

/** The progress line of a device file being read. */
export function loadStepLabel(fileName: string): string {
  const base = fileName
    .replace(/^\/+/, '')
    .replace(/\.json$/i, '')
    .toLowerCase();
  if (base === 'show') return 'Getting Show Settings';
  if (base === 'controller') return 'Getting Controller Settings';
  if (base === 'trigger') return 'Getting Trigger Settings';
  const m = TRIGGER_FILE.exec(base);
  if (m) return `Getting Trigger ${m[1]}`;
  return fileName;
}

export function storageLabel(code: string | null | undefined): string {
  if (code === 'SD') return 'SD Card';
  if (code === 'LOCAL') return 'Local Computer';
  return 'Internal';
}

/** A byte count as B, KB or MB; no text for anything but a finite count of at least 0. */
export function formatFileSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}
