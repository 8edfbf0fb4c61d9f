// The demo device's LAN side, answered inside the interface: its files in
// memory, its trigger programs run as timelines that switch simulated outputs,
// and its ambient and trigger audio played on this computer from files the
// user picked. Nothing here reaches the back end.

import { isJsonObject, type JsonObject } from '../bridge/json';
import { DEMO_DEVICE_ID, DEMO_OUTPUT_COUNT } from '../constants/demo';
import {
  isFiniteNumber,
  parseShowFile,
  parseTriggerFile,
  placedSequences,
  showDurationSeconds,
  type Show,
} from '../show/model';
import type { SimulatedOutputState } from '../stores/demo-playback-store';
import { DEMO_BUILD_INFO, DEMO_DIAGNOSTICS, DEMO_FILES, DEMO_STORAGE } from './data';
import {
  createLocalLibrary,
  type LocalLibrary,
  type LocalLibraryState,
  type ObjectUrls,
  type PickedFile,
} from './local-library';

/** A device's acknowledgement of a LAN command. */
export interface LanAck {
  id: string;
  status: 'ok' | 'error';
  detail: string | null;
  data?: unknown;
}

/** The part of a page audio element the simulator uses. */
export interface AudioPlayer {
  src: string;
  volume: number;
  currentTime: number;
  loop: boolean;
  preload: string;
  readonly paused: boolean;
  onended: (() => void) | null;
  play(): Promise<void> | void;
  pause(): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export type AudioSlot = 'ambient' | 'trigger';
export type ChosenNames = Record<AudioSlot, string | null>;

export interface DemoSimulatorDeps {
  now: () => number;
  timers: Timers;
  createPlayer: () => AudioPlayer;
  urls: ObjectUrls;
  /** The demo playback store's publish and reset. */
  publish: (deviceId: string, state: SimulatedOutputState) => void;
  reset: (deviceId: string) => void;
  onLibraryChange?: (state: LocalLibraryState) => void;
  onChosenChange?: (names: ChosenNames) => void;
}

export interface DemoSimulator extends LocalLibrary {
  simulateLanCommand(command: string, args?: unknown): Promise<LanAck>;
  simulateLiveOutput(output: unknown, on: boolean): void;
  simulateStagedWrite(file: string, content: string): Promise<{ size: number }>;
  chooseSlotFile(slot: AudioSlot, file: PickedFile | null): void;
}

export const LATENCY_MS = 45;
export const PROGRAM_TICK_MS = 50;

/** Every entry point names files without leading slashes. */
export const demoFileName = (name: unknown) => (typeof name === 'string' ? name.replace(/^\/+/, '') : '');

interface Clip {
  outputId: string;
  start: number;
  end: number;
}

class CommandError extends Error {}

export function createDemoSimulator(deps: DemoSimulatorDeps): DemoSimulator {
  const { timers } = deps;
  const files = new Map<string, string>(DEMO_FILES);
  const library = createLocalLibrary(deps.urls, (s) => deps.onLibraryChange?.(s));
  let counter = 0;

  const manual = new Set<string>();
  let ambient = false;
  let program: { timer: unknown; file: string } | null = null;

  const chosen: Record<AudioSlot, { name: string; url: string } | null> = { ambient: null, trigger: null };
  const players: Partial<Record<AudioSlot, AudioPlayer>> = {};
  let ambientPausedForTrigger = false;
  let triggerTimers: unknown[] = [];

  const delay = () => new Promise<void>((resolve) => timers.setTimeout(resolve, LATENCY_MS));

  // ---- Audio ----

  const play = (p: AudioPlayer) => {
    try {
      const r = p.play();
      if (r && typeof r.catch === 'function') r.catch(() => undefined);
    } catch {
      // The system may refuse playback (no user gesture, bad file): stay silent.
    }
  };

  function player(slot: AudioSlot): AudioPlayer {
    let p = players[slot];
    if (!p) {
      p = deps.createPlayer();
      p.preload = 'auto';
      if (slot === 'ambient') p.loop = true;
      else p.onended = resumeAmbient;
      players[slot] = p;
    }
    return p;
  }

  function playSlot(slot: AudioSlot, path: string | null, volume: number | null) {
    const url = chosen[slot]?.url ?? (path ? library.localFileUrl(path) : null);
    if (!url) return;
    const level = Math.min(Math.max((isFiniteNumber(volume) ? volume : 50) / 100, 0), 1);
    if (slot === 'trigger') {
      const amb = players.ambient;
      if (amb && !amb.paused) {
        amb.pause();
        ambientPausedForTrigger = true;
      }
    }
    const p = player(slot);
    if (p.src !== url) p.src = url;
    p.volume = level;
    p.currentTime = 0;
    play(p);
  }

  function stopSlot(slot: AudioSlot) {
    const p = players[slot];
    if (!p) return;
    p.pause();
    p.currentTime = 0;
  }

  function resumeAmbient() {
    if (!ambientPausedForTrigger) return;
    ambientPausedForTrigger = false;
    const p = players.ambient;
    if (p) play(p);
  }

  function cancelTriggerTimers() {
    for (const t of triggerTimers) timers.clearTimeout(t);
    triggerTimers = [];
  }

  function stopTriggerAudio() {
    cancelTriggerTimers();
    stopSlot('trigger');
    resumeAmbient();
  }

  function startTriggerAudio(show: Show) {
    const sound: JsonObject = isJsonObject(show.sounds) && isJsonObject(show.sounds.trigger) ? show.sounds.trigger : {};
    const list = Array.isArray(sound.activationSequences) ? sound.activationSequences : sound.sequences;
    const clips = placedSequences(list);
    const file = typeof sound.file === 'string' && sound.file !== '' ? sound.file : null;
    const volume = isFiniteNumber(sound.volume) ? sound.volume : null;
    cancelTriggerTimers();
    if (!chosen.trigger && !file) return;
    if (clips.length === 0) {
      playSlot('trigger', file, volume);
      return;
    }
    let lastEnd = 0;
    for (const c of clips) {
      const end = c.start + c.duration;
      lastEnd = Math.max(lastEnd, end);
      triggerTimers.push(timers.setTimeout(() => playSlot('trigger', file, volume), c.start * 1000));
      triggerTimers.push(timers.setTimeout(() => stopSlot('trigger'), end * 1000));
    }
    triggerTimers.push(timers.setTimeout(resumeAmbient, lastEnd * 1000));
  }

  // ---- Outputs and programs ----

  function publishManual() {
    if (program) return;
    deps.publish(DEMO_DEVICE_ID, {
      active: [...manual],
      position: null,
      duration: null,
      program: null,
      ambient,
      source: 'simulated',
    });
  }

  function setManualOutput(output: unknown, on: boolean) {
    if (typeof output !== 'string' && !isFiniteNumber(output)) return;
    const rest = String(output)
      .trim()
      .replace(/^output-?/i, '');
    if (!/^\d+$/.test(rest)) return;
    const id = `output-${Number(rest)}`;
    if (on) manual.add(id);
    else manual.delete(id);
    publishManual();
  }

  function stopProgram() {
    if (!program) return;
    timers.clearInterval(program.timer);
    program = null;
    stopTriggerAudio();
    deps.reset(DEMO_DEVICE_ID);
  }

  /** Runs a trigger file as a program; false when the file holds no show. */
  function runProgram(file: string): boolean {
    const show = parseTriggerFile(files.get(file) ?? '', file, DEMO_OUTPUT_COUNT)?.shows[0];
    if (!show) return false;
    const clips: Clip[] = [];
    for (const output of show.outputs) {
      if (!isJsonObject(output) || output.enabled === false || typeof output.outputId !== 'string') continue;
      for (const s of placedSequences(output.activationSequences)) {
        if (s.duration > 0) clips.push({ outputId: output.outputId, start: s.start, end: s.start + s.duration });
      }
    }
    const length = showDurationSeconds(show);
    stopProgram();
    const startedAt = deps.now();
    const running = { timer: null as unknown, file };
    const tick = () => {
      if (program !== running) return;
      const t = (deps.now() - startedAt) / 1000;
      if (t >= length) {
        stopProgram();
        return;
      }
      const active = [...new Set(clips.filter((c) => c.start <= t && t < c.end).map((c) => c.outputId))];
      deps.publish(DEMO_DEVICE_ID, {
        active,
        position: t,
        duration: length,
        program: file,
        ambient,
        source: 'simulated',
      });
    };
    program = running;
    running.timer = timers.setInterval(tick, PROGRAM_TICK_MS);
    tick();
    startTriggerAudio(show);
    return true;
  }

  function ambientOn() {
    const sound = parseShowFile(files.get('show.json'))?.shows[0]?.sounds?.ambient;
    const file = isJsonObject(sound) && typeof sound.file === 'string' && sound.file !== '' ? sound.file : null;
    const volume = isJsonObject(sound) && isFiniteNumber(sound.volume) ? sound.volume : null;
    ambient = true;
    ambientPausedForTrigger = false;
    playSlot('ambient', file, volume);
    publishManual();
  }

  function ambientOff() {
    ambient = false;
    ambientPausedForTrigger = false;
    stopSlot('ambient');
    publishManual();
  }

  function stopEverything() {
    stopProgram();
    stopTriggerAudio();
    ambientPausedForTrigger = false;
    stopSlot('ambient');
    manual.clear();
    ambient = false;
    publishManual();
  }

  function showHasAmbient(): boolean {
    const sound = parseShowFile(files.get('show.json'))?.shows[0]?.sounds?.ambient;
    return isJsonObject(sound) && sound.enabled !== false;
  }

  // ---- Commands ----

  const NOT_ON_DEMO = new Set(['download_file', 'download_status', 'ota_begin_url', 'ota_status']);
  const MOTOR = new Set(['motor_control', 'motor_amp', 'motor_pot_mode']);

  /** The result of a command (undefined for none); a CommandError for a refusal. */
  function perform(command: string, a: JsonObject): unknown {
    switch (command) {
      case 'read_file':
        return files.get(demoFileName(a.file)) ?? '';
      case 'list_files': {
        // Only what lies under the asked folder: the library's folder holds
        // none of the working files beside it.
        const folder = demoFileName(typeof a.path === 'string' ? a.path : '/').replace(/\/+$/, '');
        const inside = ([name]: [string, string]) => folder === '' || name.startsWith(`${folder}/`);
        return {
          storage: 'SPIFFS',
          path: `/${folder}`,
          files: [...files].filter(inside).map(([name, text]) => ({ name, size: text.length, type: 'file' })),
        };
      }
      case 'get_storage':
        return DEMO_STORAGE;
      case 'get_build_info':
        return DEMO_BUILD_INFO;
      case 'get_diagnostics':
        return DEMO_DIAGNOSTICS;
      case 'write_file': {
        const name = demoFileName(a.file);
        if (name === '') throw new CommandError('no file specified');
        const content = typeof a.content === 'string' ? a.content : a.content == null ? '' : JSON.stringify(a.content);
        files.set(name, content);
        return { size: content.length };
      }
      case 'delete_file':
      case 'delete_media':
        files.delete(demoFileName(a.file));
        return undefined;
      case 'run_trigger': {
        const raw = a.trigger ?? a.input ?? a.n ?? 0;
        const input = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
        if (!Number.isInteger(input) || input < 0) throw new CommandError(`bad trigger input: ${String(raw)}`);
        const file = `trigger${input + 1}.json`;
        if (!runProgram(file)) throw new CommandError(`failed to load config /${file}`);
        return undefined;
      }
      case 'run_show':
        if (!showHasAmbient()) throw new CommandError('show.json declares no ambient program');
        ambientOn();
        return undefined;
      case 'stop_show':
      case 'stop_all':
      case 'reboot':
        stopEverything();
        return undefined;
      case 'audio_control':
        if (a.action === 'stop') ambientOff();
        return undefined;
      case 'set_output':
        setManualOutput(a.output, a.state === 'on' || a.state === true || a.on === true);
        return undefined;
      case 'get_motor_status':
        return null;
      case 'get_output_amperage':
        // A reading of each output as the amperage table takes it, beside the
        // members of the fault report: no current drawn, no faults, one run.
        return {
          outputs: Array.from({ length: DEMO_OUTPUT_COUNT }, (_, i) => ({ id: i + 1, amps: 0 })),
          faults: [],
          fault_seq: 0,
          boot: 1,
        };
      default:
        if (NOT_ON_DEMO.has(command)) throw new CommandError('not available on the demo device');
        if (MOTOR.has(command)) throw new CommandError('this controller has no motor driver');
        return undefined;
    }
  }

  return {
    ...library,

    async simulateLanCommand(command, args) {
      await delay();
      const id = `demo-${++counter}`;
      try {
        const data = perform(command, isJsonObject(args) ? args : {});
        return data === undefined ? { id, status: 'ok', detail: null } : { id, status: 'ok', detail: null, data };
      } catch (e) {
        if (e instanceof CommandError) return { id, status: 'error', detail: e.message };
        throw e;
      }
    },

    simulateLiveOutput(output, on) {
      setManualOutput(output, on);
    },

    async simulateStagedWrite(file, content) {
      await delay();
      const name = demoFileName(file);
      if (name === '') throw new Error('no file specified');
      const text = typeof content === 'string' ? content : '';
      files.set(name, text);
      return { size: text.length };
    },

    chooseSlotFile(slot, file) {
      const previous = chosen[slot];
      if (previous) deps.urls.revoke(previous.url);
      chosen[slot] = file ? { name: file.name, url: deps.urls.create(file) } : null;
      deps.onChosenChange?.({ ambient: chosen.ambient?.name ?? null, trigger: chosen.trigger?.name ?? null });
    },
  };
}
