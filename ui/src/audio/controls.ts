// The ambient and trigger audio of the open show: the settings as the
// controls show them, and the operations that change them in the editor, on
// the device live, and in the device's show.json.

import { errorText } from '../bridge/invoke';
import type { AudioState, FileEntry, StorageInfo, StorageArea } from '../bridge/device-replies';
import type { BleServiceStatus, ProtocolCommand } from '../bridge/types';
import type { Show, ShowResponse, SoundSettings } from '../bridge/show-records';
import { pathBaseName } from '../devices/format';
import { mergeSound } from '../show/editing';
import { writtenShowJson } from '../show/model';
import type { AmbientBrowserState } from '../stores/device-data-store';
import type { RouteId } from '../stores/routes';
import {
  audioBrowserEntries,
  clampGain,
  clampTone,
  clampVolume,
  normalizePath,
  parentPath,
  readPlaybackMode,
  readStorage,
  storageLabel,
  storageSourceName,
  type PlaybackMode,
  type StorageKind,
} from './rules';

export type Level = 'volume' | 'bass' | 'treble' | 'gain';

export interface Levels {
  volume: number;
  bass: number;
  treble: number;
  gain: number;
}

export interface AudioSelection {
  selectedAmbientStorage: StorageKind;
  selectedAmbientFilePath: string | null;
  selectedAmbientDirectoryPath: string | null;
  selectedAmbientMode: PlaybackMode;
  selectedAmbientCustomOrder: string[];
  /** Where the browser opens: the file's folder, else the ambient folder, else "/". */
  selectedAmbientDirectory: string;
  selectedAmbientStorageInfo: StorageArea | null;
  activeAmbientBrowser: AmbientBrowserState | null;
  ambientBrowserEntries: FileEntry[];
  selectedTriggerFilePath: string | null;
  selectedTriggerStorage: StorageKind;
  ambientLevels: Levels;
  triggerLevels: Levels;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const firstShowAmbient = (doc: ShowResponse | null | undefined): SoundSettings | null =>
  (doc?.shows?.[0]?.sounds?.ambient as SoundSettings | undefined) ?? null;

/** The ambient sound the device plays: its show.json's first show, else its last show reply, else the editor's show. */
export function ambientSoundOf(
  deviceId: string | null,
  showJson: ShowResponse | null | undefined,
  lastReply: ShowResponse | null | undefined,
  selectedShow: Show | null,
): SoundSettings | null {
  if (!deviceId) return (selectedShow?.sounds?.ambient as SoundSettings | undefined) ?? null;
  return firstShowAmbient(showJson) ?? firstShowAmbient(lastReply);
}

export function audioSelection(input: {
  ambient: SoundSettings | null;
  trigger: SoundSettings | null;
  audioState: AudioState | null | undefined;
  storageInfo: StorageInfo | null | undefined;
  browser: AmbientBrowserState | null | undefined;
}): AudioSelection {
  const { ambient, trigger, audioState } = input;
  const storage = readStorage(ambient?.source);
  const file = text(ambient?.file) ? normalizePath(ambient?.file as string) : null;
  const directory = text(ambient?.directory) ? normalizePath(ambient?.directory as string) : null;
  const order = Array.isArray(ambient?.order)
    ? (ambient.order as unknown[]).filter((p): p is string => typeof p === 'string')
    : [];
  const info = input.storageInfo ? (storage === 'SD' ? input.storageInfo.sdcard : input.storageInfo.spiffs) : undefined;
  const triggerFile = text(trigger?.file) ? normalizePath(trigger?.file as string) : null;
  return {
    selectedAmbientStorage: storage,
    selectedAmbientFilePath: file,
    selectedAmbientDirectoryPath: directory,
    selectedAmbientMode: readPlaybackMode(ambient?.mode),
    selectedAmbientCustomOrder: order,
    selectedAmbientDirectory: file ? parentPath(file) : (directory ?? '/'),
    selectedAmbientStorageInfo: info ?? null,
    activeAmbientBrowser: input.browser ?? null,
    ambientBrowserEntries: audioBrowserEntries(input.browser?.entries ?? []),
    selectedTriggerFilePath: triggerFile,
    selectedTriggerStorage: readStorage(trigger?.source),
    ambientLevels: {
      volume: clampVolume(ambient?.volume ?? audioState?.volume),
      bass: clampTone(ambient?.bass ?? audioState?.bass),
      treble: clampTone(ambient?.treble ?? audioState?.treble),
      gain: clampGain(ambient?.gain),
    },
    triggerLevels: {
      volume: clampVolume(trigger?.volume, 50),
      bass: clampTone(trigger?.bass),
      treble: clampTone(trigger?.treble),
      gain: clampGain(trigger?.gain),
    },
  };
}

export function clampLevel(level: Level, value: unknown, volumeDefault = 100): number {
  if (level === 'volume') return clampVolume(value, volumeDefault);
  if (level === 'gain') return clampGain(value);
  return clampTone(value);
}

export const LEVEL_COMMANDS: Record<Exclude<Level, 'gain'>, string> = {
  volume: 'SET_VOLUME',
  bass: 'SET_BASS',
  treble: 'SET_TREBLE',
};

export interface OpenAudioDevice {
  deviceId: string | null;
  route: RouteId;
  controllable: boolean;
  busy: boolean;
}

export interface AudioControlsEnv {
  open(): OpenAudioDevice;
  selectedShow(): Show | null;
  updateSelectedShow(change: (show: Show) => Show): void;
  browser(deviceId: string): AmbientBrowserState | undefined;
  /** The device's show.json: cached, else its last show reply. */
  showJson(deviceId: string): ShowResponse | null;
  /**
   * The device's show.json as written, read back as a read of it gives it:
   * it replaces the device's last show reply and its cached show.json, and is
   * the copy kept edits of the open show.json are over.
   */
  storeShowJson(deviceId: string, doc: ShowResponse): void;
  setSavingShowDeviceId(id: string | null): void;
  ambientLevels(): Levels;
  triggerLevels(): Levels;
  command(name: string): ProtocolCommand;
  send(command: ProtocolCommand, value: number, successMessage: string): void;
  writeFile(file: string, content: string): Promise<unknown>;
  audioControl(action: string, value?: number): Promise<unknown>;
  playAudio(path: string, storage: string): Promise<unknown>;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  setSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<void>;
  say(text: string): void;
  setPreviewDeviceId(id: string | null): void;
  previewDeviceId(): string | null;
  sleep(ms: number): Promise<void>;
  later(fn: () => void, ms: number): void;
}

export const SAVE_WAIT_STEP_MS = 100;
export const SAVE_WAIT_MAX_MS = 6_000;
export const SAVE_REFRESH_MS = 800;

/** What an answer is when it holds a snapshot. */
function snapshotOf(result: unknown): BleServiceStatus | null {
  if (typeof result !== 'object' || result === null) return null;
  const r = result as { snapshot?: BleServiceStatus; discoveredDevices?: unknown };
  if (r.snapshot && Array.isArray(r.snapshot.discoveredDevices)) return r.snapshot;
  if (Array.isArray(r.discoveredDevices)) return result as BleServiceStatus;
  return null;
}

const storeSnapshot = (env: AudioControlsEnv, result: unknown) => {
  const snapshot = snapshotOf(result);
  if (snapshot) env.setSnapshot(snapshot);
};

async function waitUntilIdle(env: AudioControlsEnv): Promise<void> {
  for (let waited = 0; waited < SAVE_WAIT_MAX_MS && env.open().busy; waited += SAVE_WAIT_STEP_MS) {
    await env.sleep(SAVE_WAIT_STEP_MS);
  }
}

interface AmbientChoice {
  source: string;
  file: string | null;
  directory: string | null;
  mode: PlaybackMode | null;
  order: string[] | null;
}

/** The choice as sound keys; a null `mode` is written as null, as the device's files have it. */
const asSound = (keys: object) => keys as Partial<SoundSettings>;

const SAVE_TEXTS = {
  file: {
    saving: 'Saving ambient audio to',
    saved: 'Ambient audio saved to',
    failed: 'SAVE_FILE (ambient) failed:',
  },
  directory: {
    saving: 'Saving ambient audio directory to',
    saved: 'Ambient audio directory saved to',
    failed: 'SAVE_FILE (ambient directory) failed:',
  },
};

/** Writes the ambient choice and the four local levels into the device's show.json. */
async function saveAmbient(env: AudioControlsEnv, deviceId: string, choice: AmbientChoice, kind: 'file' | 'directory') {
  await waitUntilIdle(env);
  const current = env.showJson(deviceId);
  if (!current || !Array.isArray(current.shows) || current.shows.length === 0) {
    env.say('Cannot save ambient config: show.json not loaded from device.');
    return;
  }
  const levels = env.ambientLevels();
  const [first, ...rest] = current.shows as Show[];
  const updated = mergeSound(
    first as Show,
    'ambient',
    asSound({ ...choice, volume: levels.volume, bass: levels.bass, treble: levels.treble, gain: levels.gain }),
  );
  const { text, asRead } = writtenShowJson({ ...current, shows: [updated, ...rest] });
  const texts = SAVE_TEXTS[kind];
  env.setSavingShowDeviceId(deviceId);
  env.say(`${texts.saving} show.json on ${deviceId}...`);
  try {
    if (env.open().route === 'ble') env.setSnapshot(await env.sendDeviceText(deviceId, `SAVE_FILE:/show.json:${text}`));
    else await env.writeFile('show.json', text);
    env.storeShowJson(deviceId, asRead);
    env.say(`${texts.saved} show.json on ${deviceId}.`);
    env.later(() => void env.refreshSnapshot(), SAVE_REFRESH_MS);
  } catch (e) {
    await env.refreshSnapshot();
    env.say(`${texts.failed} ${errorText(e)}`);
  } finally {
    env.setSavingShowDeviceId(null);
  }
}

const browserStorage = (env: AudioControlsEnv, deviceId: string | null, fallback: StorageKind): StorageKind => {
  const b = deviceId ? env.browser(deviceId) : undefined;
  return b ? readStorage(b.storage) : fallback;
};

export function ambientOperations(env: AudioControlsEnv, selection: () => AudioSelection) {
  const controllableOpen = () => {
    const open = env.open();
    return open.deviceId && open.controllable ? (open as OpenAudioDevice & { deviceId: string }) : null;
  };

  async function handleAmbientSelectFile(path: string) {
    const open = env.open();
    const storage = browserStorage(env, open.deviceId, selection().selectedAmbientStorage);
    const file = normalizePath(path);
    const choice: AmbientChoice = {
      source: storageSourceName(storage),
      file,
      directory: null,
      mode: null,
      order: null,
    };
    env.updateSelectedShow((s) => mergeSound(s, 'ambient', asSound(choice)));
    const device = controllableOpen();
    if (!device) {
      env.say(`Selected ${pathBaseName(file)} in the show editor. Connect to preview it live.`);
      return;
    }
    await saveAmbient(env, device.deviceId, choice, 'file');
  }

  async function handleAmbientSelectDirectory(directory: string, mode: PlaybackMode, order: readonly string[]) {
    const open = env.open();
    const storage = browserStorage(env, open.deviceId, selection().selectedAmbientStorage);
    const folder = normalizePath(directory);
    const choice: AmbientChoice = {
      source: storageSourceName(storage),
      file: null,
      directory: folder,
      mode,
      order: mode === 'custom' ? [...order] : null,
    };
    env.updateSelectedShow((s) => mergeSound(s, 'ambient', asSound(choice)));
    const device = controllableOpen();
    if (!device) {
      env.say(`Selected directory ${folder} in the show editor. Connect to save it live.`);
      return;
    }
    await saveAmbient(env, device.deviceId, choice, 'directory');
  }

  async function handleAmbientPreviewPlay(path?: string | null) {
    const open = env.open();
    const file = path ?? selection().selectedAmbientFilePath;
    if (!open.deviceId || !file) return;
    const id = open.deviceId;
    const storage = browserStorage(env, id, selection().selectedAmbientStorage);
    env.setPreviewDeviceId(id);
    try {
      env.say('Stopping before play...');
      try {
        await env.audioControl('stop');
      } catch {
        // Nothing may be playing; the preview goes ahead.
      }
      env.say(`Starting ambient preview on ${id}...`);
      storeSnapshot(env, await env.playAudio(file, storageSourceName(storage)));
      env.say(`Playing ${pathBaseName(file)} on ${id}.`);
    } catch (e) {
      await env.refreshSnapshot();
      env.say(`PLAY_AUDIO failed: ${errorText(e)}`);
    } finally {
      if (env.previewDeviceId() === id) env.setPreviewDeviceId(null);
    }
  }

  async function handleAmbientPreviewStop() {
    const open = env.open();
    if (!open.deviceId) return;
    const id = open.deviceId;
    env.setPreviewDeviceId(id);
    try {
      env.say(`Stopping ambient preview on ${id}...`);
      storeSnapshot(env, await env.audioControl('stop'));
      env.say(`Stopped ambient preview on ${id}.`);
    } catch (e) {
      await env.refreshSnapshot();
      env.say(`STOP_AUDIO failed: ${errorText(e)}`);
    } finally {
      if (env.previewDeviceId() === id) env.setPreviewDeviceId(null);
    }
  }

  function handleAmbientProfileChange(level: Level, value: number) {
    const v = clampLevel(level, value);
    env.updateSelectedShow((s) => mergeSound(s, 'ambient', { [level]: v }));
    const open = env.open();
    if (!open.deviceId || !open.controllable) {
      env.say(`Ambient ${level} updated in the show editor. Connect the device to apply it live.`);
      return;
    }
    if (open.busy || level === 'gain') return;
    env.send(env.command(LEVEL_COMMANDS[level]), v, `Ambient ${level} set to ${v}.`);
  }

  function handleTriggerProfileChange(level: Level, value: number) {
    const v = clampLevel(level, value, 50);
    env.updateSelectedShow((s) => mergeSound(s, 'trigger', { [level]: v }));
    const open = env.open();
    if (!open.deviceId || !open.controllable || open.busy) {
      env.say(`Trigger ${level} updated in the show editor. Save to persist.`);
      return;
    }
    if (level === 'gain') return;
    env.send(env.command(LEVEL_COMMANDS[level]), v, `Trigger ${level} set to ${v}.`);
  }

  async function handleTriggerPreviewPlay(path: string) {
    if (controllableOpen()) {
      const levels = env.triggerLevels();
      for (const action of ['volume', 'bass', 'treble'] as const) {
        try {
          await env.audioControl(action, levels[action]);
        } catch {
          // A level the device refuses does not keep the preview from playing.
        }
      }
    }
    await handleAmbientPreviewPlay(path);
  }

  function handleTriggerSelectFile(path: string) {
    const open = env.open();
    const storage = browserStorage(env, open.deviceId, selection().selectedAmbientStorage);
    const file = normalizePath(path);
    env.updateSelectedShow((s) => mergeSound(s, 'trigger', { source: storageSourceName(storage), file }));
    env.say(`Trigger audio file set to ${pathBaseName(file)}. Save to persist.`);
  }

  return {
    handleAmbientSelectFile,
    handleAmbientSelectDirectory,
    handleAmbientPreviewPlay,
    handleAmbientPreviewStop,
    handleAmbientProfileChange,
    handleTriggerProfileChange,
    handleTriggerPreviewPlay,
    handleTriggerSelectFile,
  };
}

/** The status texts of the two Bluetooth reads of the controls. */
export const DEVICE_READS = {
  storage: {
    command: 'GET_STORAGE',
    offRoute: 'Storage info is only available over Bluetooth.',
    start: (id: string) => `Refreshing storage info for ${id}...`,
    sent: (id: string) => `GET_STORAGE sent to ${id}. Waiting for storage details.`,
  },
  audio: {
    command: 'GET_AUDIO_STATE',
    offRoute: 'Live audio-state read is only available over Bluetooth.',
    start: (id: string) => `Refreshing audio state for ${id}...`,
    sent: (id: string) => `GET_AUDIO_STATE sent to ${id}. Waiting for live EQ values.`,
  },
} as const;

export interface DeviceReadEnv {
  open(): OpenAudioDevice;
  command(name: string): ProtocolCommand;
  sendText(deviceId: string, command: ProtocolCommand): Promise<BleServiceStatus>;
  setSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<void>;
  say(text: string): void;
  /** Marks the device as being read, or clears the mark when it still names this device. */
  mark(deviceId: string, on: boolean): void;
}

/** Asks the device over Bluetooth for its storage usage or its live audio state; the reply router applies the answer. */
export async function readDeviceAudio(
  env: DeviceReadEnv,
  which: keyof typeof DEVICE_READS,
  deviceId: string,
): Promise<void> {
  const read = DEVICE_READS[which];
  const open = env.open();
  if (open.deviceId === deviceId && open.busy) return;
  if (open.route !== 'ble') {
    env.say(read.offRoute);
    return;
  }
  env.mark(deviceId, true);
  try {
    env.say(read.start(deviceId));
    env.setSnapshot(await env.sendText(deviceId, env.command(read.command)));
    env.say(read.sent(deviceId));
  } catch (e) {
    await env.refreshSnapshot();
    env.say(`${read.command} failed: ${errorText(e)}`);
  } finally {
    env.mark(deviceId, false);
  }
}

/** The sliders' next local values: the settings, except for a slider being dragged. */
export function followLevels(
  local: Levels,
  settings: Levels,
  dragging: Partial<Record<keyof Levels, boolean>>,
): Levels {
  const next = { ...local };
  for (const key of Object.keys(settings) as (keyof Levels)[]) if (!dragging[key]) next[key] = settings[key];
  return next;
}

export { storageLabel };
