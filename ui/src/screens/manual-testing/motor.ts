// The motor sub-tab's rules: the overload limits as sent and as shown, the
// status lines, the fault edge, the live-control repeater and the three panel
// controllers. Everything runs on an injected clock and injected device calls
// so that the panels stay thin and the rules can be driven by hand.

import { errorText } from '../../bridge/invoke';
import type { MotorStatus } from '../../bridge/replies';
import type { JsonObject } from '../../bridge/types';
import type { RouteId } from '../../stores/routes';
import { Observable } from './observable';

export const MOTOR_HEADING = 'Motor Controller (DRV8705S-Q1)';
export const NO_MOTOR_TEXT = 'No motor controller detected on this device.';
export const MOTOR_LOCKED_TEXT = 'Connect to a device to control the motor.';
export const POLL_MS = 1000;
export const RUN_REPEAT_MS = 500;

/** The five limit fields of the form, as typed. */
export interface LimitFields {
  limit: string;
  debounce: string;
  trips: string;
  mode: 'count' | 'window';
  windowMs: string;
}

/** A typed number, or NaN when the text is not one ("" reads as 0). */
const typed = (text: string): number => Number(text.trim() === '' ? '0' : text);
const orZero = (n: number): number => (Number.isFinite(n) ? n : 0);

/** The limits object a device takes, members in the order the firmware reads them. */
export function motorLimitsObject(fields: LimitFields): JsonObject {
  const trips = Math.round(orZero(typed(fields.trips)));
  return {
    limit_a: Math.max(0, orZero(typed(fields.limit))),
    debounce_ms: Math.max(0, Math.round(orZero(typed(fields.debounce)))),
    max_trips: Math.max(1, trips === 0 ? 1 : trips),
    trip_mode: fields.mode,
    window_ms: Math.max(0, Math.round(orZero(typed(fields.windowMs)))),
  };
}

/** Whether Apply may send: the limit field is a finite number of 0 or more. */
export function limitApplyAllowed(fields: LimitFields): boolean {
  const limit = typed(fields.limit);
  return Number.isFinite(limit) && limit >= 0;
}

/** The form's fields as the device holds them. */
export function limitFieldsFromStatus(s: MotorStatus): LimitFields {
  return {
    limit: s.ampLimit > 0 ? s.ampLimit.toFixed(2) : '0',
    debounce: String(Math.round(s.debounceMs)),
    trips: String(Math.round(s.maxTrips)),
    mode: s.tripMode,
    windowMs: String(Math.round(s.windowMs)),
  };
}

/** A key that changes exactly when one of the device's five limit values does. */
export const limitValuesKey = (s: MotorStatus | null): string =>
  s ? [s.ampLimit, s.debounceMs, s.maxTrips, s.tripMode, s.windowMs].join('|') : '';

export const DEFAULT_LIMIT_FIELDS: LimitFields = {
  limit: '6',
  debounce: '200',
  trips: '6',
  mode: 'window',
  windowMs: '10000',
};

const amps = (n: number) => `${n.toFixed(2)} A`;

/** The Bluetooth panel's status line. */
export function bleMotorStatusText(s: MotorStatus): string {
  const current = amps(s.amps) + (s.ampLimit > 0 ? ` / ${amps(s.ampLimit)} limit` : '');
  return [s.enabled ? 'Running' : 'Stopped', `${s.speed}%`, s.direction, current].join(' · ');
}

/** The limits the device runs with, and the current now. */
export function activeLimitsText(s: MotorStatus): string {
  const mode = s.tripMode === 'window' ? `window / ${s.windowMs} ms` : 'count';
  const parts = [
    s.ampLimit > 0 ? amps(s.ampLimit) : 'limit disabled',
    `${s.debounceMs} ms`,
    `${s.maxTrips} trips (${mode})`,
  ];
  return `Active: ${parts.join(' · ')} · now ${amps(s.amps)}`;
}

/** The overload panel's reading. */
export const overloadReadingText = (s: MotorStatus): string =>
  `${amps(s.amps)} now` + (s.ampLimit > 0 ? ` / ${amps(s.ampLimit)} limit` : ' / limit off');

