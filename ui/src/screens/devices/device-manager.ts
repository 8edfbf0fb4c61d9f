// The Device Manager's decisions, apart from the screen: the card list and
// what each card shows, the pairing instructions, the outcomes of a probe and
// of an adoption, the network-scan message, the firmware download texts and
// the auto-connect bookkeeping of managed devices.

import { firmwareVariantForModel } from '../../bridge/helpers';
import { errorText } from '../../bridge/invoke';
import type { AdoptOutcome, BleDeviceSnapshot, BleServiceStatus, ConnectionState } from '../../bridge/types';
import type { ScanResult } from '../../routes/health';
import {
  bleRouteHealth,
  displayConnectionState,
  ENABLED_ROUTES,
  IDLE_ROUTE_STATUS,
  routeKind,
  ROUTES,
  routeOf,
  type RouteId,
  type RouteKind,
  type RouteStatus,
} from '../../stores/routes';
import type { ManagedDevice } from '../../stores/managed-devices';

export const FIRMWARE_PREFIX = 'FIRMWARE_UPDATE_REQUIRED:';
export const APP_PREFIX = 'APP_UPDATE_REQUIRED:';
export const AUTO_CONNECT_SPACING_MS = 5_000;
export const CARD_ERROR_DELAY_MS = 10_000;

// ---- Cards ----

export interface DeviceCard {
  deviceId: string;
  name: string;
  connectionState: ConnectionState;
  managed: boolean;
  isAdoptionProtocol: boolean;
  entry: BleDeviceSnapshot | null;
}

const devicesOf = (snapshot: Pick<BleServiceStatus, 'discoveredDevices'>) =>
  Array.isArray(snapshot.discoveredDevices) ? snapshot.discoveredDevices : [];

/** The managed devices in list order, then the devices nearby that are not managed. */
export function deviceCards(
  managed: readonly ManagedDevice[],
  snapshot: Pick<BleServiceStatus, 'discoveredDevices'>,
): DeviceCard[] {
  const devices = devicesOf(snapshot);
  const cards: DeviceCard[] = managed.map((m) => {
    const entry = devices.find((d) => d.deviceId === m.deviceId) ?? null;
    return {
      deviceId: m.deviceId,
      name: (entry ? entry.name : m.name) || m.name || '',
      connectionState: entry?.connectionState ?? 'disconnected',
      managed: true,
      isAdoptionProtocol: entry?.isAdoptionProtocol === true,
      entry,
    };
  });
  for (const d of devices) {
    if (d.status === 'managed') continue;
    cards.push({
      deviceId: d.deviceId,
      name: d.name ?? '',
      connectionState: d.connectionState,
      managed: false,
      isAdoptionProtocol: d.isAdoptionProtocol === true,
      entry: d,
    });
  }
  return cards;
}

export const displayName = (card: Pick<DeviceCard, 'name' | 'deviceId'>) => card.name || card.deviceId;

export interface CardView {
  route: RouteId;
  health: RouteStatus;
  shown: ConnectionState;
  tag: { text: 'Paired' | 'Managed' | 'Adopt'; className: 'paired' | 'managed' | 'adopt' };
  connectionText: string;
  signal: { rssi: number; kind: 'ble' | 'wifi'; transport: string } | null;
  chip: { text: string; tooltip: string | null };
  action: 'open' | 'add' | 'legacy' | null;
}

export function chipText(health: RouteStatus, route: RouteId): string {
  switch (health.health) {
    case 'connected':
      return `Connected via ${routeKind(route).shortLabel}`;
    case 'validating':
      return health.detail || 'Validating…';
    case 'error':
      return health.detail || 'Connection error';
    case 'unavailable':
      return 'Not available yet';
    default:
      return 'Not validated';
  }
}

export function cardView(
  card: DeviceCard,
  routeByDevice: Readonly<Record<string, string>>,
  statusByDevice: Readonly<Record<string, RouteStatus>>,
  rssiByDevice: Readonly<Record<string, number>>,
): CardView {
  const route = routeOf(routeByDevice, card.deviceId);
  const status = statusByDevice[card.deviceId] ?? null;
  const health =
    route === 'ble' ? bleRouteHealth(card.entry, rssiByDevice[card.deviceId]) : (status ?? IDLE_ROUTE_STATUS);
  const shown = displayConnectionState(route, card.connectionState, status);
  const tag: CardView['tag'] = !card.managed
    ? { text: 'Adopt', className: 'adopt' }
    : card.connectionState === 'connected'
      ? { text: 'Paired', className: 'paired' }
      : { text: 'Managed', className: 'managed' };
  const connectionText =
    card.managed && shown === 'connected'
      ? 'Connected'
      : shown === 'connecting'
        ? 'Connecting...'
        : card.entry
          ? card.managed
            ? 'Available'
            : 'Ready to adopt'
          : 'Offline';
  const signal =
    card.managed && typeof health.signal === 'number'
      ? {
          rssi: health.signal,
          kind: route === 'ble' ? ('ble' as const) : ('wifi' as const),
          transport: routeKind(route).shortLabel,
        }
      : null;
  const action = card.managed ? (shown === 'connected' ? 'open' : null) : card.isAdoptionProtocol ? 'add' : 'legacy';
  return {
    route,
    health,
    shown,
    tag,
    connectionText,
    signal,
    chip: { text: chipText(health, route), tooltip: health.detail },
    action,
  };
}

