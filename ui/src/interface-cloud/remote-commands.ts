// The Remote Commands tab's state: cloud commands followed until the device
// acknowledges them, output switching over Bluetooth when the device is
// connected and the output is numbered (else over the cloud), and the
// command history. No operation throws: every failure ends in `error`.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { JsonObject, JsonValue } from '../bridge/types';
import type { CloudClock } from './clock';

export type StorageChoice = 'SD' | 'SPIFFS';
export type OutputState = 'on' | 'off';

/** A command record as the cloud answers it; any member may be missing. */
export type CommandRecord = Record<string, unknown>;

export interface RemoteCommandsState {
  /** A cloud command's name, or "set_output", while one runs. */
  operation: string | null;
  lastRecord: CommandRecord | null;
  error: string | null;
  history: CommandRecord[] | null;
  historyLoading: boolean;
  outputField: string;
  outputState: OutputState;
  secondsField: string;
  successText: string | null;
  audioFile: string;
  volumeField: string;
  listPath: string;
  storage: StorageChoice;
  readFileField: string;
}

/** What the panel hands the tab, read at the moment an operation starts. */
export interface RemoteInputs {
  cloudDeviceId: string | null;
  accessToken: string | null;
  controlDeviceId: string | null;
  onSendCommand(deviceId: string, text: string): Promise<void>;
}

export interface RemoteCommandsBridge {
  cloudDeviceCommandSend(deviceId: string, command: string, args: JsonValue, accessToken: string): Promise<unknown>;
  cloudDeviceCommandStatus(deviceId: string, commandId: string, accessToken: string): Promise<unknown>;
  cloudDeviceCommandList(deviceId: string, accessToken: string): Promise<unknown>;
}

export const REMOTE_TEXTS = {
  noAck:
    'No ack after 15 s — the device may be offline. The command stays recorded cloud-side; Refresh History to re-check.',
  notProvisioned: 'Device is not provisioned for remote management — run Set Up in the Cloud Configuration tab first.',
} as const;

export const QUICK_COMMANDS: ReadonlyArray<{ command: string; label: string }> = [
  { command: 'identify', label: 'Identify (blink LED)' },
  { command: 'request_telemetry', label: 'Request Telemetry' },
  { command: 'clear_fault', label: 'Clear Fault' },
  { command: 'stop_all', label: 'Stop All' },
  { command: 'run_show', label: 'Run Show' },
  { command: 'stop_show', label: 'Stop Show' },
  { command: 'reboot', label: 'Reboot' },
];

const ACK_LIMIT_MS = 15_000;
const STATUS_POLL_MS = 1_000;
export const MOMENTARY_SECONDS = 0.25;

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The number of an output field "output<N>" or "output-<N>" (any case), trimmed; a bare number gives null. */
export function outputNumber(field: string): number | null {
  const m = /^output-?([0-9]+)$/i.exec(field.trim());
  return m ? Number(m[1]) : null;
}

