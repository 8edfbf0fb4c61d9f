// The status report a controller sends in every LAN status datagram and as
// its answer to the amperage request: its run, its uptime, the show's state
// and each output's faults with their trip counts. Reading never throws: a
// value of the wrong shape is dropped or takes its default.

import { isJsonObject } from '../bridge/json';

export type FaultSeverity = 'info' | 'warn' | 'error' | 'critical';

export const SEVERITIES: readonly FaultSeverity[] = ['info', 'warn', 'error', 'critical'];

export const OVERCURRENT = 'OUTPUT_OVERCURRENT';
export const OPEN_CIRCUIT = 'OUTPUT_OPEN_CIRCUIT';

export interface OutputFault {
  outputId: string;
  code: string;
  severity: FaultSeverity;
  measured: number;
  threshold: number;
  /** Uptime (ms) of the last trip. */
  at: number;
  /** Trips since the device started. */
  count: number;
  /** Faulted now. */
  active: boolean;
}

export interface ShowStatus {
  running: boolean;
  /** Index of the running trigger from 0, or null for none. */
  trigger: number | null;
  ambient: boolean;
  triggerAudio: boolean;
}

export interface FaultReport {
  boot: string;
  up: number;
  faultSeq: number;
  statusSeq: number;
  show: ShowStatus | null;
  faults: OutputFault[];
}

/** What the user dismissed: the run and its total trips at the time. */
export interface FaultAck {
  boot: string;
  total: number;
}

export type FaultReportReading =
  | { kind: 'report'; report: FaultReport }
  /** Not an object, nor the JSON text of one. */
  | { kind: 'unusable' }
  /** An object without a numeric `fault_seq`: not a fault report. */
  | { kind: 'unsupported' };

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** A run's identity as text; a numeric one reads as its decimal text. */
function bootText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

function codeOf(fault: Record<string, unknown>): string {
  if (typeof fault.code === 'string' && fault.code !== '') return fault.code;
  const kind = fault.kind;
  if (typeof kind !== 'string' || kind === '') return 'UNKNOWN';
  if (kind === 'over') return OVERCURRENT;
  if (kind === 'under') return OPEN_CIRCUIT;
  return kind.toUpperCase();
}

function readFault(value: unknown): OutputFault | null {
  if (!isJsonObject(value)) return null;
  const id = value.id;
  let outputId: string;
  if (typeof id === 'string' && id !== '') outputId = id;
  else if (typeof id === 'number' && Number.isFinite(id)) outputId = `output${id}`;
  else return null;
  const code = codeOf(value);
  const sev = value.sev;
  const severity: FaultSeverity = SEVERITIES.includes(sev as FaultSeverity)
    ? (sev as FaultSeverity)
    : code === OVERCURRENT
      ? 'error'
      : 'warn';
  return {
    outputId,
    code,
    severity,
    measured: num(value.measured),
    threshold: num(value.threshold),
    at: value.at !== undefined ? num(value.at) : num(value.at_ms),
    count: num(value.count),
    active: value.active === true,
  };
}

function readShow(value: unknown): ShowStatus | null {
  if (!isJsonObject(value) || typeof value.running !== 'boolean') return null;
  const t = value.trigger;
  return {
    running: value.running,
    trigger: typeof t === 'number' && Number.isFinite(t) && t >= 0 ? t : null,
    ambient: value.ambient === true,
    triggerAudio: value.trigger_audio === true,
  };
}

function asObject(value: unknown): Record<string, unknown> | null {
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value) as unknown;
    } catch {
      return null;
    }
  }
  return isJsonObject(value) ? value : null;
}

/** Reads a report from an object or its JSON text. */
export function readFaultReport(value: unknown): FaultReportReading {
  const o = asObject(value);
  if (!o) return { kind: 'unusable' };
  if (typeof o.fault_seq !== 'number' || !Number.isFinite(o.fault_seq)) return { kind: 'unsupported' };
  const faults = Array.isArray(o.faults) ? o.faults.map(readFault).filter((f): f is OutputFault => f !== null) : [];
  return {
    kind: 'report',
    report: {
      boot: bootText(o.boot),
      up: num(o.up),
      faultSeq: o.fault_seq,
      statusSeq: num(o.seq),
      show: readShow(o.show),
      faults,
    },
  };
}
