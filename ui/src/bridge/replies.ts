// Records read from device replies. A reply parser never throws: a missing,
// empty or malformed payload, or one that is not a JSON object, gives none.

import type { BleDeviceSnapshot, BleServiceStatus } from './types';

type Reply = Record<string, unknown>;

/**
 * The payload rule: a text is trimmed and parsed as JSON, an object is taken
 * as it is; an empty text, a failed parse, an array or any other value gives
 * none.
 */
export function replyObject(payload: unknown): Reply | null {
  let value = payload;
  if (typeof payload === 'string') {
    const text = payload.trim();
    if (text === '') return null;
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return value as Reply;
}

const numberOr = (value: unknown, fallback: number): number => (typeof value === 'number' ? value : fallback);

export interface MotorStatus {
  enabled: boolean;
  speed: number;
  direction: 'forward' | 'reverse';
  fault: boolean;
  potMode: boolean;
  potMv: number;
  amps: number;
  ampLimit: number;
  faultLatched: boolean;
  debounceMs: number;
  maxTrips: number;
  tripMode: 'count' | 'window';
  windowMs: number;
}

/** The motor status, or none without a boolean `enabled` and a numeric `speed`. */
export function motorStatusFromReply(payload: unknown): MotorStatus | null {
  const r = replyObject(payload);
  if (!r || typeof r.enabled !== 'boolean' || typeof r.speed !== 'number') return null;
  return {
    enabled: r.enabled,
    speed: r.speed,
    direction: r.direction === 'reverse' ? 'reverse' : 'forward',
    fault: r.fault === true,
    potMode: r.pot_mode === true,
    potMv: numberOr(r.pot_mv, 0),
    amps: numberOr(r.amps, 0),
    ampLimit: numberOr(r.amp_limit, 0),
    faultLatched: r.fault_latched === true,
    debounceMs: numberOr(r.debounce_ms, 200),
    maxTrips: numberOr(r.max_trips, 6),
    tripMode: r.trip_mode === 'count' ? 'count' : 'window',
    windowMs: numberOr(r.window_ms, 10000),
  };
}

/** The over-current threshold of an output that names none, in amperes. */
export const DEFAULT_AMP_THRESHOLD = 1.4;

/** One threshold per output, in the order of the reply's `outputs`; none without that list. */
export function outputThresholdsFromJson(payload: unknown): number[] | null {
  const r = replyObject(payload);
  if (!r || !Array.isArray(r.outputs)) return null;
  return r.outputs.map((entry: unknown) => {
    const threshold = entry !== null && typeof entry === 'object' ? (entry as Reply).amp_threshold : undefined;
    return typeof threshold === 'number' ? threshold : DEFAULT_AMP_THRESHOLD;
  });
}

/** The text of `/output_settings.json` for these thresholds; ids are 1-based positions. */
export function outputSettingsJson(thresholds: readonly number[]): string {
  return JSON.stringify({
    outputs: thresholds.map((amp_threshold, i) => ({ id: String(i + 1), amp_threshold })),
  });
}

/** A copy of the list, grown with the default until `index` exists, with `value` at `index`. */
export function setThresholdAt(thresholds: readonly number[], index: number, value: number): number[] {
  const next = [...thresholds];
  while (next.length <= index) next.push(DEFAULT_AMP_THRESHOLD);
  next[index] = value;
  return next;
}

export interface DeviceWarning {
  t: number;
  msg: string;
}

export interface WarningsRecord {
  seq: number;
  warnings: DeviceWarning[];
}

function messageText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** The warnings, or none when `seq` is not a number. */
export function warningsFromReply(payload: unknown): WarningsRecord | null {
  const r = replyObject(payload);
  if (!r || typeof r.seq !== 'number') return null;
  const entries: unknown[] = Array.isArray(r.warnings) ? r.warnings : [];
  const warnings = entries
    .filter((w): w is Reply => w !== null && typeof w === 'object' && !Array.isArray(w))
    .map((w) => ({ t: numberOr(w.t, 0), msg: messageText(w.msg) }));
  return { seq: r.seq, warnings };
}

export interface LoraPing {
  ok: boolean;
  node_id?: number;
  rssi?: number;
  snr?: number;
  error?: string;
}

export function loraPingFromReply(payload: unknown): LoraPing | null {
  const r = replyObject(payload);
  if (!r) return null;
  const ping: LoraPing = { ok: r.ok === true };
  if (typeof r.node_id === 'number') ping.node_id = r.node_id;
  if (typeof r.rssi === 'number') ping.rssi = r.rssi;
  if (typeof r.snr === 'number') ping.snr = r.snr;
  if (typeof r.error === 'string') ping.error = r.error;
  return ping;
}

export interface MeshConfig {
  enabled: boolean;
  mode: 'master' | 'slave';
  id: number;
}

export function meshConfigFromReply(payload: unknown): MeshConfig | null {
  const r = replyObject(payload);
  if (!r) return null;
  return {
    enabled: r.enabled === true,
    mode: r.mode === 'master' ? 'master' : 'slave',
    id: numberOr(r.id, 1),
  };
}

/**
 * The device's reply to `command` in a snapshot: none unless the device is
 * listed, its last reply belongs to that command and, when `payloadRequired`,
 * the reply is not empty. Another command's reply that arrived in between
 * gives none too.
 */
export function replyPayload(
  snapshot: BleServiceStatus | null | undefined,
  deviceId: string,
  command: string,
  payloadRequired: boolean,
): string | null {
  const devices: BleDeviceSnapshot[] = Array.isArray(snapshot?.discoveredDevices) ? snapshot.discoveredDevices : [];
  const entry = devices.find((d) => d.deviceId === deviceId);
  if (!entry || entry.lastResponseCommand !== command) return null;
  const payload = typeof entry.lastResponsePayload === 'string' ? entry.lastResponsePayload : '';
  if (payloadRequired && payload.trim() === '') return null;
  return payload;
}
