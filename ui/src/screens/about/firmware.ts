// The About tab's firmware and clock: the variant and version rules, the
// progress banner and its error texts, and the actions (check for an update,
// install it over the device's own WiFi, flash an image from an address,
// read and set the clock, factory-reset the device). Everything they reach
// outside comes through `FirmwareEnv`.

import { create } from 'zustand';

import { errorText } from '../../bridge/invoke';
import { isJsonObject } from '../../bridge/json';
import type { BleServiceStatus, FirmwareLatest, JsonValue } from '../../bridge/types';
import type { ManagedDevice } from '../../stores/managed-devices';
import type { LanEndpoint, RouteId } from '../../stores/routes';
import { isLanRoute } from '../../stores/routes';
import { storeSetters, type Setters } from '../../stores/setters';
import { entryOf, rereadAt, say, sendAndStore, type TabEnv } from '../tab-env';

export const BLE_OTA_REREADS_MS = [500, 1_200, 2_500, 4_000, 6_000, 9_000, 13_000, 18_000, 24_000, 30_000];
export const CLOCK_POLL_MS = 400;
export const CLOCK_POLL_LIMIT_MS = 8_000;
export const LAN_POLL_MS = 3_000;
export const LAN_POLL_LIMIT_MS = 300_000;
export const LAN_POLL_FAILURES = 3;
export const BLE_ONLY = 'Firmware / clock actions are only available over Bluetooth.';

type Rec = Record<string, unknown> | null | undefined;
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// ---- rules ----

export const OTA_ERRORS: readonly (readonly [string, string])[] = [
  [
    'no_wifi',
    "Firmware updates download over WiFi, but this device isn't connected to a network. Connect it to WiFi in the WiFi Settings panel, then try again.",
  ],
  ['wrong_variant', "This firmware is built for a different hardware model and can't be installed on this device."],
  ['bad_hash', 'The downloaded file failed its integrity check — the download may be corrupted. Please try again.'],
  ['no_url', 'No firmware download link was available for this device.'],
  ['timeout', 'The device timed out downloading the update. Check its WiFi signal and try again.'],
  [
    'task_fail',
    "The device couldn't start the update — it has run out of working memory. Reboot the device, then try the update again before doing anything else with it.",
  ],
  ['busy', 'An update is already running on this device. Wait for it to finish.'],
];

/** The user's text of an update error: the first table key inside `msg`, else the general sentence. */
export function otaErrorText(msg: unknown): string {
  const m = typeof msg === 'string' ? msg : msg === undefined || msg === null ? null : JSON.stringify(msg);
  if (m !== null) for (const [key, t] of OTA_ERRORS) if (m.includes(key)) return t;
  return `The update couldn't be completed (${m ?? 'unknown'}). Please try again.`;
}

export interface Banner {
  text: string;
  error: boolean;
}

/** The progress banner of a progress value, or none. */
export function progressBanner(value: JsonValue | undefined): Banner | null {
  if (value === undefined || value === null || value === '') return null;
  const raw = typeof value === 'string' ? value : JSON.stringify(value);
  let record: unknown;
  try {
    record = JSON.parse(raw);
  } catch {
    return { text: raw, error: false };
  }
  if (!isJsonObject(record)) return { text: raw, error: false };
  const ota = record.ota;
  if (ota === 'progress' && typeof record.pct === 'number' && Number.isFinite(record.pct)) {
    return { text: `Downloading… ${record.pct}%`, error: false };
  }
  if (ota === 'verifying') return { text: 'Verifying…', error: false };
  if (ota === 'complete') return { text: '✓ Complete — device rebooting', error: false };
  if (ota === 'error') return { text: otaErrorText(record.msg), error: true };
  if (typeof ota === 'string' && ota !== '') return { text: ota, error: false };
  return { text: raw, error: false };
}

/** The hardware variant of a build record: `nvs_hw_variant`, else `hw_variant`, else empty. */
export const hardwareVariant = (build: Rec) => text(build?.nvs_hw_variant) ?? text(build?.hw_variant) ?? '';

/** The warnings of a build record: a variant mismatch, an image pending verification. */
export function firmwareWarnings(build: Rec): string[] {
  const out: string[] = [];
  const nvs = text(build?.nvs_hw_variant);
  const hw = text(build?.hw_variant);
  if (nvs && hw && nvs !== hw) {
    out.push(`⚠ Variant mismatch: device identity is ${nvs} but running image is built for ${hw}.`);
  }
  if (build?.image_state === 'pending_verify') {
    out.push(
      '⚠ This update has been installed but not yet confirmed. It is marked pending verification — if the device reboots before it confirms, it rolls back to the previous firmware.',
    );
  }
  return out;
}

