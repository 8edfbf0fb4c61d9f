// Small formatting helpers that several screens share.

import { readNumber } from '../bridge/device-replies';

const MIB = 1_048_576;

/** A flash size; a value from 1 to 1023 is a count of megabytes. */
export function formatFlashSize(value: unknown): string {
  const n = readNumber(value);
  if (n === null || n < 0) return 'Unknown';
  if (n >= MIB) return `${Math.round(n / MIB)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  if (n >= 1) return `${n} MB`;
  return '0 B';
}

/** Used over total in whole percent, at most 100; null without both or with a total of 0. */
export function usedPercent(used: number | null | undefined, total: number | null | undefined): number | null {
  if (used === null || used === undefined || total === null || total === undefined || total === 0) return null;
  return Math.min(100, Math.round((used / total) * 100));
}

/** A byte count in B, KB, MB or GB; "—" for none. */
export function formatByteSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '—';
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)} GB`;
  if (bytes >= 2 ** 20) return `${(bytes / 2 ** 20).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

/** The last named part of a path; "Not set" for an empty one. */
export function pathBaseName(path: string | null | undefined): string {
  if (!path) return 'Not set';
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length > 0 ? (parts[parts.length - 1] as string) : path;
}
