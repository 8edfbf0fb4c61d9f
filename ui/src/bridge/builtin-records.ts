// The records the stores hold until the back end has answered
// get_app_capabilities and get_ble_protocol_info: a capability record and the
// reference of the controllers' older text protocol. Screens look command
// descriptors up by name and keep their own descriptor for a missing name.

import type { AppCapabilities, BleProtocolInfo, ProtocolCommand } from './types';
import { PRODUCT_NAME } from '../constants/product';

export const BUILTIN_CAPABILITIES: AppCapabilities = {
  appName: PRODUCT_NAME,
  appVersion: '0.1.0',
  transports: [
    {
      kind: 'ble',
      label: 'Bluetooth LE',
      ready: true,
      phase: 'now',
      summary: 'Backend contract is available now; the native adapter is still stubbed.',
    },
    {
      kind: 'http',
      label: 'Web API',
      ready: false,
      phase: 'later',
      summary: 'Planned transport with the same UI workflows once endpoints are available.',
    },
  ],
  nextMilestone: 'Attach a real BLE adapter to the new protocol and scan session contract.',
};

const PAIRING = 'Pairing and system';
const SHOW = 'Show and program';
const FILES = 'Files and media';
const MANUAL = 'Manual control';
const DMX = 'DMX';
const OTA = 'OTA';
const CLOCK = 'Real-time clock';

const command = (name: string, category: string, payloadShape: string, chunkedResponse = false): ProtocolCommand => ({
  name,
  category,
  payloadShape,
  chunkedResponse,
});

/** The descriptors in the reference's listing order. */
const BUILTIN_COMMANDS: ProtocolCommand[] = [
  command('PAIR', PAIRING, 'COMMAND:PIN'),
  command('GET_WIFI', PAIRING, 'COMMAND'),
  command('GET_WIFI_STATUS', PAIRING, 'COMMAND'),
  command('GET_SYSTEM', PAIRING, 'COMMAND', true),
  command('GET_CONTROLLER', PAIRING, 'COMMAND', true),
  command('GET_SHOW', SHOW, 'COMMAND', true),
  command('SET_WIFI', PAIRING, 'COMMAND:JSON'),
  command('CLOUD_STATUS', PAIRING, 'COMMAND'),
  command('REBOOT', PAIRING, 'COMMAND'),
  command('SET_SHOW', SHOW, 'COMMAND:<filename>:<json>'),
  command('CHANGE_PIN', PAIRING, 'COMMAND:VALUE'),
  command('SET_NAME', PAIRING, 'COMMAND:VALUE'),
  command('GET_STORAGE', PAIRING, 'COMMAND'),
  command('PROG_LIST', SHOW, 'COMMAND'),
  command('PROG_UPLOAD', SHOW, 'COMMAND:JSON'),
  command('PROG_DELETE', FILES, 'COMMAND:VALUE'),
  command('PROG_TOGGLE', FILES, 'COMMAND:VALUE'),
  command('PROG_STATUS', SHOW, 'COMMAND'),
  command('STOP_ALL', MANUAL, 'COMMAND'),
  command('OUTPUT_ON', MANUAL, 'COMMAND:VALUE'),
  command('OUTPUT_OFF', MANUAL, 'COMMAND:VALUE'),
  command('OUTPUT_PULSE', MANUAL, 'COMMAND:VALUE:VALUE'),
  command('RUN_TRIGGER', MANUAL, 'COMMAND:VALUE'),
  command('AMP_MODE', MANUAL, 'COMMAND:VALUE'),
  command('LIST_FILES', FILES, 'COMMAND:JSON', true),
  command('SELECT_FILE', FILES, 'COMMAND:JSON'),
  command('PLAY_AUDIO', FILES, 'COMMAND:JSON'),
  command('STOP_AUDIO', FILES, 'COMMAND'),
  command('SET_VOLUME', MANUAL, 'COMMAND:VALUE'),
  command('SET_BASS', MANUAL, 'COMMAND:VALUE'),
  command('SET_TREBLE', MANUAL, 'COMMAND:VALUE'),
  command('GET_VOLUME', MANUAL, 'COMMAND'),
  command('GET_AUDIO_STATE', MANUAL, 'COMMAND'),
  command('GET_TRIGGER', SHOW, 'COMMAND or COMMAND:FILENAME', true),
  command('SET_TRIGGER', SHOW, 'COMMAND:JSON'),
  command('SAVE_FILE', SHOW, 'COMMAND:<filename>:<json>'),
  command('DMX_COLOR', DMX, 'COMMAND:VALUE'),
  command('DMX_DIM', DMX, 'COMMAND:VALUE'),
  command('DMX_STROBE', DMX, 'COMMAND:VALUE'),
  command('DMX_FADE', DMX, 'COMMAND:VALUE'),
  command('DMX_FX_OFF', DMX, 'COMMAND'),
  command('OTA_BEGIN', OTA, 'COMMAND:VALUE'),
  command('OTA_FROM_SD', OTA, 'COMMAND'),
  command('GET_TIME', CLOCK, 'COMMAND'),
  command('SET_TIME', CLOCK, 'COMMAND:VALUE'),
  command('WRITE_FILE', FILES, 'COMMAND:<filename>:<json>'),
  command('READ_FILE', FILES, 'COMMAND:VALUE', true),
];

