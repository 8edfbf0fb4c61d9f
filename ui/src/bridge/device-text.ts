// Device text commands over Bluetooth ("NAME" or "NAME:value"), and the
// helpers that send one and read the device's reply out of the answered scan
// snapshot.

import { invokeCommand } from './invoke';
import {
  loraPingFromReply,
  meshConfigFromReply,
  motorStatusFromReply,
  outputSettingsJson,
  outputThresholdsFromJson,
  replyPayload,
  warningsFromReply,
  type LoraPing,
  type MeshConfig,
  type MotorStatus,
  type WarningsRecord,
} from './replies';
import type { BleServiceStatus, JsonValue } from './types';

/** Commands whose payload carries a password or a key, never printed. */
const SECRET_COMMANDS = new Set(['SET_WIFI', 'SET_LAN_KEY', 'SET_HARDWARE_TOKEN']);
const LOGGED_PAYLOAD_LIMIT = 120;
export const REDACTED = '<redacted>';

/** The console line of one sent text. */
export function bleSendLogLine(deviceId: string, text: string): string {
  const colon = text.indexOf(':');
  const name = colon < 0 ? text : text.slice(0, colon);
  let payload = colon < 0 ? '' : text.slice(colon + 1);
  if (payload === '') {
    payload = '(none)';
  } else if (SECRET_COMMANDS.has(name)) {
    payload = REDACTED;
  } else {
    // Cut by characters, not UTF-16 halves.
    const chars = Array.from(payload);
    if (chars.length > LOGGED_PAYLOAD_LIMIT) payload = `${chars.slice(0, LOGGED_PAYLOAD_LIMIT).join('')}…`;
  }
  return `[ble-send] → ${name} to ${deviceId} | payload: ${payload}`;
}

/** Sends one device text command; answers the scan snapshot. */
export async function sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus> {
  console.log(bleSendLogLine(deviceId, text));
  return invokeCommand<BleServiceStatus>('send_ble_command', { deviceId, commandText: text });
}

/** One write of a momentary control, without waiting for a reply. */
export async function sendDeviceTextQuick(deviceId: string, text: string): Promise<void> {
  await invokeCommand('send_ble_command_quick', { deviceId, commandText: text });
}

const withJson = (name: string, body: unknown) => `${name}:${JSON.stringify(body)}`;

async function readReply(deviceId: string, command: string, text: string, payloadRequired: boolean) {
  const snapshot = await sendDeviceText(deviceId, text);
  return replyPayload(snapshot, deviceId, command, payloadRequired);
}

// Motor.

export const setMotorEnabled = (deviceId: string, on: boolean) =>
  sendDeviceText(deviceId, withJson('MOTOR_SET_ENABLE', { enable: on }));

/** The speed in percent, rounded and held within 0..100. */
export function motorSpeedValue(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, Math.round(percent)));
}

export const setMotorSpeed = (deviceId: string, percent: number) =>
  sendDeviceText(deviceId, withJson('MOTOR_SET_SPEED', { speed: motorSpeedValue(percent) }));

export const setMotorDirection = (deviceId: string, direction: string) =>
  sendDeviceText(deviceId, withJson('MOTOR_SET_DIRECTION', { direction }));

export const setMotorPotMode = (deviceId: string, on: boolean) =>
  sendDeviceText(deviceId, withJson('MOTOR_SET_POT_MODE', { enable: on }));

/** The motor panels send `limit_a`, `debounce_ms`, `max_trips`, `trip_mode` and `window_ms`. */
export const setMotorAmpLimit = (deviceId: string, record: Record<string, JsonValue>) =>
  sendDeviceText(deviceId, withJson('MOTOR_SET_AMP_LIMIT', record));

export async function readMotorStatus(deviceId: string): Promise<MotorStatus | null> {
  return motorStatusFromReply(await readReply(deviceId, 'MOTOR_GET_STATUS', 'MOTOR_GET_STATUS', false));
}

// Output thresholds.

export async function readOutputThresholds(deviceId: string): Promise<number[] | null> {
  return outputThresholdsFromJson(await readReply(deviceId, 'GET_OUTPUT_SETTINGS', 'GET_OUTPUT_SETTINGS', false));
}

export const writeOutputThresholds = (deviceId: string, thresholds: readonly number[]) =>
  sendDeviceText(deviceId, `SET_OUTPUT_SETTINGS:${outputSettingsJson(thresholds)}`);

// Warnings, LoRa and mesh.

export async function readWarnings(deviceId: string): Promise<WarningsRecord | null> {
  return warningsFromReply(await readReply(deviceId, 'GET_WARNINGS', 'GET_WARNINGS', true));
}

export async function pingLora(deviceId: string): Promise<LoraPing | null> {
  return loraPingFromReply(await readReply(deviceId, 'LORA_PING', 'LORA_PING', true));
}

export async function readMeshConfig(deviceId: string): Promise<MeshConfig | null> {
  return meshConfigFromReply(await readReply(deviceId, 'GET_MESH_CONFIG', 'GET_MESH_CONFIG', true));
}

export const writeMeshConfig = (deviceId: string, config: Record<string, JsonValue>) =>
  sendDeviceText(deviceId, withJson('SET_MESH_CONFIG', config));

/** The slave's answer as the device relayed it, as raw text. */
export function queryMeshSlave(deviceId: string, slaveId: number): Promise<string | null> {
  return readReply(deviceId, 'MESH_QUERY_SLAVE', withJson('MESH_QUERY_SLAVE', { slave_id: slaveId }), true);
}

export function sendMeshCommand(
  deviceId: string,
  slaveId: number,
  command: string,
  args?: JsonValue,
): Promise<BleServiceStatus> {
  const body: Record<string, JsonValue> = { slave_id: slaveId, cmd: command };
  if (args !== undefined) body.args = args;
  return sendDeviceText(deviceId, withJson('MESH_SEND_CMD', body));
}
