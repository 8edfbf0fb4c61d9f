// Recording output presses from the keyboard onto the timeline, and the
// motor's speed while it runs. The recorder owns its state and takes its
// clock, timers and device calls from outside, so that tests step time.

import { isJsonObject } from '../bridge/json';
import {
  commitMotorCurve,
  motorSlots,
  recordingAutoStopMs,
  recordingSeconds,
  recordKeyOutput,
  releasedEventSeconds,
  addSequence,
  type MotorSample,
  MOTOR_INTERVAL_MS,
} from './editing';
import { asArray, type IdSource, type Show } from './model';

/** Keys that never start a recording. */
const IGNORED_FIRST_KEYS = new Set([
  'Shift',
  'Control',
  'Alt',
  'AltGraph',
  'Meta',
  'CapsLock',
  'NumLock',
  'ScrollLock',
  'Fn',
  'FnLock',
  'Tab',
  'Dead',
  'Unidentified',
]);

export interface MotorStatusReading {
  speed: number;
  direction: string;
  fault: boolean;
}

/** The motor commands of a recording; every call may fail. */
export interface MotorLink {
  arm(): Promise<void>;
  readStatus(): Promise<MotorStatusReading | null>;
  stopSpeed(): Promise<void>;
  disarm(): Promise<void>;
}

export interface RecorderDeps {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  sleep(ms: number): Promise<void>;
  newId: IdSource;
  /** The selected show and its timeline length, read when needed. */
  show(): { show: Show | null; lengthSeconds: number };
  updateShow(change: (show: Show) => Show): void;
  /** Switches an output on or off live; failures are the caller's to report. */
  live(outputId: string, on: boolean): void;
  /** Plays the trigger sound on the device. */
  playTriggerAudio(path: string, storage: 'internal' | 'local' | 'external'): void;
  /** The device's motor, when recording drives one. */
  motor: MotorLink | null;
  /** Stops the device as the Stop button does. */
  stopDevice(): void;
  /** Told whenever the phase changes. */
  onPhase(phase: 'idle' | 'armed' | 'recording'): void;
  log?: (line: string, detail?: unknown) => void;
}

interface HeldPress {
  outputId: string;
  sequenceId: string;
  start: number;
}

export function triggerStorageOf(source: unknown): 'internal' | 'local' | 'external' {
  const s = typeof source === 'string' ? source.toUpperCase() : '';
  if (s === 'SPIFFS' || s === 'INTERNAL') return 'internal';
  if (s === 'LOCAL') return 'local';
  return 'external';
}

/** Enabled outputs lose their events; disabled outputs keep theirs. */
export function clearEnabledOutputs(show: Show): Show {
  let changed = false;
  const outputs = asArray(show.outputs).map((o) => {
    if (!isJsonObject(o) || o.enabled !== true || asArray(o.activationSequences).length === 0) return o;
    changed = true;
    return { ...o, activationSequences: [] };
  });
  return changed ? ({ ...show, outputs } as Show) : show;
}

export class Recorder {
  phase: 'idle' | 'armed' | 'recording' = 'idle';
  private t0 = 0;
  private held = new Map<string, HeldPress>();
  private autoStop: unknown = null;
  private motorRunning = false;
  private samples: MotorSample[] = [];
  private motorLoop: Promise<void> | null = null;

  constructor(private readonly deps: RecorderDeps) {}

  private setPhase(phase: 'idle' | 'armed' | 'recording') {
    if (this.phase === phase) return;
    this.phase = phase;
    this.deps.onPhase(phase);
  }

  /** The Record button: stops a recording, else arms or disarms. */
  toggle(): void {
    if (this.phase === 'recording') this.stop();
    else this.setPhase(this.phase === 'armed' ? 'idle' : 'armed');
  }

  disarm(): void {
    if (this.phase === 'armed') this.setPhase('idle');
  }

  /** A key press outside text fields; answers whether its default action is to be prevented. */
  keyDown(key: string, repeat: boolean): boolean {
    if (this.phase === 'armed') {
      if (key === 'Escape') {
        this.setPhase('idle');
        return true;
      }
      if (repeat || IGNORED_FIRST_KEYS.has(key)) return false;
      this.setPhase('idle');
      this.start();
      return true;
    }
    if (this.phase !== 'recording' || repeat) return false;
    const { show } = this.deps.show();
    if (!show || this.held.has(key)) return false;
    const outputId = recordKeyOutput(show, key);
    if (!outputId) return false;
    this.held.set(key, { outputId, sequenceId: this.deps.newId(), start: recordingSeconds(this.deps.now(), this.t0) });
    this.deps.live(outputId, true);
    return true;
  }

