// The LoRa and device-mesh readers, the LoRa form and the field rules of the
// two mesh tabs. Pure: the hooks and the panels only call these.

import { isJsonObject, type JsonObject } from '../../bridge/json';
import { findField } from '../../bridge/device-replies';
import { loraPingFromReply, type MeshConfig } from '../../bridge/replies';
import { controllerOutputs } from '../../devices/controller-file';

export type { MeshConfig };

export interface LoraConfig {
  enabled: boolean;
  role: 'master' | 'slave';
  node_id: number;
  frequency: number;
  tx_power: number;
  spreading_factor: number;
  bandwidth: number;
  coding_rate: number;
  sync_word: number;
  network_key: number;
}

export interface LoraPeer {
  id: number;
  rssi: number;
  snr: number;
  last_seen_s: number;
}

export interface LoraStatus {
  enabled: boolean;
  role: string;
  node_id: number;
  init_ok: boolean;
  peers: LoraPeer[];
}

const num = (value: unknown, fallback: number) =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;
const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);

export function readLoraConfig(reply: JsonObject): LoraConfig {
  return {
    enabled: reply.enabled === true,
    role: reply.role === 'master' ? 'master' : 'slave',
    node_id: num(reply.node_id, 1),
    frequency: num(reply.frequency, 433_000_000),
    tx_power: num(reply.tx_power, 17),
    spreading_factor: num(reply.spreading_factor, 9),
    bandwidth: num(reply.bandwidth, 125_000),
    coding_rate: num(reply.coding_rate, 5),
    sync_word: num(reply.sync_word, 66),
    network_key: num(reply.network_key, 0),
  };
}

export function readLoraStatus(reply: JsonObject): LoraStatus {
  const peers: JsonObject[] = Array.isArray(reply.peers)
    ? reply.peers.filter((p): p is JsonObject => isJsonObject(p))
    : [];
  return {
    enabled: reply.enabled === true,
    role: text(reply.role, 'slave'),
    node_id: num(reply.node_id, 0),
    init_ok: reply.init_ok === true,
    peers: peers.map((p) => ({
      id: num(p.id, 0),
      rssi: num(p.rssi, 0),
      snr: num(p.snr, 0),
      last_seen_s: num(p.last_seen_s, 0),
    })),
  };
}

/** The radio's figures as the tab shows them. */
export const loraFigures = (c: LoraConfig) => ({
  frequency: `${(c.frequency / 1_000_000).toFixed(0)} MHz`,
  txPower: `${c.tx_power} dBm`,
  spreadingFactor: `SF${c.spreading_factor}`,
  bandwidth: `${c.bandwidth / 1000} kHz`,
  codingRate: `4/${c.coding_rate}`,
});

// ---- The LoRa form ----

export interface LoraForm {
  enabled: boolean;
  role: 'master' | 'slave';
  nodeId: number;
  syncWord: number;
  networkKey: number;
  outputNodeId: number;
  outputId: string;
}

export const INITIAL_LORA_FORM: LoraForm = {
  enabled: false,
  role: 'slave',
  nodeId: 1,
  syncWord: 66,
  networkKey: 0,
  outputNodeId: 0,
  outputId: 'output1',
};

export type LoraFormAction =
  | { type: 'setEnabled'; value: boolean }
  | { type: 'setRole'; value: 'master' | 'slave' }
  | { type: 'setNodeId'; value: number }
  | { type: 'setSyncWord'; value: number }
  | { type: 'setNetworkKey'; value: number }
  | { type: 'setOutputNodeId'; value: number }
  | { type: 'setOutputId'; value: string }
  | { type: 'seedFromConfig'; value: unknown };

export function loraFormReducer(form: LoraForm, action: LoraFormAction): LoraForm {
  switch (action.type) {
    case 'setEnabled':
      return { ...form, enabled: action.value };
    case 'setRole':
      return { ...form, role: action.value };
    case 'setNodeId':
      return { ...form, nodeId: action.value };
    case 'setSyncWord':
      return { ...form, syncWord: action.value };
    case 'setNetworkKey':
      return { ...form, networkKey: action.value };
    case 'setOutputNodeId':
      return { ...form, outputNodeId: action.value };
    case 'setOutputId':
      return { ...form, outputId: action.value };
    case 'seedFromConfig': {
      const c = isJsonObject(action.value) ? action.value : {};
      return {
        ...form,
        enabled: c.enabled === true,
        role: c.role === 'master' ? 'master' : 'slave',
        nodeId: num(c.node_id, 1),
        syncWord: num(c.sync_word, 66),
        networkKey: num(c.network_key, 0),
      };
    }
  }
}

