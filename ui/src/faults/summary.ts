// The fault view of a device's report, whether it needs the user's attention,
// and the words the sidebar, the workspace notices and the alerts dialog use
// for it.

import { stripOutputPrefix } from '../bridge/helpers';
import {
  OPEN_CIRCUIT,
  OVERCURRENT,
  SEVERITIES,
  type FaultAck,
  type FaultReport,
  type FaultSeverity,
  type OutputFault,
} from './report';

export type FaultTone = 'high' | 'low';

export interface FaultSummary {
  active: OutputFault[];
  history: OutputFault[];
  state: 'active' | 'history' | null;
  /** The faults the state names: the active ones, else the history. */
  listed: OutputFault[];
  severity: FaultSeverity | null;
  tone: FaultTone | null;
  up: number;
}

export interface FaultGroup {
  code: string;
  label: string;
  tone: FaultTone;
  faults: OutputFault[];
}

export function faultTone(fault: Pick<OutputFault, 'code' | 'severity'>): FaultTone {
  if (fault.code === OVERCURRENT) return 'high';
  if (fault.code === OPEN_CIRCUIT) return 'low';
  return fault.severity === 'error' || fault.severity === 'critical' ? 'high' : 'low';
}

export function faultSummary(report: FaultReport | null | undefined): FaultSummary {
  const faults = report?.faults ?? [];
  const active = faults.filter((f) => f.active);
  const history = faults.filter((f) => !f.active && f.count > 0);
  const state = active.length > 0 ? 'active' : history.length > 0 ? 'history' : null;
  const listed = state === 'active' ? active : state === 'history' ? history : [];
  let severity: FaultSeverity | null = null;
  for (const f of listed)
    if (severity === null || SEVERITIES.indexOf(f.severity) > SEVERITIES.indexOf(severity)) severity = f.severity;
  const tone = listed.length === 0 ? null : listed.some((f) => faultTone(f) === 'high') ? 'high' : 'low';
  return { active, history, state, listed, severity, tone, up: report?.up ?? 0 };
}

export function totalTrips(report: FaultReport | null | undefined): number {
  return (report?.faults ?? []).reduce((sum, f) => sum + f.count, 0);
}

/** Whether a device's faults need attention: always while one is active, else until dismissed, and again after a restart or a new trip. */
export function faultAlertVisible(report: FaultReport | null | undefined, ack: FaultAck | null | undefined): boolean {
  if (!report) return false;
  if (report.faults.some((f) => f.active)) return true;
  const total = totalTrips(report);
  if (total === 0) return false;
  if (!ack) return true;
  return ack.boot !== report.boot || total > ack.total;
}

/** An output id without its "output" / "output-" prefix, trimmed; "" when nothing remains. */
function reducedOutputId(id: string): string {
  return id.replace(/^output-?/i, '').trim();
}

/** The report's faults of one output, whichever prefix either side writes. */
export function faultsOfOutput(report: FaultReport | null | undefined, outputId: string): OutputFault[] {
  const wanted = reducedOutputId(outputId);
  if (wanted === '') return [];
  return (report?.faults ?? []).filter((f) => reducedOutputId(f.outputId) === wanted);
}

export function faultCodeLabel(code: string): string {
  if (code === OVERCURRENT) return 'High current';
  if (code === OPEN_CIRCUIT) return 'Low current';
  return code;
}

/** Groups by code in the order codes first appear, the high-current groups first. */
export function groupFaultsByCode(faults: readonly OutputFault[]): FaultGroup[] {
  const groups: FaultGroup[] = [];
  for (const f of faults) {
    const group = groups.find((g) => g.code === f.code);
    if (group) group.faults.push(f);
    else groups.push({ code: f.code, label: faultCodeLabel(f.code), tone: faultTone(f), faults: [f] });
  }
  return [...groups.filter((g) => g.tone === 'high'), ...groups.filter((g) => g.tone !== 'high')];
}

const amps = (value: number) => value.toFixed(2);

export function faultReadingText(fault: OutputFault): string {
  const measured = `${amps(fault.measured)} A`;
  if (fault.code === OVERCURRENT) return `${measured} against a ${amps(fault.threshold)} A limit`;
  if (fault.code === OPEN_CIRCUIT) return `${measured} drawn`;
  return measured;
}

const plural = (n: number) => (n === 1 ? '' : 's');

/** How long ago the last trip was, by the device's uptime; null when that cannot be told. */
export function faultAgeText(fault: Pick<OutputFault, 'at'>, uptime?: number | null): string | null {
  if (!uptime || fault.at <= 0 || fault.at > uptime) return null;
  const s = Math.round((uptime - fault.at) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return `${s} seconds ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} minute${plural(m)} ago`;
  const h = Math.round(m / 60);
  return `${h} hour${plural(h)} ago`;
}

export function faultMetaText(fault: OutputFault, uptime?: number | null): string {
  const parts: string[] = [];
  if (!fault.active) parts.push('cleared');
  if (fault.count > 1) parts.push(`${fault.count} trips`);
  const age = faultAgeText(fault, uptime);
  if (age) parts.push(age);
  return parts.join(' · ');
}

export function outputLabel(outputId: string): string {
  return `Output ${stripOutputPrefix(outputId)}`;
}

export function faultLineText(fault: OutputFault, uptime?: number | null): string {
  const m = amps(fault.measured);
  let line = `${outputLabel(fault.outputId)} `;
  if (fault.code === OVERCURRENT) line += `over current — ${m} A against a ${amps(fault.threshold)} A limit`;
  else if (fault.code === OPEN_CIRCUIT) line += `open circuit — energised but drawing ${m} A`;
  else line += `fault (${fault.code}) — ${m} A`;
  if (!fault.active) line += ' (cleared)';
  if (fault.count > 1) line += `, ${fault.count} trips this session`;
  const age = faultAgeText(fault, uptime);
  if (age) line += `, ${age}`;
  return line;
}

export function faultSummaryText(view: Pick<FaultSummary, 'active' | 'history'>, uptime?: number | null): string {
  return [...view.active, ...view.history].map((f) => faultLineText(f, uptime)).join('\n');
}

/** The trigger number a show status names: index + 1 for a whole index from 0. */
export function triggerNumber(index: number | null | undefined): number | null {
  return typeof index === 'number' && Number.isInteger(index) && index >= 0 ? index + 1 : null;
}
