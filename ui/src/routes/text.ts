// Small text rules the routes share.

import type { JsonObject } from '../bridge/types';

/** A value "as text": nothing is empty, a text stays as it is, anything else is its JSON. */
export function asText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? '';
  } catch {
    return String(value);
  }
}

/** The first `limit` characters of a text (by code point, so no half character is left). */
export function cut(text: string, limit = 60): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join('') : text;
}

/** The device serial of a system record: `serial`, else `serial_number`, as text; empty is none. */
export function routeSerial(system: JsonObject | null | undefined): string | null {
  for (const key of ['serial', 'serial_number']) {
    const text = asText(system?.[key]);
    if (text !== '') return text;
  }
  return null;
}

/** A reason of a refused acknowledgement: its detail, else its status, else the fallback. */
export function refusalReason(detail: unknown, status: unknown, fallback: string): string {
  return asText(detail) || asText(status) || fallback;
}