/** The route's name in the network panel. */
export const networkRouteName = (route: RouteId): string => (route === 'cloud' ? 'Cloud' : 'WiFi');

export function networkMotorStatusText(running: boolean, speed: number, direction: string, route: RouteId): string {
  return [running ? 'Running' : 'Stopped', `${speed}%`, direction, networkRouteName(route)].join(' · ');
}

export const networkMotorHint = (route: RouteId): string =>
  `Live control over ${networkRouteName(route)}. While running, the app re-sends the run command every ${RUN_REPEAT_MS} ms; ` +
  'if it stops (app closed, network lost) the motor auto-stops within 1.5 s. Dial (pot) mode is available over Bluetooth.';

/** The fault mark and the button that clears it, or none without a fault. */
export function faultMarks(s: MotorStatus): { mark: string; button: string } | null {
  if (s.faultLatched) return { mark: '⚠ OVER-CURRENT', button: 'Re-enable' };
  if (s.fault) return { mark: '⚠ FAULT', button: 'Reset Fault' };
  return null;
}

/** Tells when a fault turns from clear to set: true once per rising edge. */
export class FaultEdge {
  private last = false;
  rising(fault: boolean): boolean {
    const rose = fault && !this.last;
    this.last = fault;
    return rose;
  }
}

export interface Clock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/** Runs `fn` at once and then every `ms` until stopped. */
export class Repeater {
  private handle: unknown = null;
  constructor(
    private readonly clock: Clock,
    private readonly ms: number,
  ) {}
  get running(): boolean {
    return this.handle !== null;
  }
  start(fn: () => void): void {
    this.stop();
    this.handle = this.clock.setInterval(fn, this.ms);
    fn();
  }
  /** Repeats every `ms` without a first call. */
  every(fn: () => void): void {
    this.stop();
    this.handle = this.clock.setInterval(fn, this.ms);
  }
  stop(): void {
    if (this.handle !== null) this.clock.clearInterval(this.handle);
    this.handle = null;
  }
}

const clampPercent = (n: number): number => (Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0);

// ---- Network panel ----

export interface NetworkMotorState {
  running: boolean;
  speed: number;
  dragged: number | null;
  direction: 'forward' | 'reverse';
  error: string | null;
}

export type MotorControl = (action: 'run' | 'stop', speed?: number, direction?: string | null) => Promise<unknown>;

/** Live control over the network: a run command re-sent every 500 ms, never two in flight. */
export class NetworkMotorController extends Observable<NetworkMotorState> {
  private readonly repeat: Repeater;
  private inFlight = false;
  private target = { speed: 50, direction: 'forward' as 'forward' | 'reverse' };

  constructor(
    private readonly control: MotorControl,
    clock: Clock,
  ) {
    super({ running: false, speed: 50, dragged: null, direction: 'forward', error: null });
    this.repeat = new Repeater(clock, RUN_REPEAT_MS);
  }

  private sendRun(): void {
    if (this.inFlight) return;
    this.inFlight = true;
    this.control('run', this.target.speed, this.target.direction)
      .catch((e) => this.set({ error: errorText(e) }))
      .finally(() => {
        this.inFlight = false;
      });
  }

  run(): void {
    this.set({ error: null, running: true });
    this.repeat.start(() => this.sendRun());
  }