/** The route menu: the enabled routes in table order, the current one marked. */
export function routeMenu(current: RouteId): { route: RouteKind; text: string }[] {
  return ROUTES.filter((r) => ENABLED_ROUTES.has(r.id)).map((r) => ({
    route: r,
    text: `${r.id === current ? '●' : '○'} ${r.longLabel}${r.available ? '' : ' — not available yet'}`,
  }));
}

// ---- Pairing instructions ----

const HOLD_RECORD_OUTPUT = 'Hold Record + Output 1 on the keypad together for 5 seconds.';

const INSTRUCTIONS: Record<string, { instruction: string; caution: string | null }> = {
  'qorvi-v2-esp32s3-secure': { instruction: HOLD_RECORD_OUTPUT, caution: null },
  'qorvi-tessid-esp32s3': { instruction: HOLD_RECORD_OUTPUT, caution: null },
  'qorvi-lumkin-mp3': {
    instruction:
      'Hold Record + Output 1 together for 5 seconds. On some Lumkin controllers that button is labelled "Trigger" rather than "Output".',
    caution: null,
  },
  'qorvi-v2-esp32s3-brivo': {
    instruction: 'Hold the reset button for 5 seconds — until the light turns magenta, then let go.',
    caution: "Don't hold it for 30 seconds — that's a full factory reset and will erase the device's settings.",
  },
};

const DEFAULT_INSTRUCTION = {
  instruction:
    'Put the device into pairing mode — on most models, hold Record and Output 1 together for 5 seconds. That button is labelled "Trigger" on some controllers.',
  caution: null,
};

export function pairingInstructionFor(variant: string | null | undefined): {
  instruction: string;
  caution: string | null;
} {
  return (variant && Object.hasOwn(INSTRUCTIONS, variant) ? INSTRUCTIONS[variant] : undefined) ?? DEFAULT_INSTRUCTION;
}

// ---- Adoption ----

export interface PairDialog {
  deviceId: string;
  name: string;
  variant: string | null;
  busy: boolean;
  error: string | null;
}

export interface SdCardDialog {
  deviceName: string;
  variant: string | null;
  reason: string;
}

const after = (text: string, prefix: string) => text.slice(prefix.length).trim();

/** What a failed probe leads to: the SD-card dialog, or a card error. */
export function probeFailure(error: unknown, name: string): { sdCard: SdCardDialog } | { cardError: string } {
  const t = errorText(error);
  if (t.startsWith(FIRMWARE_PREFIX)) {
    return { sdCard: { deviceName: name, variant: firmwareVariantForModel(name), reason: after(t, FIRMWARE_PREFIX) } };
  }
  if (t.startsWith(APP_PREFIX)) return { cardError: after(t, APP_PREFIX) };
  return { cardError: t };
}

/** The pair dialog opened by a probe that answered. */
export function pairDialogFor(deviceId: string, name: string, model: string | null | undefined): PairDialog {
  return { deviceId, name, variant: firmwareVariantForModel(model ? model : name), busy: false, error: null };
}

export const STORE_FULL_TEXT =
  'This device is already paired with the maximum number of computers. Remove one from the device, or factory reset it, then try again.';

export type AdoptStep =
  { kind: 'enrolled' } | { kind: 'retry'; dialog: PairDialog } | { kind: 'sdCard'; sdCard: SdCardDialog };

