// The LED strip sub-tab's rules: the strip's state as the device reports it,
// the command texts, the field clamps and the controller behind the tab's
// handlers. Device calls and the status line come in as dependencies.

import { parseJsonObject } from '../../bridge/device-replies';
import { errorText } from '../../bridge/invoke';
import type { BleServiceStatus, JsonObject } from '../../bridge/types';
import { Observable } from './observable';

export type LedSource = 'solid' | 'builtin' | 'custom';

export interface LedState {
  state: number;
  pattern: number;
  speed: number;
  count: number;
  max: number;
  source?: LedSource;
  solidColor?: [number, number, number];
}

export const DEFAULT_MAX_PIXELS = 300;
/** The last pixel index offered while the strip's length is unknown. */
export const UNKNOWN_LAST_PIXEL = 143;
export const LED_ROUTE_REFUSAL = 'This LED control is only available over Bluetooth (color fill works over WiFi).';

export const PATTERN_NAMES = [
  'Red Chase',
  'Rainbow Cycle',
  'Color Wipe',
  'Theater Chase',
  'Fire',
  'Twinkle',
  'Breathing',
  'Scanner',
  'Comet',
  'Wave',
] as const;

export const SWATCHES: ReadonlyArray<{ name: string; rgb: [number, number, number] }> = [
  { name: 'Red', rgb: [255, 0, 0] },
  { name: 'Orange', rgb: [255, 110, 0] },
  { name: 'Amber', rgb: [255, 176, 0] },
  { name: 'Yellow', rgb: [255, 235, 0] },
  { name: 'Lime', rgb: [150, 255, 0] },
  { name: 'Green', rgb: [0, 220, 0] },
  { name: 'Spring', rgb: [0, 255, 130] },
  { name: 'Cyan', rgb: [0, 230, 230] },
  { name: 'Sky', rgb: [0, 140, 255] },
  { name: 'Blue', rgb: [0, 40, 255] },
  { name: 'Violet', rgb: [130, 0, 255] },
  { name: 'Magenta', rgb: [255, 0, 255] },
  { name: 'Pink', rgb: [255, 70, 150] },
  { name: 'Teal', rgb: [0, 128, 128] },
  { name: 'Warm White', rgb: [255, 175, 105] },
  { name: 'White', rgb: [255, 255, 255] },
];

const STATE_LABELS = ['Off', 'On', 'Random'];

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** The strip's state from a GET_LED_STATE answer, or none when it is not a JSON object. */
export function ledStateFromPayload(payload: string | null): LedState | null {
  const r = parseJsonObject(payload);
  if (!r) return null;
  const max = num(r.max, DEFAULT_MAX_PIXELS);
  const led: LedState = {
    state: num(r.state, 0),
    pattern: num(r.pattern, 0),
    speed: num(r.speed, 1),
    count: num(r.count, 0),
    max: max > 0 ? max : DEFAULT_MAX_PIXELS,
  };
  if (r.source === 'solid' || r.source === 'builtin' || r.source === 'custom') led.source = r.source;
  const color = r.color;
  if (
    led.source === 'solid' &&
    Array.isArray(color) &&
    color.length >= 3 &&
    color.slice(0, 3).every((c) => typeof c === 'number')
  ) {
    led.solidColor = [color[0] as number, color[1] as number, color[2] as number];
  }
  return led;
}

export const newLedState = (): LedState => ({ state: 0, pattern: 0, speed: 1, count: 0, max: DEFAULT_MAX_PIXELS });

/** NAME, or NAME:<compact JSON> with the members in the order given. */
export const ledCommandText = (name: string, args?: JsonObject): string =>
  args ? `${name}:${JSON.stringify(args)}` : name;

export const ledStateLabel = (led: LedState | null, loading: boolean): string =>
  loading ? 'Loading…' : (STATE_LABELS[led?.state ?? -1] ?? '—');

export const patternOptionLabel = (n: number): string => `${n} — ${PATTERN_NAMES[n]}`;