  /** A key release; answers whether its default action is to be prevented. */
  keyUp(key: string): boolean {
    if (this.phase !== 'recording') return false;
    const press = this.held.get(key);
    if (!press) return false;
    this.held.delete(key);
    this.release(press);
    return true;
  }

  private release(press: HeldPress) {
    const duration = releasedEventSeconds(this.deps.now(), this.t0, press.start);
    this.deps.updateShow((show) =>
      addSequence(
        show,
        { kind: 'output', outputId: press.outputId },
        { id: press.sequenceId, start: press.start, duration },
      ),
    );
    this.deps.live(press.outputId, false);
  }

  private start() {
    const { show, lengthSeconds } = this.deps.show();
    if (!show) return;
    this.deps.updateShow(clearEnabledOutputs);
    this.held.clear();
    this.t0 = this.deps.now();
    this.setPhase('recording');
    const trigger = isJsonObject(show.sounds) && isJsonObject(show.sounds.trigger) ? show.sounds.trigger : null;
    if (trigger && typeof trigger.file === 'string' && trigger.file !== '') {
      this.deps.playTriggerAudio(trigger.file, triggerStorageOf(trigger.source));
    }
    if (this.deps.motor) this.startMotor(this.deps.motor);
    this.autoStop = this.deps.setTimeout(() => this.stop(), recordingAutoStopMs(lengthSeconds));
  }

  private startMotor(motor: MotorLink) {
    this.samples = [];
    this.deps.updateShow((show) => (asArray(show.motor).length === 0 ? show : { ...show, motor: [] }));
    this.motorRunning = true;
    this.motorLoop = (async () => {
      try {
        await motor.arm();
      } catch (e) {
        this.deps.log?.('[motor-record] failed to arm motor', e);
      }
      await runMotorSampling(motor, {
        running: () => this.motorRunning,
        now: this.deps.now,
        sleep: this.deps.sleep,
        record: (speed) => this.samples.push({ t: (this.deps.now() - this.t0) / 1000, speed }),
      });
    })();
  }

  private stopMotor(commit: boolean) {
    if (!this.motorRunning) return;
    this.motorRunning = false;
    const motor = this.deps.motor;
    if (!commit || !motor) return;
    const slots = motorSlots(this.samples, this.deps.show().lengthSeconds);
    this.deps.updateShow((show) => commitMotorCurve(show, slots));
    void (async () => {
      for (const step of [() => motor.stopSpeed(), () => motor.disarm()]) {
        try {
          await step();
        } catch {
          // The motor is stopped on a best-effort basis.
        }
      }
    })();
  }

  /** Stop: the Stop Recording button or the auto-stop. Held keys become events up to now. */
  stop(): void {
    this.stopMotor(true);
    if (this.phase !== 'recording') return;
    this.setPhase('idle');
    for (const press of this.held.values()) this.release(press);
    this.held.clear();
    this.deps.stopDevice();
    this.cancelAutoStop();
  }

  /** Leaving the screen: the auto-stop is cancelled and the motor loop ends, nothing committed. */
  dispose(): void {
    this.cancelAutoStop();
    this.motorRunning = false;
    this.held.clear();
    this.phase = 'idle';
  }

  private cancelAutoStop() {
    if (this.autoStop !== null) this.deps.clearTimeout(this.autoStop);
    this.autoStop = null;
  }

  /** For tests: the running motor loop. */
  get motorLoopDone(): Promise<void> | null {
    return this.motorLoop;
  }
}

export interface SamplingDeps {
  running(): boolean;
  now(): number;
  sleep(ms: number): Promise<void>;
  record(speed: number): void;
}

/**
 * The motor sampling loop: each pass reads the status, stops the motor on a
 * fault, records the signed speed, then waits out the rest of its 100 ms.
 */
export async function runMotorSampling(
  motor: Pick<MotorLink, 'readStatus' | 'stopSpeed'>,
  deps: SamplingDeps,
): Promise<void> {
  while (deps.running()) {
    const passStart = deps.now();
    let status: MotorStatusReading | null = null;
    try {
      status = await motor.readStatus();
    } catch {
      status = null;
    }
    if (!deps.running()) return;
    if (status) {
      if (status.fault) void motor.stopSpeed().catch(() => {});
      const speed = Math.min(Math.max(Math.round(status.speed), 0), 100);
      deps.record((status.direction === 'reverse' ? -1 : 1) * speed);
    }
    const rest = MOTOR_INTERVAL_MS - (deps.now() - passStart);
    if (rest > 0) await deps.sleep(rest);
  }
}
