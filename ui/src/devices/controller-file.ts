// Readers of a controller's hardware description (controller.json) and the
// label of a device file on a tab. Device texts are whatever a device hands
// over: nothing here throws, malformed input reads as null.

import { isJsonObject, type JsonObject } from '../bridge/json';

/** A controller record: the whole object, with `peripherals` normalised. */
export interface ControllerRecord extends JsonObject {
  peripherals: ControllerPeripherals;
}

export interface ControllerPeripherals extends JsonObject {
  outputs?: unknown;
  intputs?: unknown;
  inputs?: unknown;
}

/**
 * The controller record of a controller.json text, or null for empty text, a
 * parse error or a missing `peripherals`. An `inputs` list stands in for a
 * missing `intputs` list (the device's own spelling); `outputs` that is not a
 * list reads as an empty list.
 */
export function parseControllerFile(text: string | null | undefined): ControllerRecord | null {
  if (!text || text.trim() === '') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isJsonObject(parsed) || !isJsonObject(parsed.peripherals)) return null;
  const peripherals: ControllerPeripherals = { ...parsed.peripherals };
  if (!Array.isArray(peripherals.intputs) && Array.isArray(peripherals.inputs)) {
    peripherals.intputs = peripherals.inputs;
  }
  if (!Array.isArray(peripherals.outputs)) peripherals.outputs = [];
  return { ...parsed, peripherals };
}

/** The peripherals of a controller record, or the value itself when it already is one. */
function peripheralsOf(record: unknown): JsonObject | null {
  if (!isJsonObject(record)) return null;
  return isJsonObject(record.peripherals) ? record.peripherals : record;
}

/** The controller's outputs without the motor driver's outputs. */
export function controllerOutputs(record: unknown): JsonObject[] {
  const outputs = peripheralsOf(record)?.outputs;
  if (!Array.isArray(outputs)) return [];
  return outputs.filter((o): o is JsonObject => isJsonObject(o) && o.type !== 'motor');
}

/** Whether the record declares an output list at all. */
export function controllerDeclaresOutputs(record: unknown): boolean {
  return Array.isArray(peripheralsOf(record)?.outputs);
}

/**
 * How many outputs a trigger file read from the device is fitted to: over
 * Bluetooth every entry of the controller's output list, over a network
 * route its outputs that are not the motor driver's; null while the record
 * declares no output list (such a file is not read).
 */
export function triggerFileOutputCount(record: unknown, overBluetooth: boolean): number | null {
  const outputs = peripheralsOf(record)?.outputs;
  if (!Array.isArray(outputs)) return null;
  return overBluetooth ? outputs.length : controllerOutputs(record).length;
}

/** The number of trigger inputs, or null when the record declares no input list. */
export function controllerInputCount(record: unknown): number | null {
  const inputs = peripheralsOf(record)?.intputs;
  return Array.isArray(inputs) ? inputs.length : null;
}

const TRIGGER_NAME = /^trigger-?(\d+)$/i;

/** The label of a device file on a tab: "Ambient" for show.json, Trigger<n> for a trigger file. */
export function showTabLabel(fileName: string | null | undefined): string {
  if (!fileName) return '';
  const base = fileName.replace(/^\/+/, '').replace(/\.json$/, '');
  if (base.toLowerCase() === 'show') return 'Ambient';
  const m = TRIGGER_NAME.exec(base);
  if (m) return `Trigger${m[1]}`;
  return base;
}