/** Release notes are shown only when they hold more than dots and white space. */
export const notesWorthShowing = (notes: unknown): notes is string => typeof notes === 'string' && /[^.\s]/.test(notes);

/** Whether the device is on WiFi: its status says connected or has an address, or its LAN endpoint has one. */
export function deviceOnWifi(wifiStatus: Rec, route: RouteId, endpoint: LanEndpoint | null | undefined): boolean {
  return (
    wifiStatus?.connected === true ||
    text(wifiStatus?.ip) !== null ||
    (isLanRoute(route) && text(endpoint?.ip) !== null)
  );
}

export const NO_VARIANT_HINT =
  "The device hasn't reported its firmware version and hardware model yet, so there is nothing to compare against. Press Refresh above to read them.";

// ---- the action state and the actions ----

export interface FirmwareState {
  /** The pasted image address. */
  flashUrl: string;
  latest: FirmwareLatest | null;
  checking: boolean;
  checkError: string | null;
}

export function createFirmwareState() {
  const initial: FirmwareState = { flashUrl: '', latest: null, checking: false, checkError: null };
  return create<FirmwareState & Setters<FirmwareState>>()((set, get) => ({
    ...initial,
    ...storeSetters(initial, set, get),
  }));
}

export type FirmwareStateStore = ReturnType<typeof createFirmwareState>;

export interface FirmwareEnv extends TabEnv {
  routeOf(deviceId: string): RouteId;
  bleOtaBeginUrl(deviceId: string, firmware: FirmwareLatest): Promise<BleServiceStatus>;
  otaBeginUrl(deviceId: string, url: string, variant: string | null, sha256: string | null): Promise<unknown>;
  otaStatus(deviceId: string): Promise<JsonValue>;
  cloudGetFirmwareLatest(variant: string): Promise<FirmwareLatest>;
  resetDevice(deviceId: string): Promise<void>;
  saveManagedDevices(devices: readonly ManagedDevice[]): void;
}

