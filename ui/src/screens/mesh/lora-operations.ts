// The LoRa Mesh tab's operations and reply watchers: every text goes out over
// the device's Bluetooth link, the answered snapshot is stored, and the
// snapshot is read again on timers so that late replies reach the watchers,
// which file them into the device data store.

import { errorText } from '../../bridge/invoke';
import { parseJsonObject } from '../../bridge/device-replies';
import { replyPayload } from '../../bridge/replies';
import type { BleServiceStatus, JsonObject, JsonValue } from '../../bridge/types';
import type { DeviceDataStore } from '../../stores/device-data-store';
import { rereadAt, say, sendAndStore, type TabEnv } from '../tab-env';
import { loraOutputLine, loraPingText, readLoraConfig, readLoraStatus, setLoraText, type LoraForm } from './mesh-rules';

export const LORA_ROUTE_REFUSAL = 'LoRa control is only available over Bluetooth.';

/** When the snapshot is read again after each operation, in ms from its answer. */
export const LORA_REREADS = {
  getLora: [400, 900],
  setLora: [400],
  getStatus: [400, 900],
  remote: [400, 900, 2000, 4000, 6500, 9500],
  output: [400],
} as const;

/** The remote requests, each answered under the node that was asked. */
export type LoraRemoteCommand = 'LORA_GET_CONTROLLER' | 'LORA_GET_SYSTEM' | 'LORA_GET_IP';
export type LoraOutputCommand = 'LORA_OUTPUT_ON' | 'LORA_OUTPUT_OFF';

export interface LoraGate {
  /** Whether the open device is on its Bluetooth route now. */
  isBleRoute(): boolean;
  /** Remembers the node the remote requests asked (one for the whole tab). */
  setRemoteNode(node: number): void;
}

export function loraOperations(env: TabEnv, gate: LoraGate) {
  const data = () => env.data.getState();
  const refreshed = async () => {
    // A failed read is logged by the refresh itself.
    await env.refreshSnapshot().catch(() => null);
  };
  /** Refuses a LoRa command off the Bluetooth route before anything is sent. */
  const routeRefused = () => {
    if (gate.isBleRoute()) return false;
    say(env, LORA_ROUTE_REFUSAL);
    return true;
  };

  async function handleGetLora(deviceId: string): Promise<void> {
    if (routeRefused()) return;
    say(env, `Reading LoRa config on ${deviceId}…`);
    try {
      await sendAndStore(env, deviceId, 'GET_LORA');
    } catch (e) {
      env.log('[lora] GET_LORA failed:', errorText(e));
      data().setLoraConfigByDevice((m) => ({ ...m, [deviceId]: null }));
      await refreshed();
      return;
    }
    await rereadAt(env, LORA_REREADS.getLora);
  }

  async function handleSetLora(deviceId: string, form: LoraForm): Promise<void> {
    if (routeRefused()) return;
    say(env, `Saving LoRa config on ${deviceId}…`);
    try {
      await sendAndStore(env, deviceId, setLoraText(form));
    } catch (e) {
      env.log('[lora] SET_LORA failed:', errorText(e));
      say(env, `SET_LORA failed: ${errorText(e)} (firmware may not support writing LoRa config over BLE yet)`);
      await refreshed();
      return;
    }
    say(env, `LoRa config saved on ${deviceId}.`);
    await rereadAt(env, LORA_REREADS.setLora);
  }

  /** Sends `text`; on success re-reads at `offsets`, on failure once. */
  async function sendThenReread(deviceId: string, text: string, offsets: readonly number[]): Promise<void> {
    try {
      await sendAndStore(env, deviceId, text);
    } catch (e) {
      env.log(`[lora] ${text} failed:`, errorText(e));
      await refreshed();
      return;
    }
    await rereadAt(env, offsets);
  }

  async function handleGetLoraStatus(deviceId: string): Promise<void> {
    if (routeRefused()) return;
    say(env, `Reading LoRa status on ${deviceId}…`);
    await sendThenReread(deviceId, 'GET_LORA_STATUS', LORA_REREADS.getStatus);
  }

  async function handleLoraGetRemote(deviceId: string, command: LoraRemoteCommand, node: number): Promise<void> {
    if (routeRefused()) return;
    gate.setRemoteNode(node);
    say(env, `Sending ${command} to node ${node}…`);
    await sendThenReread(deviceId, `${command}:${node}`, LORA_REREADS.remote);
  }

  async function handleLoraOutput(
    deviceId: string,
    command: LoraOutputCommand,
    node: number,
    output: string,
  ): Promise<void> {
    if (routeRefused()) return;
    say(env, loraOutputLine(command, node, output));
    await sendThenReread(deviceId, `${command}:${node}:${output}`, LORA_REREADS.output);
  }

  /** "Test Link": a ping on any route, its result as the tab shows it (✓ or ✗ first). */
  async function testLink(deviceId: string): Promise<string> {
    try {
      const snapshot = await sendAndStore(env, deviceId, 'LORA_PING');
      return loraPingText(replyPayload(snapshot, deviceId, 'LORA_PING', true));
    } catch (e) {
      return `✗ ${errorText(e)}`;
    }
  }

  return { handleGetLora, handleSetLora, handleGetLoraStatus, handleLoraGetRemote, handleLoraOutput, testLink };
}