/** The next step after "Pair": an answered outcome or a failure. */
export function adoptStep(dialog: PairDialog, answer: { outcome: AdoptOutcome } | { error: unknown }): AdoptStep {
  if ('outcome' in answer) {
    const outcome = answer.outcome as { kind?: unknown; variant?: unknown };
    if (outcome?.kind === 'enrolled') return { kind: 'enrolled' };
    if (outcome?.kind === 'notPairable') {
      const variant = typeof outcome.variant === 'string' ? firmwareVariantForModel(outcome.variant) : null;
      return { kind: 'retry', dialog: { ...dialog, busy: false, error: null, variant: variant ?? dialog.variant } };
    }
    return { kind: 'retry', dialog: { ...dialog, busy: false, error: STORE_FULL_TEXT } };
  }
  const t = errorText(answer.error);
  if (t.startsWith(FIRMWARE_PREFIX)) {
    return {
      kind: 'sdCard',
      sdCard: {
        deviceName: dialog.name,
        variant: firmwareVariantForModel(dialog.name),
        reason: after(t, FIRMWARE_PREFIX),
      },
    };
  }
  return {
    kind: 'retry',
    dialog: { ...dialog, busy: false, error: t.startsWith(APP_PREFIX) ? after(t, APP_PREFIX) : t },
  };
}

// ---- The network scan ----

export function networkScanMessage(result: ScanResult, nameOf: (deviceId: string) => string): string {
  if (result.busy) return 'A network scan is already running.';
  if (result.browseError) return `WiFi: ${result.browseError}`;
  const parts = [`WiFi: ${result.onNetwork} device(s) on the network`];
  if (result.promoted.length > 0) parts.push(`${result.promoted.length} switched to WiFi`);
  for (const f of result.failed) parts.push(`${nameOf(f.deviceId)}: ${f.detail}`);
  if (result.promoted.length === 0 && result.failed.length === 0) parts.push('nothing to change');
  return parts.join(' · ');
}

// ---- Firmware download ----

export const NO_MODEL_TEXT = "Couldn't determine this device's model.";

export function firmwareDownloadError(error: unknown): string {
  const t = errorText(error);
  return t === 'not_found'
    ? 'No firmware has been published for this model yet.'
    : `Couldn't download the firmware: ${t}`;
}

// ---- Auto-connect ----

export interface AutoConnectDeps {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  connect(deviceId: string): Promise<BleServiceStatus>;
  storeSnapshot(snapshot: BleServiceStatus): void;
  message(text: string): void;
  /** Shows (or, with null, clears) a card's error. */
  showCardError(deviceId: string, text: string | null): void;
}

/** Keeps managed Bluetooth devices connected, at most one attempt per device every 5 s. */
export function createAutoConnect(deps: AutoConnectDeps) {
  const inFlight = new Set<string>();
  const lastAttempt = new Map<string, number>();
  const held = new Map<string, string>();
  const timers = new Map<string, unknown>();

  function clearError(deviceId: string) {
    const timer = timers.get(deviceId);
    if (timer !== undefined) deps.clearTimeout(timer);
    timers.delete(deviceId);
    held.delete(deviceId);
    deps.showCardError(deviceId, null);
  }

  async function attempt(device: ManagedDevice) {
    const { deviceId } = device;
    const name = device.name || deviceId;
    inFlight.add(deviceId);
    lastAttempt.set(deviceId, deps.now());
    deps.message(`Connecting to ${name}…`);
    try {
      deps.storeSnapshot(await deps.connect(deviceId));
      deps.message(`Connected to ${name}.`);
      clearError(deviceId);
    } catch (e) {
      deps.message(`Connection to ${name} failed.`);
      held.set(deviceId, errorText(e));
      if (!timers.has(deviceId)) {
        timers.set(
          deviceId,
          deps.setTimeout(() => {
            timers.delete(deviceId);
            const text = held.get(deviceId);
            if (text !== undefined) deps.showCardError(deviceId, text);
          }, CARD_ERROR_DELAY_MS),
        );
      }
    } finally {
      inFlight.delete(deviceId);
    }
  }

  return {
    /** Runs on every change of the snapshot, the managed list or the open device. */
    update(managed: readonly ManagedDevice[], snapshot: BleServiceStatus, openDeviceId: string | null) {
      const locked = Array.isArray(snapshot.pinRequiredDeviceIds) ? snapshot.pinRequiredDeviceIds : [];
      for (const device of managed) {
        const id = device.deviceId;
        if (id === openDeviceId || inFlight.has(id) || locked.includes(id)) continue;
        const entry = devicesOf(snapshot).find((d) => d.deviceId === id);
        if (!entry || entry.connectionState !== 'disconnected') continue;
        const last = lastAttempt.get(id);
        if (last !== undefined && deps.now() - last < AUTO_CONNECT_SPACING_MS) continue;
        void attempt(device);
      }
    },
    /** Forgets a card's error, as a new "Add device" does. */
    clearError,
    /** Cancels the pending display timers, when the view is left. */
    dispose() {
      for (const timer of timers.values()) deps.clearTimeout(timer);
      timers.clear();
    },
  };
}

export type AutoConnect = ReturnType<typeof createAutoConnect>;
