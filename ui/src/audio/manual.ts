// Manual Testing's audio controls: levels sent live through the audio queue
// (a 500 ms timer while a slider moves, at once on release), equaliser
// presets, the amplifier's bridged mode over Bluetooth, and play and stop.

import { errorText } from '../bridge/invoke';
import type { BleServiceStatus, ProtocolCommand } from '../bridge/types';
import { pathBaseName } from '../devices/format';
import type { RouteId } from '../stores/routes';
import type { AmbientBrowserState } from '../stores/device-data-store';
import {
  browserState,
  clampTone,
  clampVolume,
  parentPath,
  readStorage,
  storageSourceName,
  type StorageKind,
} from './rules';

export const SLIDER_SEND_MS = 500;

export type AmpChannel = 'LEFT' | 'RIGHT';
export type ManualLevel = 'volume' | 'bass' | 'treble';

export interface ManualAudioValues {
  manualTestVolume: number;
  manualTestBass: number;
  manualTestTreble: number;
  manualTestGain: number;
  manualAmpBoost: boolean;
  manualAmpChannel: AmpChannel;
  manualTestAudioFile: string | null;
}

export const MANUAL_AUDIO_DEFAULTS: ManualAudioValues = {
  manualTestVolume: 50,
  manualTestBass: 0,
  manualTestTreble: 0,
  manualTestGain: 1,
  manualAmpBoost: false,
  manualAmpChannel: 'LEFT',
  manualTestAudioFile: null,
};

export const EQ_PRESETS: readonly { name: string; bass: number; treble: number }[] = [
  { name: 'Flat', bass: 0, treble: 0 },
  { name: 'Bass Boost', bass: 8, treble: -2 },
  { name: 'Treble Boost', bass: -2, treble: 8 },
  { name: 'V-Shape', bass: 6, treble: 6 },
];

const plus = (v: number) => (v >= 0 ? `+${v}` : `${v}`);
/** A preset's button text: its name, then "B:" and " T:" with their values. */
export const presetText = (p: { name: string; bass: number; treble: number }) =>
  `${p.name} B:${plus(p.bass)} T:${plus(p.treble)}`;

/** The amplifier mode for a Boost state and channel. */
export function ampMode(boost: boolean, channel: AmpChannel): string {
  if (!boost) return 'BTL';
  return channel === 'RIGHT' ? 'PBTL_RIGHT' : 'PBTL_LEFT';
}

const LEVELS: Record<
  ManualLevel,
  { command: string; key: 'manualTestVolume' | 'manualTestBass' | 'manualTestTreble'; text: string }
> = {
  volume: { command: 'SET_VOLUME', key: 'manualTestVolume', text: 'Volume' },
  bass: { command: 'SET_BASS', key: 'manualTestBass', text: 'Bass' },
  treble: { command: 'SET_TREBLE', key: 'manualTestTreble', text: 'Treble' },
};

const clampManual = (level: ManualLevel, value: unknown) =>
  level === 'volume' ? clampVolume(value) : clampTone(value);