export function firmwareActions(env: FirmwareEnv, state: FirmwareStateStore) {
  const data = () => env.data.getState();
  const setProgress = (deviceId: string, value: JsonValue | undefined) =>
    data().setOtaProgressByDevice((m) => {
      const next = { ...m };
      if (value === undefined) delete next[deviceId];
      else next[deviceId] = typeof value === 'string' ? value : JSON.stringify(value);
      return next;
    });

  async function checkForUpdate(deviceId: string, variant: string): Promise<void> {
    const s = state.getState();
    s.setChecking(true);
    s.setCheckError(null);
    s.setLatest(null);
    say(env, `Checking for firmware updates (${variant})…`);
    try {
      const latest = await env.cloudGetFirmwareLatest(variant);
      state.getState().setLatest(latest);
      say(env, `Firmware check complete: latest is v${latest.version}`);
    } catch (e) {
      const t = errorText(e);
      state
        .getState()
        .setCheckError(
          t === 'not_found' ? `No firmware published for variant ${variant}` : `Update check failed: ${t}`,
        );
      say(env, `Firmware check failed for ${deviceId}`);
    } finally {
      state.getState().setChecking(false);
    }
  }

  async function lanPoll(deviceId: string): Promise<void> {
    const deadline = env.clock.now() + LAN_POLL_LIMIT_MS;
    let seenActive = false;
    let failures = 0;
    await env.clock.sleep(LAN_POLL_MS);
    while (env.clock.now() < deadline) {
      let answer: JsonValue;
      try {
        answer = await env.otaStatus(deviceId);
        failures = 0;
      } catch (e) {
        failures += 1;
        env.log(`[ota] status read ${failures} failed:`, errorText(e));
        if (failures < LAN_POLL_FAILURES) {
          await env.clock.sleep(LAN_POLL_MS);
          continue;
        }
        setProgress(deviceId, seenActive ? { ota: 'complete' } : { ota: 'error', msg: 'lost contact with the device' });
        return;
      }
      if (!isJsonObject(answer)) {
        await env.clock.sleep(LAN_POLL_MS);
        continue;
      }
      if (answer.active === true) seenActive = true;
      const stateWord = typeof answer.state === 'string' ? answer.state : null;
      const progress: Record<string, JsonValue> = {
        ota: stateWord === 'downloading' ? 'progress' : (stateWord ?? 'progress'),
      };
      if (typeof answer.pct === 'number' && Number.isFinite(answer.pct)) progress.pct = answer.pct;
      if (typeof answer.msg === 'string') progress.msg = answer.msg;
      setProgress(deviceId, progress);
      if (stateWord === 'error') return;
      if (stateWord === 'complete' || (seenActive && answer.active === false)) {
        setProgress(deviceId, { ota: 'complete' });
        return;
      }
      await env.clock.sleep(LAN_POLL_MS);
    }
  }

  /** Installs the latest firmware found by the check; answers once it started (a LAN poll runs on). */
  async function installUpdate(deviceId: string): Promise<void> {
    const latest = state.getState().latest;
    if (!latest) return;
    setProgress(deviceId, undefined);
    say(env, `Starting OTA v${latest.version} on ${deviceId}…`);
    const failedToStart = (e: unknown) => {
      const t = errorText(e);
      setProgress(deviceId, { ota: 'error', msg: t });
      say(env, `OTA failed to start: ${t}`);
    };
    if (env.routeOf(deviceId) === 'ble') {
      try {
        env.ble.getState().setScanSnapshot(await env.bleOtaBeginUrl(deviceId, latest));
        void rereadAt(env, BLE_OTA_REREADS_MS);
      } catch (e) {
        env.log('[ota] ble_ota_begin_url failed:', errorText(e));
        await env.refreshSnapshot();
        // The refusal is the user's to see, as on the other routes.
        failedToStart(e);
      }
      return;
    }
    setProgress(deviceId, { ota: 'Starting update…' });
    try {
      await env.otaBeginUrl(deviceId, latest.url, text(latest.variant), text(latest.sha256));
    } catch (e) {
      failedToStart(e);
      return;
    }
    setProgress(deviceId, { ota: "Accepted — downloading over the device's WiFi…" });
    say(env, `Update accepted by ${deviceId} — downloading over its WiFi…`);
    void lanPoll(deviceId);
  }

  async function flashFromUrl(deviceId: string, address: string): Promise<void> {
    if (env.routeOf(deviceId) !== 'ble') {
      say(env, BLE_ONLY);
      return;
    }
    setProgress(deviceId, undefined);
    say(env, `Starting OTA on ${deviceId}…`);
    try {
      await sendAndStore(env, deviceId, `OTA_BEGIN:${address.trim()}`);
      void rereadAt(env, BLE_OTA_REREADS_MS);
    } catch (e) {
      env.log('[ota] OTA_BEGIN failed:', errorText(e));
      await env.refreshSnapshot();
      say(env, `OTA_BEGIN failed: ${errorText(e)}`);
    }
  }

  async function clockAction(deviceId: string, progressText: string, command: string): Promise<void> {
    if (env.routeOf(deviceId) !== 'ble') {
      say(env, BLE_ONLY);
      return;
    }
    say(env, progressText);
    try {
      await sendAndStore(env, deviceId, command);
      const start = env.clock.now();
      while (env.clock.now() - start < CLOCK_POLL_LIMIT_MS) {
        await env.clock.sleep(CLOCK_POLL_MS);
        const entry = entryOf(await env.refreshSnapshot(), deviceId);
        if (!entry?.pendingCommand && !entry?.bufferedResponseKind) break;
      }
    } catch (e) {
      env.log(`[clock] ${command.split(':')[0]} failed:`, errorText(e));
      await env.refreshSnapshot();
    }
  }

  const readClock = (deviceId: string) => clockAction(deviceId, `Reading clock on ${deviceId}…`, 'GET_TIME');
  const syncClock = (deviceId: string) =>
    clockAction(deviceId, `Setting clock on ${deviceId}…`, `SET_TIME:${Math.floor(env.clock.now() / 1000)}`);

  /** Resets the device and forgets it here; answers whether it worked. */
  async function factoryReset(deviceId: string, name: string): Promise<boolean> {
    try {
      await env.resetDevice(deviceId);
    } catch (e) {
      say(env, `Factory reset failed: ${errorText(e)}`);
      return false;
    }
    data().setDeviceShowCache((m) => {
      const next = { ...m };
      delete next[deviceId];
      return next;
    });
    const ble = env.ble.getState();
    const remaining = ble.cachedManagedDevices.filter((d) => d.deviceId !== deviceId);
    ble.setCachedManagedDevices(remaining);
    env.saveManagedDevices(remaining);
    say(env, `${name} was factory reset and removed.`);
    return true;
  }

  return { checkForUpdate, installUpdate, lanPoll, flashFromUrl, readClock, syncClock, factoryReset };
}

export type FirmwareActions = ReturnType<typeof firmwareActions>;

/** The name the reset dialog and its message use: the entry's name, else its id, else "this device". */
export function resetName(entry: { name?: unknown; deviceId?: unknown } | null | undefined): string {
  return text(entry?.name) ?? text(entry?.deviceId) ?? 'this device';
}