/** A number field: null when blank or not a number. */
export function numberField(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

export const cloudReady = (inputs: Pick<RemoteInputs, 'cloudDeviceId' | 'accessToken'>) =>
  Boolean(inputs.cloudDeviceId) && Boolean(inputs.accessToken);

/** Output commands go over Bluetooth: a device that can take commands and a numbered output. */
export const bluetoothPath = (controlDeviceId: string | null, field: string) =>
  Boolean(controlDeviceId) && outputNumber(field) !== null;

/** The device text and success sentence of an output command over Bluetooth. */
export function bluetoothOutputCommand(
  n: number,
  state: OutputState,
  seconds: number | null,
): { text: string; success: string } {
  if (state === 'off') return { text: `OUTPUT_OFF:${n}`, success: `output${n} off — sent over Bluetooth` };
  if (seconds === null) return { text: `OUTPUT_ON:${n}`, success: `output${n} on (latched) — sent over Bluetooth` };
  const ms = Math.max(1, Math.round(seconds * 1000));
  // The colon form: the back end reads OUTPUT_PULSE's argument by its fields
  // and sends the device {"output":n,"duration_ms":ms}.
  return { text: `OUTPUT_PULSE:${n}:${ms}`, success: `output${n} pulsed ${ms} ms — sent over Bluetooth` };
}

/** The `args` of the cloud "set_output". */
export function setOutputArgs(field: string, state: OutputState, seconds: number | null): JsonObject {
  return seconds === null ? { output: field.trim(), state } : { output: field.trim(), state, seconds };
}

export function playAudioArgs(file: string, volume: string): JsonObject {
  const level = numberField(volume);
  return level === null ? { file: file.trim() } : { file: file.trim(), volume: level };
}

export const listFilesArgs = (path: string, storage: StorageChoice): JsonObject => ({
  path: path.trim() === '' ? '/' : path.trim(),
  storage,
});

export function readFileArgs(file: string): JsonObject {
  const name = file.trim();
  return { file: name.startsWith('/') ? name : `/${name}` };
}

function decodeBase64Text(text: string): string | null {
  try {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function indented(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

/** A record's `data` as shown: none when missing or empty, JSON indented by two spaces when it is JSON. */
export function recordDataText(record: CommandRecord): string | null {
  const data = record.data;
  if (data === undefined || data === null || data === '') return null;
  if (typeof data !== 'string') return indented(data);
  const text = record.data_encoding === 'base64' ? (decodeBase64Text(data) ?? data) : data;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** A record's `ack_detail` as text, or null when it has none. */
export function detailText(record: CommandRecord): string | null {
  const detail = record.ack_detail;
  if (detail === undefined || detail === null) return null;
  return typeof detail === 'string' ? detail : indented(detail);
}

const isAcked = (record: CommandRecord) => record.status === 'acked';

/** The result block's badge. */
export function resultBadge(record: CommandRecord, running: boolean): { text: string; ok: boolean | null } {
  if (!isAcked(record)) return { text: running ? 'Waiting for ack…' : 'Sent — no ack yet', ok: null };
  if (record.ack_status === 'ok') return { text: 'Acked ✓', ok: true };
  const detail = detailText(record);
  return { text: detail === null ? 'Error' : `Error: ${detail}`, ok: false };
}

/** The History table's status column. */
export function historyStatus(record: CommandRecord): string {
  if (!isAcked(record)) return 'sent';
  return record.ack_status === 'ok' ? '✓ ok' : '✗ error';
}

/** `sent_at` (seconds since the epoch) as the local time of day, or empty. */
export function sentAtText(record: CommandRecord): string {
  const at = record.sent_at;
  return typeof at === 'number' && Number.isFinite(at) ? new Date(at * 1000).toLocaleTimeString() : '';
}

const commandId = (record: CommandRecord): string | null =>
  typeof record.command_id === 'string' && record.command_id !== ''
    ? record.command_id
    : typeof record.command_id === 'number'
      ? String(record.command_id)
      : null;

export interface RemoteCommands {
  store: StoreApi<RemoteCommandsState>;
  setInputs(inputs: RemoteInputs): void;
  setFields(patch: Partial<RemoteCommandsState>): void;
  cloudCommand(command: string, args: JsonObject): Promise<void>;
  setOutput(state: OutputState, seconds: number | null): Promise<void>;
  momentary(): Promise<void>;
  playAudio(): Promise<void>;
  listFiles(): Promise<void>;
  readFile(): Promise<void>;
  loadHistory(): Promise<void>;
}

export function createRemoteCommands(deps: {
  bridge: RemoteCommandsBridge;
  clock: CloudClock;
  inputs: RemoteInputs;
}): RemoteCommands {
  const { bridge, clock } = deps;
  let inputs = deps.inputs;
  const store = createStore<RemoteCommandsState>(() => ({
    operation: null,
    lastRecord: null,
    error: null,
    history: null,
    historyLoading: false,
    outputField: 'output1',
    outputState: 'on',
    secondsField: '',
    successText: null,
    audioFile: '',
    volumeField: '',
    listPath: '/',
    storage: 'SD',
    readFileField: '/show.json',
  }));
  const get = () => store.getState();
  const set = (patch: Partial<RemoteCommandsState>) => store.setState(patch);
  const wait = (ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms));
  const failureText = (e: unknown) => {
    const text = errorText(e);
    return text.includes('HTTP 409') ? REMOTE_TEXTS.notProvisioned : text;
  };

  const cloudCommand = async (command: string, args: JsonObject) => {
    const { cloudDeviceId: deviceId, accessToken } = inputs;
    if (!deviceId || !accessToken || get().operation !== null) return;
    set({ operation: command, error: null, lastRecord: null });
    try {
      const sent = await bridge.cloudDeviceCommandSend(deviceId, command, args, accessToken);
      const record = isRecord(sent) ? sent : {};
      set({ lastRecord: record });
      const sentAt = clock.now();
      const id = commandId(record);
      let acked = false;
      while (id !== null && !acked && clock.now() - sentAt < ACK_LIMIT_MS) {
        await wait(STATUS_POLL_MS);
        const read = await bridge.cloudDeviceCommandStatus(deviceId, id, accessToken);
        const status = isRecord(read) ? read : {};
        set({ lastRecord: status });
        acked = isAcked(status);
      }
      if (!acked) set({ error: REMOTE_TEXTS.noAck });
    } catch (e) {
      set({ error: failureText(e) });
    } finally {
      set({ operation: null });
    }
  };

  const setOutput = async (state: OutputState, seconds: number | null) => {
    const { outputField } = get();
    const n = outputNumber(outputField);
    const device = inputs.controlDeviceId;
    if (device && n !== null) {
      if (get().operation !== null) return;
      const { text, success } = bluetoothOutputCommand(n, state, seconds);
      set({ operation: 'set_output', error: null, successText: null, lastRecord: null });
      try {
        await inputs.onSendCommand(device, text);
        set({ successText: success });
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        set({ operation: null });
      }
      return;
    }
    set({ successText: null });
    await cloudCommand('set_output', setOutputArgs(outputField, state, seconds));
  };

  return {
    store,
    setInputs(next) {
      inputs = next;
    },
    setFields: set,
    cloudCommand,
    setOutput,
    momentary: () => setOutput('on', MOMENTARY_SECONDS),
    playAudio: () => cloudCommand('play_audio', playAudioArgs(get().audioFile, get().volumeField)),
    listFiles: () => cloudCommand('list_files', listFilesArgs(get().listPath, get().storage)),
    readFile: () => cloudCommand('read_file', readFileArgs(get().readFileField)),
    async loadHistory() {
      const { cloudDeviceId: deviceId, accessToken } = inputs;
      if (!deviceId || !accessToken) return;
      set({ historyLoading: true });
      try {
        const reply = await bridge.cloudDeviceCommandList(deviceId, accessToken);
        const commands = isRecord(reply) && Array.isArray(reply.commands) ? reply.commands : [];
        set({ history: commands.filter(isRecord) });
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        set({ historyLoading: false });
      }
    },
  };
}