  async stop(): Promise<void> {
    this.repeat.stop();
    this.set({ running: false });
    try {
      await this.control('stop');
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  drag(value: number): void {
    this.set({ dragged: value });
  }

  release(value: number): void {
    const speed = clampPercent(value);
    this.target.speed = speed;
    this.set({ speed, dragged: null });
    if (this.state.running) this.sendRun();
  }

  setDirection(direction: 'forward' | 'reverse'): void {
    this.target.direction = direction;
    this.set({ direction });
    if (this.state.running) this.sendRun();
  }

  /** Control was lost while running: stop as the Stop button does. */
  lostControl(): void {
    if (this.state.running) void this.stop();
  }

  /** The panel goes away: end the repetition and stop a running motor, ignoring a failure. */
  leave(): void {
    this.repeat.stop();
    if (this.state.running) this.control('stop').catch(() => {});
  }
}

// ---- Bluetooth panel ----

export interface BleMotorLink {
  readMotorStatus(deviceId: string): Promise<MotorStatus | null>;
  setMotorEnabled(deviceId: string, on: boolean): Promise<unknown>;
  setMotorSpeed(deviceId: string, percent: number): Promise<unknown>;
  setMotorDirection(deviceId: string, direction: string): Promise<unknown>;
  setMotorPotMode(deviceId: string, on: boolean): Promise<unknown>;
  setMotorAmpLimit(deviceId: string, limits: JsonObject): Promise<unknown>;
}

export interface BleMotorState {
  status: MotorStatus | null;
  detected: 'unknown' | 'yes' | 'no';
  busy: boolean;
  error: string | null;
  dragged: number | null;
}

/** The driver's settings over Bluetooth, one action at a time, with its status polled while it runs. */
export class BluetoothMotorController extends Observable<BleMotorState> {
  private readonly poll: Repeater;
  private readonly edge = new FaultEdge();
  private unlocked = false;
  private probed = false;
  private left = false;

  constructor(
    private readonly link: BleMotorLink,
    private readonly deviceId: string,
    clock: Clock,
  ) {
    super({ status: null, detected: 'unknown', busy: false, error: null, dragged: null });
    this.poll = new Repeater(clock, POLL_MS);
  }

  /** Takes a status read from the device, acting on a fault's rising edge. */
  private take(status: MotorStatus | null): void {
    // An answer that arrives after the panel left changes nothing.
    if (this.left) return;
    if (status && this.edge.rising(status.fault)) {
      this.link.setMotorSpeed(this.deviceId, 0).catch(() => {});
      this.set({ status, dragged: 0 });
    } else {
      this.set({ status });
    }
    this.syncPoll();
  }

  private syncPoll(): void {
    const s = this.state.status;
    const want = this.unlocked && s !== null && (s.potMode || s.enabled);
    if (want && !this.poll.running) {
      this.poll.every(() => {
        this.link
          .readMotorStatus(this.deviceId)
          .then((next) => {
            if (next) this.take(next);
          })
          .catch(() => {});
      });
    } else if (!want) {
      this.poll.stop();
    }
  }

  /** Whether the device can be commanded now; the first time it can, the motor is probed. */
  setUnlocked(unlocked: boolean): void {
    this.unlocked = unlocked;
    if (unlocked && !this.probed) {
      this.probed = true;
      void this.probe();
    }
    this.syncPoll();
  }

  private async probe(): Promise<void> {
    this.set({ busy: true });
    try {
      const first = await this.link.readMotorStatus(this.deviceId);
      if (!first) {
        this.set({ detected: 'no' });
        return;
      }
      let status = first;
      if (!first.potMode) {
        // The motor starts from standstill.
        await this.link.setMotorSpeed(this.deviceId, 0);
        status = (await this.link.readMotorStatus(this.deviceId)) ?? first;
      }
      this.set({ detected: 'yes' });
      this.take(status);
    } catch (e) {
      this.set({ error: errorText(e), detected: 'no' });
    } finally {
      this.set({ busy: false });
    }
  }

  /** Reads the status again (Retry and Refresh). */
  async retry(): Promise<void> {
    this.set({ busy: true });
    try {
      const status = await this.link.readMotorStatus(this.deviceId);
      this.set({ detected: status ? 'yes' : 'no' });
      this.take(status);
    } catch (e) {
      this.set({ error: errorText(e), detected: 'no' });
    } finally {
      this.set({ busy: false });
    }
  }

  private async act(action: (id: string) => Promise<unknown>): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, error: null });
    try {
      await action(this.deviceId);
      const status = await this.link.readMotorStatus(this.deviceId);
      this.set({ detected: status ? 'yes' : 'no', dragged: null });
      this.take(status);
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  setEnabled = (on: boolean) => this.act((id) => this.link.setMotorEnabled(id, on));
  setPotMode = (on: boolean) => this.act((id) => this.link.setMotorPotMode(id, on));
  setDirection = (direction: 'forward' | 'reverse') => this.act((id) => this.link.setMotorDirection(id, direction));
  applyLimits = (limits: JsonObject) => this.act((id) => this.link.setMotorAmpLimit(id, limits));
  drag = (value: number) => this.set({ dragged: value });
  releaseSpeed = (value: number) => this.act((id) => this.link.setMotorSpeed(id, value));

  /** "Reset Fault" / "Re-enable": dial off when on, speed 0, then enable. */
  resetFault = () =>
    this.act(async (id) => {
      if (this.state.status?.potMode) await this.link.setMotorPotMode(id, false);
      await this.link.setMotorSpeed(id, 0);
      await this.link.setMotorEnabled(id, true);
    });

  /** The panel goes away or the device changes: leave the motor stopped, ignoring failures. */
  async leave(): Promise<void> {
    this.left = true;
    this.unlocked = false;
    this.poll.stop();
    const id = this.deviceId;
    await this.link.setMotorSpeed(id, 0).catch(() => {});
    await this.link.setMotorPotMode(id, false).catch(() => {});
    await this.link.setMotorEnabled(id, false).catch(() => {});
  }
}

// ---- Overload protection ----

export type OverloadPresence = 'unknown' | 'present' | 'absent' | 'unavailable';

export interface OverloadState {
  status: MotorStatus | null;
  presence: OverloadPresence;
  busy: boolean;
  error: string | null;
}

export interface OverloadOps {
  motorGetStatus(): Promise<MotorStatus | null>;
  motorAmpLimit(args: JsonObject): Promise<unknown>;
  motorPotMode(enable: boolean): Promise<unknown>;
  motorControl: MotorControl;
}

const isRouteRefusal = (e: unknown) => e instanceof Error && e.name === 'RouteUnsupportedError';

/** The device-wide current limit: status refreshed every second while the device has a motor. */
export class OverloadController extends Observable<OverloadState> {
  private readonly poll: Repeater;
  private active = false;
  private reading = false;

