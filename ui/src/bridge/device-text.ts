// Device text commands ("NAME" or "NAME:value") over Bluetooth: the sender,
// which answers the scan snapshot, and the helpers that send one text and find
// the device's reply in that snapshot. The other routes to a device are the
// route-aware operations' (routes/operations.ts).

import type { CommandCaller } from './invoke';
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

/** How device texts reach a device over Bluetooth; every sent text answers the scan snapshot. */
export interface BluetoothSender {
  /** Sends one device text command ("NAME" or "NAME:value") and waits for the device. */
  sendText(deviceId: string, text: string): Promise<BleServiceStatus>;
  /** One write of a momentary control, without waiting for a reply. */
  sendQuick(deviceId: string, text: string): Promise<void>;
  /** Writes a whole file to the device at `path`, in stages. */
  writeStaged(deviceId: string, path: string, content: string): Promise<BleServiceStatus>;
}

/** The sender over Bluetooth: each text is logged, then sent with `send_ble_command`. */
export function bluetoothSender(call: CommandCaller): BluetoothSender {
  const sendText = async (deviceId: string, text: string) => {
    console.log(bleSendLogLine(deviceId, text));
    return call<BleServiceStatus>('send_ble_command', { deviceId, commandText: text });
  };
  return {
    sendText,
    async sendQuick(deviceId, text) {
      await call('send_ble_command_quick', { deviceId, commandText: text });
    },
    // The back end uploads a SAVE_FILE text in stages.
    writeStaged: (deviceId, path, content) => sendText(deviceId, `SAVE_FILE:${path}:${content}`),
  };
}

const withJson = (name: string, body: unknown) => `${name}:${JSON.stringify(body)}`;

/** The speed in percent, rounded and held within 0..100. */
export function motorSpeedValue(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, Math.round(percent)));
}

/** The device-text helpers, each sending through `sender`; a write answers the snapshot. */
export function deviceTextWrappers(sender: BluetoothSender) {
  const send = (deviceId: string, text: string) => sender.sendText(deviceId, text);
  const readReply = async (deviceId: string, command: string, text: string, payloadRequired: boolean) =>
    replyPayload(await send(deviceId, text), deviceId, command, payloadRequired);

  return {
    /** Sends one device text command; answers the scan snapshot. */
    sendDeviceText: send,
    /** One write of a momentary control, without waiting for a reply. */
    sendDeviceTextQuick: (deviceId: string, text: string) => sender.sendQuick(deviceId, text),

    // Motor.

    setMotorEnabled: (deviceId: string, on: boolean) => send(deviceId, withJson('MOTOR_SET_ENABLE', { enable: on })),

    setMotorSpeed: (deviceId: string, percent: number) =>
      send(deviceId, withJson('MOTOR_SET_SPEED', { speed: motorSpeedValue(percent) })),

    setMotorDirection: (deviceId: string, direction: string) =>
      send(deviceId, withJson('MOTOR_SET_DIRECTION', { direction })),

    setMotorPotMode: (deviceId: string, on: boolean) => send(deviceId, withJson('MOTOR_SET_POT_MODE', { enable: on })),

    /** The motor panels send `limit_a`, `debounce_ms`, `max_trips`, `trip_mode` and `window_ms`. */
    setMotorAmpLimit: (deviceId: string, record: Record<string, JsonValue>) =>
      send(deviceId, withJson('MOTOR_SET_AMP_LIMIT', record)),

    async readMotorStatus(deviceId: string): Promise<MotorStatus | null> {
      return motorStatusFromReply(await readReply(deviceId, 'MOTOR_GET_STATUS', 'MOTOR_GET_STATUS', false));
    },

    // Output thresholds.

    async readOutputThresholds(deviceId: string): Promise<number[] | null> {
      return outputThresholdsFromJson(await readReply(deviceId, 'GET_OUTPUT_SETTINGS', 'GET_OUTPUT_SETTINGS', false));
    },

    writeOutputThresholds: (deviceId: string, thresholds: readonly number[]) =>
      send(deviceId, `SET_OUTPUT_SETTINGS:${outputSettingsJson(thresholds)}`),

    // Warnings, LoRa and mesh.

    async readWarnings(deviceId: string): Promise<WarningsRecord | null> {
      return warningsFromReply(await readReply(deviceId, 'GET_WARNINGS', 'GET_WARNINGS', true));
    },

    async pingLora(deviceId: string): Promise<LoraPing | null> {
      return loraPingFromReply(await readReply(deviceId, 'LORA_PING', 'LORA_PING', true));
    },

    async readMeshConfig(deviceId: string): Promise<MeshConfig | null> {
      return meshConfigFromReply(await readReply(deviceId, 'GET_MESH_CONFIG', 'GET_MESH_CONFIG', true));
    },

    writeMeshConfig: (deviceId: string, config: Record<string, JsonValue>) =>
      send(deviceId, withJson('SET_MESH_CONFIG', config)),

    /** The slave's answer as the device relayed it, as raw text. */
    queryMeshSlave: (deviceId: string, slaveId: number): Promise<string | null> =>
      readReply(deviceId, 'MESH_QUERY_SLAVE', withJson('MESH_QUERY_SLAVE', { slave_id: slaveId }), true),

    sendMeshCommand(deviceId: string, slaveId: number, command: string, args?: JsonValue): Promise<BleServiceStatus> {
      const body: Record<string, JsonValue> = { slave_id: slaveId, cmd: command };
      if (args !== undefined) body.args = args;
      return send(deviceId, withJson('MESH_SEND_CMD', body));
    },
  };
}

export type DeviceTextWrappers = ReturnType<typeof deviceTextWrappers>;
