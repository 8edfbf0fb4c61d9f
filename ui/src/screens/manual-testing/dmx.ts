// The DMX sub-tab's rules: the command texts and messages for the fixture at
// address 1, and the sender that keeps one command in flight. While one is in
// flight, each kind of command (dimmer, colour, effect) keeps one waiting
// slot where the latest value wins; the waiting kinds go out in the order they
// were queued. One slot for everything would let a colour drag replace a
// waiting "strobe off", leaving the fixture strobing.

import { errorText } from '../../bridge/invoke';
import type { BleServiceStatus } from '../../bridge/types';
import { Observable } from './observable';

export const DMX_ADDRESS = 1;
export const DMX_ROUTE_REFUSAL = 'DMX / lighting control is only available over Bluetooth.';

export type DmxKind = 'dimmer' | 'color' | 'effect';

export interface DmxState {
  dimmer: number;
  red: number;
  green: number;
  blue: number;
  white: number;
  strobeActive: boolean;
  strobeDuration: number;
  strobeHz: number;
  strobeUseColor: boolean;
}

export const DEFAULT_DMX_STATE: DmxState = {
  dimmer: 255,
  red: 255,
  green: 255,
  blue: 255,
  white: 255,
  strobeActive: false,
  strobeDuration: 5,
  strobeHz: 33,
  strobeUseColor: false,
};

export interface DmxCommand {
  kind: DmxKind;
  text: string;
  message: string;
}

export const dimmerCommand = (v: number): DmxCommand => ({
  kind: 'dimmer',
  text: `DMX_DIM:${DMX_ADDRESS}:${v}`,
  message: `DMX dimmer set to ${v}`,
});

export const colorCommand = (r: number, g: number, b: number, w: number): DmxCommand => ({
  kind: 'color',
  text: `DMX_COLOR:${DMX_ADDRESS}:${r}:${g}:${b}:${w}`,
  message: `DMX color set to R${r} G${g} B${b} W${w}`,
});

/** The strobe with the state's duration, rate and, in colour mode, its colour (else white). */
export function strobeCommand(s: DmxState): DmxCommand {
  const [r, g, b, w] = s.strobeUseColor ? [s.red, s.green, s.blue, s.white] : [255, 255, 255, 255];
  const d = s.strobeDuration === 0 ? 'continuous' : `${s.strobeDuration}s`;
  return {
    kind: 'effect',
    text: `DMX_STROBE:${DMX_ADDRESS}:${s.strobeDuration}:${s.strobeHz}:${r}:${g}:${b}:${w}`,
    message: `DMX ${s.strobeUseColor ? 'color' : 'white'} strobe ${d} @ ${s.strobeHz}Hz`,
  };
}

export const STROBE_OFF: DmxCommand = { kind: 'effect', text: 'DMX_STROBE:OFF', message: 'DMX strobe stopped' };
export const FX_OFF: DmxCommand = { kind: 'effect', text: 'DMX_FX_OFF', message: 'DMX effects stopped' };

export const STROBE_DURATION_RANGE = [0, 30] as const;
export const STROBE_HZ_RANGE = [1, 50] as const;

/** A typed value held to lo..hi; a text that is not a number keeps `last`. */
export function heldTo(value: string | number, [lo, hi]: readonly [number, number], last: number): number {
  const n = typeof value === 'number' ? value : value.trim() === '' ? NaN : Number(value);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : last;
}

export const durationHint = (seconds: number): string => (seconds === 0 ? '∞' : `${seconds}s`);

export interface DmxDeps {
  deviceId(): string | null;
  canControl(): boolean;
  isBle(): boolean;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  setScanSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<unknown>;
  setScanMessage(text: string): void;
}

/** The DMX sub-tab's state and handlers; commands go out one at a time. */
export class DmxController extends Observable<DmxState> {
  private readonly waiting = new Map<DmxKind, DmxCommand>();
  private inFlight = false;

  constructor(private readonly deps: DmxDeps) {
    super({ ...DEFAULT_DMX_STATE });
  }

  /** Whether a command may go out now, reporting the route refusal. */
  private allowed(): boolean {
    if (!this.deps.deviceId() || !this.deps.canControl()) return false;
    if (!this.deps.isBle()) {
      this.deps.setScanMessage(DMX_ROUTE_REFUSAL);
      return false;
    }
    return true;
  }

  private queue(command: DmxCommand): void {
    if (!this.allowed()) return;
    this.waiting.set(command.kind, command);
    if (!this.inFlight) void this.pump();
  }

  private async pump(): Promise<void> {
    this.inFlight = true;
    try {
      for (let next = this.waiting.entries().next(); !next.done; next = this.waiting.entries().next()) {
        const [kind, command] = next.value;
        this.waiting.delete(kind);
        const id = this.deps.deviceId();
        if (!id) continue;
        try {
          this.deps.setScanSnapshot(await this.deps.sendDeviceText(id, command.text));
          this.deps.setScanMessage(command.message);
        } catch (e) {
          await this.deps.refreshSnapshot();
          this.deps.setScanMessage(`DMX failed: ${errorText(e)}`);
        }
      }
    } finally {
      this.inFlight = false;
    }
  }

  handleDmxDimmerChange = (v: number) => {
    this.set({ dimmer: v });
    this.queue(dimmerCommand(v));
  };

  handleDmxColorChange = (r: number, g: number, b: number, w: number) => {
    this.set({ red: r, green: g, blue: b, white: w });
    this.queue(colorCommand(r, g, b, w));
  };

  handleDmxStrobeToggle = () => {
    if (!this.allowed()) return;
    if (this.state.strobeActive) {
      this.set({ strobeActive: false });
      this.queue(STROBE_OFF);
    } else {
      this.set({ strobeActive: true });
      this.queue(strobeCommand(this.state));
    }
  };

  private strobeSetting(change: Partial<DmxState>): void {
    this.set(change);
    if (this.state.strobeActive) this.queue(strobeCommand(this.state));
  }

  handleDmxStrobeDurationChange = (value: string | number) =>
    this.strobeSetting({ strobeDuration: heldTo(value, STROBE_DURATION_RANGE, this.state.strobeDuration) });

  handleDmxStrobeHzChange = (value: string | number) =>
    this.strobeSetting({ strobeHz: heldTo(value, STROBE_HZ_RANGE, this.state.strobeHz) });

  handleDmxStrobeUseColorToggle = () => this.strobeSetting({ strobeUseColor: !this.state.strobeUseColor });

  handleDmxAllOff = () => {
    if (!this.allowed()) return;
    this.set({ strobeActive: false });
    this.queue(FX_OFF);
  };
}