  constructor(
    private readonly ops: OverloadOps,
    clock: Clock,
  ) {
    super({ status: null, presence: 'unknown', busy: false, error: null });
    this.poll = new Repeater(clock, POLL_MS);
  }

  async refresh(): Promise<void> {
    // A refresh still unanswered covers the next tick.
    if (this.reading) return;
    this.reading = true;
    try {
      const status = await this.ops.motorGetStatus();
      if (status) this.set({ status, presence: 'present' });
      else if (this.state.presence !== 'present') this.set({ presence: 'absent' });
    } catch (e) {
      this.set(isRouteRefusal(e) ? { presence: 'unavailable', error: errorText(e) } : { error: errorText(e) });
    } finally {
      this.reading = false;
      this.syncPoll();
    }
  }

  private syncPoll(): void {
    const want = this.active && this.state.presence !== 'absent' && this.state.presence !== 'unavailable';
    if (want && !this.poll.running) this.poll.start(() => void this.refresh());
    else if (!want) this.poll.stop();
  }

  /** Whether the panel may poll: enabled with a device open. */
  setActive(active: boolean): void {
    this.active = active;
    this.syncPoll();
  }

  /** A change of device or route: everything read so far is forgotten. */
  reset(): void {
    this.poll.stop();
    this.set({ status: null, presence: 'unknown', error: null });
    this.syncPoll();
  }

  dispose(): void {
    this.active = false;
    this.poll.stop();
  }

  private async act(action: () => Promise<unknown>): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, error: null });
    try {
      await action();
      await this.refresh();
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  applyLimits = (limits: JsonObject) => this.act(() => this.ops.motorAmpLimit(limits));
  resetFault = () =>
    this.act(async () => {
      if (this.state.status?.potMode) await this.ops.motorPotMode(false);
      await this.ops.motorControl('run', 0);
    });
}

export const OVERLOAD_HINT_HEAD =
  'When current stays above the limit for the response time it counts a trip; after the trips-before-latch count the ';
export const BLE_LIMIT_HINT_LEAD = `Software current limit (persisted on the device). ${OVERLOAD_HINT_HEAD}motor output latches over-current — press Re-enable to clear. `;
export const DEVICE_LIMIT_HINT_LEAD = `Device-global current limit (persisted on the device, shared across shows). ${OVERLOAD_HINT_HEAD}output latches over-current — press Re-enable to clear. `;
export const UNAVAILABLE_TEXT =
  'Motor current cannot be read over this connection — switch the Connection type to Bluetooth or WiFi.';