export const rgbText = (r: number, g: number, b: number): string => `rgb(${r},${g},${b})`;

/** Red, green and blue of "#rrggbb"; a text that is not one reads as black. */
export function hexToRgb(hex: string): [number, number, number] {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return [0, 0, 0];
  const v = parseInt(m[1] as string, 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

/** The last pixel index a strip of `count` pixels has (143 while unknown). */
export const lastPixel = (count: number): number => (count > 0 ? count - 1 : UNKNOWN_LAST_PIXEL);

export const maxPixels = (led: LedState | null): number => (led && led.max > 0 ? led.max : DEFAULT_MAX_PIXELS);

/** A typed whole number held to lo..hi; a text that is not a number keeps `last`. */
export function clampTyped(text: string | number, lo: number, hi: number, last: number): number {
  const n = typeof text === 'number' ? text : text.trim() === '' ? NaN : Number(text);
  if (!Number.isFinite(n)) return last;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

/** The index "Set Pixel" sends: within the strip when its length is known, never below 0. */
export function pixelIndexToSend(field: number, count: number): number {
  const index = Math.max(0, Math.round(Number.isFinite(field) ? field : 0));
  return count > 0 ? Math.min(index, count - 1) : index;
}

export interface LedDeps {
  deviceId(): string | null;
  canControl(): boolean;
  isBle(): boolean;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  setLed(args: JsonObject): Promise<{ snapshot?: BleServiceStatus } | unknown>;
  setScanSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<unknown>;
  setScanMessage(text: string): void;
  setExclusive(deviceId: string | null): void;
}

export interface LedControlsState {
  ledState: LedState | null;
  ledLoading: boolean;
  ledFilling: boolean;
  pixelIndex: number;
  pixelR: number;
  pixelG: number;
  pixelB: number;
  countInput: number;
  solidPickerColor: string;
}

/** The LED sub-tab's state and handlers, over injected device calls. */
export class LedStripController extends Observable<LedControlsState> {
  private lastPayload: string | null = null;

  constructor(private readonly deps: LedDeps) {
    super({
      ledState: null,
      ledLoading: false,
      ledFilling: false,
      pixelIndex: 0,
      pixelR: 255,
      pixelG: 255,
      pixelB: 255,
      countInput: 0,
      solidPickerColor: '#ff0000',
    });
  }

  private led(): LedState {
    return this.state.ledState ?? newLedState();
  }

  /** The device the sender may reach now, reporting the route refusal; none stops the control. */
  private target(): string | null {
    const id = this.deps.deviceId();
    if (!id || !this.deps.canControl()) return null;
    if (!this.deps.isBle()) {
      this.deps.setScanMessage(LED_ROUTE_REFUSAL);
      return null;
    }
    return id;
  }

  private async send(id: string, name: string, args?: JsonObject): Promise<boolean> {
    try {
      this.deps.setScanSnapshot(await this.deps.sendDeviceText(id, ledCommandText(name, args)));
      return true;
    } catch (e) {
      await this.deps.refreshSnapshot();
      this.deps.setScanMessage(`${name} failed: ${errorText(e)}`);
      return false;
    }
  }

  /** A new scan snapshot: the device's GET_LED_STATE answer, when it is one, becomes the strip's state. */
  onSnapshot(snapshot: BleServiceStatus): void {
    const id = this.deps.deviceId();
    const entry = snapshot.discoveredDevices?.find((d) => d.deviceId === id);
    if (!entry || entry.lastResponseCommand !== 'GET_LED_STATE') return;
    const payload = typeof entry.lastResponsePayload === 'string' ? entry.lastResponsePayload : null;
    // The same answer seen again on a later poll leaves typed fields alone.
    if (payload === this.lastPayload && !this.state.ledLoading) return;
    const led = ledStateFromPayload(payload);
    if (!led) return;
    this.lastPayload = payload;
    this.set({ ledState: led, ledLoading: false, ...(led.count > 0 ? { countInput: led.count } : {}) });
  }

  handleGetLedState = async (): Promise<void> => {
    this.set({ ledLoading: true });
    const id = this.target();
    if (!id || !(await this.send(id, 'GET_LED_STATE'))) this.set({ ledLoading: false });
  };

  handleLedSetState = async (state: number): Promise<void> => {
    const id = this.target();
    if (!id) return;
    this.set({ ledState: { ...this.led(), state } });
    await this.send(id, 'LED_SET_STATE', { state });
  };

  handleLedSetPattern = async (pattern: number): Promise<void> => {
    const id = this.target();
    if (!id) return;
    this.set({ ledState: { ...this.led(), pattern, state: 1 } });
    await this.send(id, 'LED_SET_PATTERN', { pattern });
  };

  private async speed(direction: 'faster' | 'slower'): Promise<void> {
    const id = this.target();
    if (!id) return;
    if (await this.send(id, 'LED_SPEED', { direction })) await this.handleGetLedState();
  }
  handleLedSpeedFaster = () => this.speed('faster');
  handleLedSpeedSlower = () => this.speed('slower');

  handleLedSetPixel = async (): Promise<void> => {
    const id = this.target();
    if (!id) return;
    const { pixelIndex, pixelR: r, pixelG: g, pixelB: b } = this.state;
    const index = pixelIndexToSend(pixelIndex, this.state.ledState?.count ?? 0);
    if (await this.send(id, 'LED_SET_PIXEL', { index, r, g, b })) this.set({ ledState: { ...this.led(), state: 1 } });
  };

  handleLedSetCount = async (): Promise<void> => {
    const id = this.target();
    if (!id) return;
    const count = clampTyped(this.state.countInput, 1, maxPixels(this.state.ledState), 1);
    if (!(await this.send(id, 'LED_SET_COUNT', { count }))) return;
    this.set({ ledState: { ...this.led(), count } });
    await this.handleGetLedState();
  };

  handleLedFillColor = async (r: number, g: number, b: number): Promise<void> => {
    const id = this.deps.deviceId();
    if (!id || !this.deps.canControl() || this.state.ledFilling) return;
    this.deps.setExclusive(id);
    this.set({ ledFilling: true });
    try {
      const result = await this.deps.setLed({ source: 'solid', color: [r, g, b] });
      const snapshot = (result as { snapshot?: BleServiceStatus } | null)?.snapshot;
      if (snapshot) this.deps.setScanSnapshot(snapshot);
      this.set({ ledState: { ...this.led(), state: 1 } });
      this.deps.setScanMessage(`Filled strip with ${rgbText(r, g, b)}.`);
    } catch (e) {
      this.deps.setScanMessage(`LED fill failed: ${errorText(e)}`);
    } finally {
      this.deps.setExclusive(null);
      this.set({ ledFilling: false });
      await this.deps.refreshSnapshot();
    }
  };

  handleLedFillPickerColor = () => {
    const [r, g, b] = hexToRgb(this.state.solidPickerColor);
    return this.handleLedFillColor(r, g, b);
  };

  // Field setters, each holding its value within the strip as typed.
  setPixelIndex = (text: string | number) =>
    this.set({ pixelIndex: clampTyped(text, 0, lastPixel(this.state.ledState?.count ?? 0), this.state.pixelIndex) });
  setPixelR = (v: string | number) => this.set({ pixelR: clampTyped(v, 0, 255, this.state.pixelR) });
  setPixelG = (v: string | number) => this.set({ pixelG: clampTyped(v, 0, 255, this.state.pixelG) });
  setPixelB = (v: string | number) => this.set({ pixelB: clampTyped(v, 0, 255, this.state.pixelB) });
  setCountInput = (text: string | number) =>
    this.set({ countInput: clampTyped(text, 1, maxPixels(this.state.ledState), this.state.countInput) });
  setSolidPickerColor = (color: string) => this.set({ solidPickerColor: color });
}
