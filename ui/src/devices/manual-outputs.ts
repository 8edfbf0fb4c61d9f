// The rules behind Manual Testing's outputs: which outputs a controller offers,
// switching one on and off with its status texts and the restore on failure,
// the held-key momentary presses, current readings and the over-current
// threshold of the output options.

import { findField, UNKNOWN_FIELD } from '../bridge/device-replies';
import { stripOutputPrefix } from '../bridge/helpers';
import { errorText } from '../bridge/invoke';
import { isJsonObject } from '../bridge/json';
import { replyPayload } from '../bridge/replies';
import type { BleServiceStatus, JsonValue } from '../bridge/types';
import type { RouteId } from '../stores/routes';
import { controllerOutputs, parseControllerFile } from './controller-file';

/** The output ids of a controller description (its text or record), motor outputs left out. */
export function manualOutputIds(controller: string | unknown): string[] {
  const record = typeof controller === 'string' ? parseControllerFile(controller) : controller;
  return controllerOutputs(record)
    .map((o) => o.id)
    .filter((id) => (typeof id === 'string' && id !== '') || typeof id === 'number')
    .map(String);
}

export const outputNumber = (outputId: string) => stripOutputPrefix(outputId);

// Current readings.

export type AmperageMap = Record<string, number | null>;

const ampsOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** A reading of each output's current from a reply or a LAN answer; null when it is no JSON object. */
export function parseOutputAmperage(payload: unknown): AmperageMap | null {
  let value = payload;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value) as unknown;
    } catch {
      return null;
    }
  }
  if (!isJsonObject(value)) return null;
  const list = Array.isArray(value.outputs) ? value.outputs : Array.isArray(value.relays) ? value.relays : null;
  const map: AmperageMap = {};
  if (list) {
    for (const element of list) {
      if (!isJsonObject(element) || typeof element.id !== 'number' || !Number.isFinite(element.id)) continue;
      const amps = ampsOf(element.amps);
      const id = String(element.id);
      map[id] = amps;
      map[`output${id}`] = amps;
      map[`output-${id}`] = amps;
    }
    return map;
  }
  for (const [key, member] of Object.entries(value)) if (key !== 'count') map[key] = ampsOf(member);
  return map;
}

/** One output's reading: a number, null when the device does not report it, undefined when absent. */
export function amperageForOutput(map: AmperageMap | null | undefined, outputId: string): number | null | undefined {
  if (!map) return undefined;
  const n = outputNumber(outputId);
  for (const key of [outputId, n, `output${n}`, `output-${n}`]) if (key in map) return map[key];
  return undefined;
}

export const ampsText = (amps: number | null | undefined) => (typeof amps === 'number' ? `${amps.toFixed(2)} A` : '—');

/** The table's reading from a snapshot whose device entry answers the amperage request; null otherwise. */
export function snapshotAmperage(
  snapshot: BleServiceStatus | null | undefined,
  deviceId: string,
): AmperageMap | null | 'none' {
  const payload = replyPayload(snapshot, deviceId, 'GET_OUTPUT_AMPERAGE', false);
  if (payload === null) return 'none';
  return parseOutputAmperage(payload);
}

/** The cloud's alert threshold of the device, when it is linked to a cloud device that has one. */
export function cloudAlertThreshold(
  system: unknown,
  cloudDevices: readonly { serial_number?: unknown; device_id?: unknown }[],
  alertConfigByDevice: Readonly<Record<string, JsonValue>>,
): number | null {
  const serial = findField(system, 'serial', 'serialNumber', 'serial_number');
  if (serial === UNKNOWN_FIELD || serial === '') return null;
  const cloud = cloudDevices.find((d) => d.serial_number === serial);
  if (!cloud || typeof cloud.device_id !== 'string') return null;
  const config = alertConfigByDevice[cloud.device_id];
  const thresholds = isJsonObject(config) ? config.thresholds : null;
  const max = isJsonObject(thresholds) ? thresholds.output_amperage_max : null;
  return typeof max === 'number' && Number.isFinite(max) ? max : null;
}

/** The PWM field's value: the typed number, 0 when it is none, at least 0. */
export function pwmFieldValue(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) && text.trim() !== '' ? Math.max(0, n) : 0;
}

// Switching outputs.

export type OutputState = 'on' | 'off';