export type LoraOperations = ReturnType<typeof loraOperations>;

/** What is known of one remote node; each member present once read. */
export interface LoraNodeInfo {
  ip?: string;
  system?: JsonObject;
  systemRaw?: string;
  controller?: JsonObject;
  controllerRaw?: string;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Files every device's LoRa replies in the snapshot into the store, each only
 * when it differs from what is stored; the remote requests' replies go under
 * `remoteNode`.
 */
export function fileLoraReplies(snapshot: BleServiceStatus, store: DeviceDataStore, remoteNode: number): void {
  const devices = Array.isArray(snapshot.discoveredDevices) ? snapshot.discoveredDevices : [];
  for (const entry of devices) {
    const id = entry.deviceId;
    const payload = typeof entry.lastResponsePayload === 'string' ? entry.lastResponsePayload : '';
    const state = store.getState();
    const command = entry.lastResponseCommand;
    if (command === 'GET_LORA' || command === 'GET_LORA_STATUS') {
      const reply = parseJsonObject(payload);
      if (!reply) continue;
      const map = command === 'GET_LORA' ? 'loraConfigByDevice' : 'loraStatusByDevice';
      const value = (command === 'GET_LORA' ? readLoraConfig(reply) : readLoraStatus(reply)) as unknown as JsonValue;
      if (same(value, state[map][id])) continue;
      const set = command === 'GET_LORA' ? state.setLoraConfigByDevice : state.setLoraStatusByDevice;
      set((m) => ({ ...m, [id]: value }));
    } else if (command === 'LORA_GET_IP' || command === 'LORA_GET_SYSTEM' || command === 'LORA_GET_CONTROLLER') {
      const info = remoteInfoOf(command, payload);
      if (!info) continue;
      const nodes = nodesOf(state.loraSlaveInfoByDevice[id]);
      const merged = { ...(nodes[String(remoteNode)] ?? {}), ...info };
      if (same(merged, nodes[String(remoteNode)])) continue;
      state.setLoraSlaveInfoByDevice((m) => ({
        ...m,
        [id]: { ...nodesOf(m[id]), [String(remoteNode)]: merged } as unknown as JsonValue,
      }));
    }
  }
}

function remoteInfoOf(command: string, payload: string): LoraNodeInfo | null {
  if (command === 'LORA_GET_IP') {
    const reply = parseJsonObject(payload);
    return reply && typeof reply.ip === 'string' && reply.ip !== '' ? { ip: reply.ip } : null;
  }
  if (payload.trim() === '') return null;
  const parsed = parseJsonObject(payload) as JsonObject | null;
  if (command === 'LORA_GET_SYSTEM') return parsed ? { systemRaw: payload, system: parsed } : { systemRaw: payload };
  return parsed ? { controllerRaw: payload, controller: parsed } : { controllerRaw: payload };
}

/** The stored remote nodes of a device: node id → what is known of it. */
export function nodesOf(value: JsonValue | undefined): Record<string, LoraNodeInfo> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as unknown as Record<string, LoraNodeInfo>)
    : {};
}