const typed = (value: string): number | null => {
  const t = value.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? Math.trunc(n) : null;
};
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

/** A typed node id, 0 to 254; anything that is not a number gives 0. */
export const clampNodeId = (value: string) => clamp(typed(value) ?? 0, 0, 254);
/** A typed sync word, 1 to 254; not a number, or 0, gives 66. */
export function clampSyncWord(value: string): number {
  const n = typed(value);
  return n === null || n === 0 ? 66 : clamp(n, 1, 254);
}
/** A typed network key, 0 to 4294967295; below 0 or not a number gives 0. */
export function clampNetworkKey(value: string): number {
  const n = typed(value);
  return n === null || n < 0 ? 0 : Math.min(n, 4_294_967_295);
}

/** The SET_LORA text of a form, its keys in the device's order. */
export function setLoraText(form: LoraForm): string {
  return `SET_LORA:${JSON.stringify({
    enabled: form.enabled,
    role: form.role,
    node_id: form.nodeId,
    sync_word: form.syncWord,
    network_key: form.networkKey,
  })}`;
}

/** The status line before a remote output command; node 0 is every node. */
export const loraOutputLine = (command: string, node: number, output: string) =>
  `Sending ${command} to ${node === 0 ? 'all nodes' : `node ${node}`} output ${output}…`;

/** The Test Link result, marked ✓ or ✗. */
export function loraPingText(reply: unknown): string {
  const ping = loraPingFromReply(reply);
  const shown = (v: number | undefined) => (v === undefined ? '?' : String(v));
  if (ping?.ok)
    return `✓ Linked to node ${shown(ping.node_id)} · RSSI ${shown(ping.rssi)} dBm · SNR ${shown(ping.snr)}`;
  return `✗ ${ping?.error ? `No response (${ping.error})` : 'No response'}`;
}

// ---- Mesh ----

/** The SET_MESH_CONFIG text, its keys in the device's order. */
export const setMeshConfigText = (c: MeshConfig) =>
  `SET_MESH_CONFIG:${JSON.stringify({ enabled: c.enabled, mode: c.mode, id: c.id })}`;

export const meshQueryText = (slaveId: number) => `MESH_QUERY_SLAVE:${JSON.stringify({ slave_id: slaveId })}`;

export function meshSendText(slaveId: number, cmd: string, args?: JsonObject): string {
  return `MESH_SEND_CMD:${JSON.stringify(args === undefined ? { slave_id: slaveId, cmd } : { slave_id: slaveId, cmd, args })}`;
}

/** A typed mesh id when it is a whole number from 1 to 255, else none. */
export function meshId(value: string): number | null {
  const t = value.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 255 ? n : null;
}

/** The id a mesh Save sends: the field's when it is valid, else the last valid one. */
export const meshSaveId = (value: string, lastValid: number) => meshId(value) ?? lastValid;

/** A slave row's id once its field is left: a new valid id not already its own, else the row's id. */
export function slaveRowId(value: string, current: number): number {
  const n = meshId(value);
  return n !== null && n !== current ? n : current;
}

/** The id "+ Add Slave" gives: one more than the highest, or 1. */
export const nextSlaveId = (ids: readonly number[]) => (ids.length === 0 ? 1 : Math.max(...ids) + 1);

// ---- What the tab shows of a remote node ----

const SYSTEM_FIELDS: readonly [string, readonly string[]][] = [
  ['Name', ['model', 'device_name', 'name']],
  ['Serial', ['serial', 'serial_number', 'serialNumber']],
  ['Firmware', ['firmware', 'firmware_version', 'firmwareVersion', 'version']],
];

/** The rows of a remote node's system record: name, serial and firmware ("Unknown" when missing). */
export const remoteSystemRows = (system: JsonObject) =>
  SYSTEM_FIELDS.map(([label, keys]) => ({ label, value: findField(system, ...keys) }));

/** A remote controller description's output ids and input count, or none without `peripherals`. */
export function remoteControllerSummary(controller: JsonObject): { outputs: string[]; inputs: number } | null {
  const p = controller.peripherals;
  if (!isJsonObject(p)) return null;
  const outputs = controllerOutputs({ peripherals: p }).map((o) => String(o.id ?? ''));
  const inputs = Array.isArray(p.intputs) ? p.intputs.length : Array.isArray(p.inputs) ? p.inputs.length : 0;
  return { outputs, inputs };
}