export interface ManualOutputDeps {
  deviceId(): string | null;
  canControl(): boolean;
  route(): RouteId;
  /** One Bluetooth frame, no reply awaited. */
  quick(deviceId: string, text: string): Promise<unknown>;
  setOutput(output: string, on: boolean, pwmFrequency?: number | null): Promise<unknown>;
  getOutputAmperage(): Promise<unknown>;
  pwm(outputId: string): { hz: number; armed: boolean };
  state(outputId: string): OutputState;
  setState(outputId: string, state: OutputState): void;
  setAmperage(map: AmperageMap): void;
  setReading(reading: boolean): void;
  reading(): boolean;
  status(text: string): void;
  /** An answered snapshot replaces the scan snapshot. */
  applySnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<unknown>;
  log(line: string): void;
  /** Clears the reading mark after this long when no snapshot carries the reply. */
  later(fn: () => void, ms: number): void;
}

export const AMPERAGE_MARK_LIMIT_MS = 15_000;

function snapshotOf(result: unknown): BleServiceStatus | null {
  return isJsonObject(result) && isJsonObject(result.snapshot)
    ? (result.snapshot as unknown as BleServiceStatus)
    : null;
}

export function manualOutputActions(d: ManualOutputDeps) {
  async function switchOutput(outputId: string, on: boolean): Promise<void> {
    const deviceId = d.deviceId();
    if (!deviceId || !d.canControl()) return;
    const before: OutputState = on ? 'off' : 'on';
    d.setState(outputId, on ? 'on' : 'off');
    const n = outputNumber(outputId);
    const { hz, armed } = on ? d.pwm(outputId) : { hz: 0, armed: false };
    d.status(
      on ? (armed ? `Output ${n} ON (PWM ${hz} Hz)...` : `Turning output ${n} ON...`) : `Turning output ${n} OFF...`,
    );
    try {
      if (d.route() === 'ble') {
        await d.quick(
          deviceId,
          on ? (armed && hz !== 0 ? `OUTPUT_PWM:${n}:${hz}` : `OUTPUT_ON:${n}`) : `OUTPUT_OFF:${n}`,
        );
      } else {
        const snapshot = snapshotOf(await d.setOutput(`output${n}`, on, armed ? hz : undefined));
        if (snapshot) d.applySnapshot(snapshot);
      }
      d.status(on ? (armed ? `Output ${n} ON at ${hz} Hz.` : `Output ${n} ON.`) : `Output ${n} OFF.`);
    } catch (e) {
      d.log(`[manual-testing] output ${n} ${on ? 'on' : 'off'} failed: ${errorText(e)}`);
      d.setState(outputId, before);
      await d.refreshSnapshot().catch(() => {});
      d.status(`Output ${on ? 'ON' : 'OFF'} failed: ${errorText(e)}`);
    }
  }

  async function readAmperage(): Promise<void> {
    const deviceId = d.deviceId();
    if (!deviceId || !d.canControl() || d.reading()) return;
    const ble = d.route() === 'ble';
    d.setReading(true);
    d.status('Reading output amperage...');
    try {
      const result = await d.getOutputAmperage();
      const snapshot = snapshotOf(result);
      if (snapshot) {
        d.applySnapshot(snapshot);
        d.status('Output amperage updated.');
        // The snapshot watcher takes the reading and clears the mark; should no
        // snapshot carry the reply, the mark does not stay on for ever.
        d.later(() => d.setReading(false), AMPERAGE_MARK_LIMIT_MS);
        return;
      }
      const map = parseOutputAmperage(isJsonObject(result) ? result.data : null);
      if (!map) d.status('Output amperage read returned no usable reading.');
      else if (Object.keys(map).length === 0) d.status('This device does not report output current.');
      else {
        d.setAmperage(map);
        d.status('Output amperage updated.');
      }
      d.setReading(false);
    } catch (e) {
      d.setReading(false);
      if (ble) await d.refreshSnapshot().catch(() => {});
      d.status(`Output amperage read failed: ${errorText(e)}`);
    }
  }

  return {
    handleManualOutputOn: (outputId: string) => switchOutput(outputId, true),
    handleManualOutputOff: (outputId: string) => switchOutput(outputId, false),
    handleGetOutputAmperage: readAmperage,
  };
}

// Momentary keys.

export interface KeyEventLike {
  key: string;
  repeat: boolean;
  target: unknown;
  preventDefault(): void;
}

