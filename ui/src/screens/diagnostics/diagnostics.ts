// The Diagnostics tab's logic, over Bluetooth: the diagnostic snapshot and
// how its fields read, the device's warning log, and the raw reads of the
// device's non-volatile storage.

import { parseJsonObject } from '../../bridge/device-replies';
import { errorText } from '../../bridge/invoke';
import { isJsonObject } from '../../bridge/json';
import { replyPayload, warningsFromReply, type WarningsRecord } from '../../bridge/replies';
import type { BleServiceStatus, JsonObject } from '../../bridge/types';
import type { DeviceDataStore } from '../../stores/device-data-store';
import { entryOf, say, sendAndStore, type TabEnv } from '../tab-env';

export const WARNING_POLL_MS = 400;

type Rec = Record<string, unknown> | null | undefined;
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// ---- the snapshot record ----

/** The device's uptime in seconds: `uptime_ms` / 1000 rounded down, else `uptime_seconds`. */
export function uptimeSeconds(record: Rec): number | null {
  if (finite(record?.uptime_ms)) return Math.floor(record.uptime_ms / 1000);
  if (finite(record?.uptime_seconds)) return record.uptime_seconds;
  return null;
}

export function uptimeText(seconds: number | null): string {
  if (seconds === null) return '—';
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3_600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  if (s < 86_400) return `${Math.floor(s / 3_600)}h ${Math.floor((s % 3_600) / 60)}m`;
  return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3_600)}h`;
}

export const heapText = (record: Rec) =>
  finite(record?.free_heap) ? `${(record.free_heap / 1024).toFixed(1)} KB` : '—';
export const firmwareText = (record: Rec) => (typeof record?.firmware === 'string' ? record.firmware : '—');

/** The entries of a list field as badge texts. */
export function badgeTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((v) => (typeof v === 'string' ? v : (JSON.stringify(v) ?? String(v))));
}

/** One chip per output current: "O1: 0.42 A" for `output1`. */
export function amperageChips(value: unknown): string[] | null {
  if (!isJsonObject(value)) return null;
  return Object.entries(value).map(([key, v]) => {
    const amps = typeof v === 'number' ? v : Number(v);
    return `${key.replace(/^output/i, 'O')}: ${Number.isFinite(amps) ? amps.toFixed(2) : String(v)} A`;
  });
}

/** The device's diagnostics record when the open device's last reply is one. */
export function diagnosticsReply(snapshot: BleServiceStatus, deviceId: string): JsonObject | null {
  return parseJsonObject(replyPayload(snapshot, deviceId, 'GET_DIAGNOSTICS', true)) as JsonObject | null;
}

// ---- warnings ----

/** The list to show after a read: replaced only when the record's `seq` differs from the shown one. */
export function nextWarnings(shown: WarningsRecord | null, read: WarningsRecord | null): WarningsRecord | null {
  if (!read) return shown;
  return shown && shown.seq === read.seq ? shown : read;
}

export const warningTime = (t: number) => `${(t / 1000).toFixed(1)}s`;

// ---- NVS ----

export interface NvsMeta {
  found: boolean;
  len: number;
  truncated: boolean;
}

export interface NvsOutcome {
  output: string;
  meta: NvsMeta | null;
}

/** What a GET_NVS reply shows: the value (JSON re-indented), a not-found note, or the payload itself. */
export function nvsOutcome(payload: string): NvsOutcome {
  let parsed: unknown;
  try {
    parsed = JSON.parse(payload);
  } catch {
    return { output: payload, meta: null };
  }
  if (!isJsonObject(parsed)) return { output: payload, meta: null };
  const meta: NvsMeta = {
    found: parsed.found === true,
    len: finite(parsed.len) ? parsed.len : 0,
    truncated: parsed.truncated === true,
  };
  if (meta.found && 'value' in parsed) {
    const value = parsed.value;
    if (typeof value === 'string') {
      try {
        return { output: JSON.stringify(JSON.parse(value), null, 2), meta };
      } catch {
        return { output: value, meta };
      }
    }
    return { output: JSON.stringify(value, null, 2), meta };
  }
  if (parsed.found === false) return { output: '(key not present in this namespace)', meta };
  return { output: payload, meta };
}

/** The meta line of an NVS read. */
export function nvsMetaLine(meta: NvsMeta, outputLength: number): string {
  const parts = [meta.found ? '✓ found' : '✗ not found'];
  if (meta.found) parts.push(`· length: ${meta.len.toLocaleString('en-US')} bytes`);
  if (meta.truncated) parts.push(`· truncated — only the first ${outputLength} chars are shown`);
  return parts.join(' ');
}

export const NVS_PRESETS = [
  { label: 'system.json backup', ns: 'fwmeta', key: 'sys_json' },
  { label: 'controller.json backup', ns: 'fwmeta', key: 'ctrl_json' },
] as const;

// ---- the actions ----

export function diagnosticsActions(env: TabEnv) {
  /** Sends GET_DIAGNOSTICS; the record itself comes through the watcher. Throws the failure's text. */
  async function readSnapshot(deviceId: string): Promise<void> {
    await sendAndStore(env, deviceId, 'GET_DIAGNOSTICS');
  }

  /** Files the open device's diagnostics reply; answers whether one was found. */
  function fileDiagnostics(snapshot: BleServiceStatus, deviceId: string, data: DeviceDataStore): boolean {
    const record = diagnosticsReply(snapshot, deviceId);
    if (!record) return false;
    if (JSON.stringify(record) !== JSON.stringify(data.getState().deviceDiagByDevice[deviceId])) {
      data.getState().setDeviceDiagByDevice((m) => ({ ...m, [deviceId]: record }));
    }
    return true;
  }

  async function readWarnings(deviceId: string): Promise<WarningsRecord | null> {
    const snapshot = await env.send(deviceId, 'GET_WARNINGS');
    return warningsFromReply(replyPayload(snapshot, deviceId, 'GET_WARNINGS', true));
  }

  /** Reads one NVS key; answers what to show, or the failure's text. */
  async function readNvs(deviceId: string, ns: string, key: string): Promise<NvsOutcome | { error: string }> {
    say(env, `Reading NVS ${ns}/${key}…`);
    try {
      const snapshot = await sendAndStore(env, deviceId, `GET_NVS:${JSON.stringify({ ns, key })}`);
      const payload = entryOf(snapshot, deviceId)?.lastResponsePayload;
      const outcome = nvsOutcome(typeof payload === 'string' ? payload : '');
      say(env, `NVS ${ns}/${key} read OK.`);
      return outcome;
    } catch (e) {
      say(env, `GET_NVS ${ns}/${key} failed: ${errorText(e)}`);
      return { error: errorText(e) };
    }
  }

  return { readSnapshot, fileDiagnostics, readWarnings, readNvs };
}