export interface ManualAudioEnv {
  open(): { deviceId: string | null; route: RouteId; controllable: boolean; activeCommand: string | null };
  values(): ManualAudioValues;
  set(changes: Partial<ManualAudioValues>): void;
  command(name: string): ProtocolCommand;
  queue: {
    send(command: ProtocolCommand, value: number, successMessage: string, force: boolean): unknown;
    reset(): void;
    restartChain(): void;
  };
  /** The browser's storage for the open device ("SD" when it has none). */
  browserStorage(): string;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  audioControl(action: string, value?: number): Promise<unknown>;
  playAudio(path: string, storage: string): Promise<unknown>;
  setSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<void>;
  say(text: string): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

function snapshotOf(result: unknown): BleServiceStatus | null {
  if (typeof result !== 'object' || result === null) return null;
  const snapshot = (result as { snapshot?: BleServiceStatus }).snapshot;
  return snapshot && Array.isArray(snapshot.discoveredDevices) ? snapshot : null;
}

export function manualAudioOperations(env: ManualAudioEnv) {
  const timers: Partial<Record<ManualLevel, unknown>> = {};

  const sendLevel = (level: ManualLevel, value: number) => {
    const spec = LEVELS[level];
    env.queue.reset();
    env.queue.send(env.command(spec.command), value, `${spec.text} set to ${value}.`, true);
  };

  const change = (level: ManualLevel, raw: number) => {
    const value = clampManual(level, raw);
    env.set({ [LEVELS[level].key]: value });
    if (timers[level] !== undefined) env.clearTimer(timers[level]);
    timers[level] = env.setTimer(() => {
      timers[level] = undefined;
      sendLevel(level, value);
    }, SLIDER_SEND_MS);
    return value;
  };

  const release = (level: ManualLevel, raw: number) => {
    if (timers[level] !== undefined) env.clearTimer(timers[level]);
    timers[level] = undefined;
    const open = env.open();
    if (!open.deviceId || !open.controllable) return;
    sendLevel(level, clampManual(level, raw));
  };

  const ampAllowed = () => {
    if (env.open().route !== 'ble') {
      env.say('Amplifier mode is only available over Bluetooth.');
      return null;
    }
    return env.open().deviceId;
  };

  /** Sends the mode; a failure puts the previous Boost and channel back. */
  async function sendAmpMode(
    deviceId: string,
    mode: string,
    previous: Pick<ManualAudioValues, 'manualAmpBoost' | 'manualAmpChannel'>,
  ) {
    try {
      env.setSnapshot(await env.sendDeviceText(deviceId, `AMP_MODE:${mode}`));
      env.say(`Amp mode set to ${mode}.`);
    } catch (e) {
      env.set(previous);
      await env.refreshSnapshot();
      env.say(`AMP_MODE failed: ${errorText(e)}`);
    }
  }

  return {
    handleManualVolumeChange: (v: number) => change('volume', v),
    handleManualVolumeSend: (v: number) => release('volume', v),
    handleManualBassChange: (v: number) => change('bass', v),
    handleManualBassSend: (v: number) => release('bass', v),
    handleManualTrebleChange: (v: number) => change('treble', v),
    handleManualTrebleSend: (v: number) => release('treble', v),

    handleManualEqPreset(bass: number, treble: number) {
      const b = change('bass', bass);
      const t = change('treble', treble);
      env.queue.restartChain();
      env.queue.send(env.command('SET_BASS'), b, `Bass set to ${b}.`, true);
      env.queue.send(env.command('SET_TREBLE'), t, `Treble set to ${t}.`, true);
    },

    async handleManualAmpBoostToggle() {
      const deviceId = ampAllowed();
      if (!deviceId) return;
      const { manualAmpBoost, manualAmpChannel } = env.values();
      const boost = !manualAmpBoost;
      env.set({ manualAmpBoost: boost });
      await sendAmpMode(deviceId, ampMode(boost, manualAmpChannel), { manualAmpBoost, manualAmpChannel });
    },

    async handleManualAmpChannelChange(channel: AmpChannel) {
      const { manualAmpBoost, manualAmpChannel } = env.values();
      env.set({ manualAmpChannel: channel });
      if (!manualAmpBoost) return;
      const deviceId = ampAllowed();
      if (!deviceId) return;
      await sendAmpMode(deviceId, ampMode(true, channel), { manualAmpBoost, manualAmpChannel });
    },

    async handleManualPlayFile(path: string) {
      env.set({ manualTestAudioFile: path });
      const name = pathBaseName(path);
      try {
        env.say('Stopping before play...');
        try {
          await env.audioControl('stop');
        } catch {
          // Nothing may be playing, or the route refuses the stop: the play goes ahead.
        }
        env.say(`Playing ${name}...`);
        const snapshot = snapshotOf(await env.playAudio(path, storageSourceName(env.browserStorage())));
        if (snapshot) env.setSnapshot(snapshot);
        env.say(`Playing ${name}.`);
      } catch (e) {
        await env.refreshSnapshot();
        env.say(`PLAY_AUDIO failed: ${errorText(e)}`);
      }
    },

    async handleManualStopAudio() {
      const deviceId = env.open().deviceId;
      if (!deviceId) return;
      try {
        env.say(`Stopping audio on ${deviceId}...`);
        await env.audioControl('stop');
        env.say(`Audio stopped on ${deviceId}.`);
      } catch (e) {
        await env.refreshSnapshot();
        env.say(`Stop audio failed: ${errorText(e)}`);
      }
    },

    setManualTestAudioFile: (path: string | null) => env.set({ manualTestAudioFile: path }),

    /** Cancels the slider timers (the panel is leaving). */
    dispose() {
      for (const level of Object.keys(timers) as ManualLevel[])
        if (timers[level] !== undefined) env.clearTimer(timers[level]);
    },
  };
}

export type ManualAudioOperations = ReturnType<typeof manualAudioOperations>;

/**
 * The browser state the audio tab shows for a device that has none yet: at
 * the show's ambient sound (of the device's show.json, else of the editor's
 * show): its storage and the folder of its file.
 */
export function standInBrowser(ambient: { source?: unknown; file?: unknown } | null | undefined): AmbientBrowserState {
  const storage = readStorage(ambient?.source);
  const file = typeof ambient?.file === 'string' && ambient.file.trim() !== '' ? ambient.file : null;
  return browserState(storage, file ? parentPath(file) : '/');
}

/** The storages the audio tab lists and its selector offers: the device's own. */
export const MANUAL_STORAGES: readonly StorageKind[] = ['SD', 'SPIFFS'];

/**
 * The browser state the audio tab shows: the device's shared one, else the
 * stand-in. The tab shares it with the ambient tab, which on the demo device
 * lists a folder on this computer; a state of a storage the tab does not
 * offer gives way to a fresh one of its first storage at "/", so that the
 * list is always of the storage its selector shows, and the shared state is
 * left as it is until the tab lists something itself.
 */
export function manualBrowser(
  shared: AmbientBrowserState | null | undefined,
  ambient: { source?: unknown; file?: unknown } | null | undefined,
): AmbientBrowserState {
  const browser = shared ?? standInBrowser(ambient);
  return MANUAL_STORAGES.includes(readStorage(browser.storage))
    ? browser
    : browserState(MANUAL_STORAGES[0] as StorageKind, '/');
}