function editableTarget(target: unknown): boolean {
  if (!target || typeof target !== 'object') return false;
  const el = target as { tagName?: unknown; isContentEditable?: unknown };
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable === true;
}

/** "1"–"9" hold outputs 1–9 of the list by position and "0" the tenth. */
function keyIndex(key: string): number | null {
  if (!/^[0-9]$/.test(key)) return null;
  return key === '0' ? 9 : Number(key) - 1;
}

export function momentaryKeys(
  outputs: () => readonly string[],
  liveOutput: (outputId: string, on: boolean) => Promise<unknown>,
) {
  const held = new Map<string, string>();
  const send = (outputId: string, on: boolean) => {
    liveOutput(outputId, on).catch((e: unknown) =>
      console.warn(`[manual-testing] momentary ${outputId} failed: ${errorText(e)}`),
    );
  };
  return {
    keyDown(e: KeyEventLike) {
      if (e.repeat || editableTarget(e.target)) return;
      const index = keyIndex(e.key);
      const outputId = index === null ? undefined : outputs()[index];
      if (outputId === undefined) return;
      e.preventDefault();
      if (held.has(e.key)) return;
      held.set(e.key, outputId);
      send(outputId, true);
    },
    keyUp(e: KeyEventLike) {
      const outputId = held.get(e.key);
      if (outputId === undefined) return;
      e.preventDefault();
      held.delete(e.key);
      send(outputId, false);
    },
    /** Lets go of every held key, as when the tab closes or the device changes. */
    releaseAll() {
      for (const outputId of held.values()) send(outputId, false);
      held.clear();
    },
  };
}

// The over-current threshold.

export const THRESHOLD_RANGE_ERROR = 'Must be 0–10 A (0 = disabled).';

/** The typed threshold when it is a number from 0 to 10, else null. */
export function parseThresholdInput(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && n <= 10 ? n : null;
}

export const DEFAULT_THRESHOLD_TEXT = '1.40';

export function thresholdFieldText(thresholds: readonly number[], index: number): string {
  const t = thresholds[index];
  return typeof t === 'number' ? t.toFixed(2) : DEFAULT_THRESHOLD_TEXT;
}

export const NO_THRESHOLDS = 'The device did not return its thresholds.';
export const WIFI_SAVED_NOTE = 'Saved. Over WiFi this takes effect after the device restarts.';

export interface ThresholdRoad {
  isBle(): boolean;
  /** Bluetooth: the thresholds of the device's settings reply, null when it gave none. */
  readBle(): Promise<number[] | null>;
  writeBle(thresholds: readonly number[]): Promise<unknown>;
  readFile(path: string): Promise<string>;
  writeFile(path: string, content: string, encoding: string): Promise<unknown>;
  fromJson(text: string): number[] | null;
  toJson(thresholds: readonly number[]): string;
  setAt(thresholds: readonly number[], index: number, value: number): number[];
}

export const OUTPUT_SETTINGS_FILE = '/output_settings.json';

/** Reads the thresholds: a list, or the error to show in place of one. */
export async function readThresholds(road: ThresholdRoad): Promise<{ thresholds: number[] } | { error: string }> {
  try {
    let thresholds: number[] | null;
    if (road.isBle()) thresholds = await road.readBle();
    else {
      // Off Bluetooth a missing or unreadable file is an empty list: the field offers the default.
      const text = await road.readFile(OUTPUT_SETTINGS_FILE).catch(() => '');
      thresholds = text.trim() === '' ? [] : road.fromJson(text);
    }
    return thresholds ? { thresholds } : { error: NO_THRESHOLDS };
  } catch (e) {
    return { error: errorText(e) };
  }
}

/**
 * Writes the list with `text` at `index`; the refusal text when the value is
 * out of range (nothing sent), the WiFi note when saved over the network.
 */
export async function applyThreshold(
  road: ThresholdRoad,
  thresholds: readonly number[] | null,
  index: number,
  text: string,
): Promise<{ refused: string } | { note: string | null }> {
  const value = parseThresholdInput(text);
  if (value === null) return { refused: THRESHOLD_RANGE_ERROR };
  const next = road.setAt(thresholds ?? [], index, value);
  if (road.isBle()) {
    await road.writeBle(next);
    return { note: null };
  }
  await road.writeFile(OUTPUT_SETTINGS_FILE, road.toJson(next), 'utf8');
  return { note: WIFI_SAVED_NOTE };
}