export const BUILTIN_PROTOCOL_INFO: BleProtocolInfo = {
  serviceUuid: '12345678-1234-1234-1234-123456789abc',
  characteristics: [
    { name: 'command', uuid: '87654321-4321-4321-4321-cba987654321', role: 'write with response' },
    { name: 'data', uuid: '11111111-2222-3333-4444-555555555555', role: 'notify' },
    { name: 'status', uuid: 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee', role: 'notify' },
  ],
  commands: BUILTIN_COMMANDS,
  statuses: ['OK', 'NotAuthorized', 'InvalidArgs', 'ChunkOverflow'],
  chunkedResponses: ['GET_SYSTEM', 'GET_CONTROLLER', 'GET_SHOW', 'LIST_FILES', 'GET_TRIGGER'],
  completionMarkers: ['EOF', 'END', 'balanced JSON object'],
  commandFormat:
    'Text frames: "COMMAND", "COMMAND:VALUE" or "COMMAND:JSON". SET_SHOW and SAVE_FILE uploads are staged as ' +
    'BEGIN, CHUNK and END frames (CANCEL aborts), written without a trailing newline.',
  pairingFlow: [
    'Scan for the controller and connect to it.',
    'Subscribe to the data and status characteristics.',
    'Write "PAIR:<pin>" to the command characteristic.',
    'Wait for OK on the status characteristic before any other command.',
  ],
  sessionNotes: [
    'One command is pending at a time per device.',
    'A pending command is tracked by its text before the first colon.',
    'Chunked replies end with EOF, END or a balanced JSON object.',
    'A reply that does not belong to the pending command is ignored.',
    'NotAuthorized means the session must pair again.',
    'ChunkOverflow means the reply was too large and must be asked for again.',
  ],
};

/**
 * The descriptor named `name` in `info`'s commands, else `fallback`. An
 * answer whose `commands` is not a list counts as naming nothing.
 */
export function protocolCommand(
  info: Pick<BleProtocolInfo, 'commands'> | null | undefined,
  name: string,
  fallback: ProtocolCommand,
): ProtocolCommand {
  const commands: unknown = info?.commands;
  if (Array.isArray(commands)) {
    const found = commands.find(
      (c): c is ProtocolCommand => typeof c === 'object' && c !== null && (c as { name?: unknown }).name === name,
    );
    if (found) return found;
  }
  return fallback;
}

/** The shell's own descriptors for the three entries it looks up. */
export const FALLBACK_LIST_FILES = command('LIST_FILES', FILES, 'COMMAND:JSON', true);
export const FALLBACK_RUN_TRIGGER = command('RUN_TRIGGER', MANUAL, 'COMMAND:VALUE');
export const FALLBACK_STOP_ALL = command('STOP_ALL', MANUAL, 'COMMAND');

/** The audio browser's and audio controls' descriptors, when the device's description lacks them. */
export const FALLBACK_GET_STORAGE = command('GET_STORAGE', PAIRING, 'COMMAND');
export const FALLBACK_GET_AUDIO_STATE = command('GET_AUDIO_STATE', MANUAL, 'COMMAND');
export const FALLBACK_SET_VOLUME = command('SET_VOLUME', MANUAL, 'COMMAND:VALUE');
export const FALLBACK_SET_BASS = command('SET_BASS', MANUAL, 'COMMAND:VALUE');
export const FALLBACK_SET_TREBLE = command('SET_TREBLE', MANUAL, 'COMMAND:VALUE');
export const FALLBACK_SET_I2S_GAIN = command('SET_I2S_GAIN', MANUAL, 'COMMAND:VALUE');
