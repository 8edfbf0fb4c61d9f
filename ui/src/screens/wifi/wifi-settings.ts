// The WiFi tab's logic, over Bluetooth only: the watchers that file the
// device's WiFi replies into the store, the signal words and bars, and the
// five operations (status, scan, join a network, start an access point,
// switch WiFi on or off). Every text goes to the one status line.

import { create } from 'zustand';

import { parseJsonObject } from '../../bridge/device-replies';
import { errorText } from '../../bridge/invoke';
import { replyPayload } from '../../bridge/replies';
import type { BleServiceStatus, JsonObject, JsonValue } from '../../bridge/types';
import type { DeviceDataStore } from '../../stores/device-data-store';
import { storeSetters, type Setters } from '../../stores/setters';
import { entryOf, say, sendAndStore, type TabEnv } from '../tab-env';

export const STATUS_READS = 20;
export const STATUS_READ_MS = 500;
export const SCAN_READS = 10;
export const SCAN_READ_MS = 300;
export const JOIN_LIMIT_MS = 25_000;
export const JOIN_POLL_MS = 1_500;
export const AP_READS = 20;
export const AP_READ_MS = 500;

export interface WifiNetwork {
  ssid: string;
  rssi?: number;
  secure?: boolean;
}

export interface WifiStatus {
  connected: boolean;
  mode: string;
  ssid?: string;
  ip?: string;
  clients?: number;
  rssi?: number;
}

// ---- the operation marks ----

export interface WifiMarks {
  savingWifiDeviceId: string | null;
  scanningWifiDeviceId: string | null;
  gettingWifiStatusDeviceId: string | null;
  /** The device whose last status read ended without a status, until its next read starts. */
  unreadWifiStatusDeviceId: string | null;
}

export function createWifiMarks() {
  const initial: WifiMarks = {
    savingWifiDeviceId: null,
    scanningWifiDeviceId: null,
    gettingWifiStatusDeviceId: null,
    unreadWifiStatusDeviceId: null,
  };
  return create<WifiMarks & Setters<WifiMarks>>()((set, get) => ({ ...initial, ...storeSetters(initial, set, get) }));
}

export type WifiMarksStore = ReturnType<typeof createWifiMarks>;

// ---- reading the replies ----

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const hasSsid = (v: unknown): v is JsonObject & { ssid: string } =>
  isObject(v) && typeof v.ssid === 'string' && v.ssid !== '';
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function parsed(text: string | null | undefined): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string') return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch {
    return { ok: false };
  }
}

/**
 * The networks of a SCAN_WIFI reply as the watcher reads it: an array, an
 * object's `networks`, or else those of its values that are objects with an
 * `ssid`; only entries with a non-empty `ssid` remain. None for text that is
 * not JSON or JSON of another kind.
 */
export function watchedScanList(payload: string | null | undefined): JsonObject[] | null {
  const p = parsed(payload);
  if (!p.ok) return null;
  let list: unknown[];
  if (Array.isArray(p.value)) list = p.value;
  else if (isObject(p.value)) list = Array.isArray(p.value.networks) ? p.value.networks : Object.values(p.value);
  else return null;
  return list.filter(hasSsid);
}

/** The status record of a GET_WIFI_STATUS reply object. */
export function wifiStatusRecord(reply: Record<string, unknown>): WifiStatus {
  const status: WifiStatus = {
    connected: reply.connected === true,
    mode: typeof reply.mode === 'string' ? reply.mode : 'off',
  };
  if (typeof reply.ssid === 'string') status.ssid = reply.ssid;
  if (typeof reply.ip === 'string') status.ip = reply.ip;
  if (finite(reply.clients)) status.clients = reply.clients;
  if (finite(reply.rssi)) status.rssi = reply.rssi;
  return status;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Files every device's WiFi replies in the snapshot into the store, each
 * only when it differs from what is stored; answers the ids of the devices
 * whose last reply is a status (their status read is over).
 */
export function fileWifiReplies(snapshot: BleServiceStatus, data: DeviceDataStore): string[] {
  const answeredStatus: string[] = [];
  const devices = Array.isArray(snapshot.discoveredDevices) ? snapshot.discoveredDevices : [];
  for (const entry of devices) {
    const id = entry.deviceId;
    const payload = typeof entry.lastResponsePayload === 'string' ? entry.lastResponsePayload : null;
    const state = data.getState();
    if (entry.lastResponseCommand === 'GET_WIFI') {
      const config = parseJsonObject(payload) as JsonObject | null;
      if (config && !same(config, state.wifiByDevice[id])) state.setWifiByDevice((m) => ({ ...m, [id]: config }));
    } else if (entry.lastResponseCommand === 'SCAN_WIFI') {
      const list = watchedScanList(payload);
      if (list && !same(list, state.wifiScanResultsByDevice[id])) {
        state.setWifiScanResultsByDevice((m) => ({ ...m, [id]: list }));
      }
    } else if (entry.lastResponseCommand === 'GET_WIFI_STATUS') {
      answeredStatus.push(id);
      const reply = parseJsonObject(payload);
      if (!reply) continue;
      const status = wifiStatusRecord(reply) as unknown as JsonObject;
      if (!same(status, state.wifiStatusByDevice[id])) state.setWifiStatusByDevice((m) => ({ ...m, [id]: status }));
    }
  }
  return answeredStatus;
}

/** The stored scan list of a device, as the screen lists it. */
export function storedNetworks(value: JsonValue | undefined): WifiNetwork[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(hasSsid).map((n) => {
    const net: WifiNetwork = { ssid: n.ssid };
    if (finite(n.rssi)) net.rssi = n.rssi;
    if (typeof n.secure === 'boolean') net.secure = n.secure;
    return net;
  });
}

/**
 * What the status card says in place of the status cards: while a read runs,
 * when there is no status (after a read that got none, that it could not be
 * read); none when it shows the status.
 */
export function wifiStatusHint(getting: boolean, status: WifiStatus | null, unread: boolean): string | null {
  if (getting) return 'Fetching WiFi status…';
  if (status) return null;
  return unread ? 'The WiFi status could not be read.' : 'Click "Refresh Status" to see current WiFi state.';
}

// ---- signal ----

/** The word of a station's signal strength. */
export function signalWord(rssi: number): string {
  if (rssi >= -60) return 'Excellent';
  if (rssi >= -70) return 'Good';
  if (rssi >= -80) return 'Fair';
  return 'Weak';
}

/** The bars of a scanned network (of four), none without a signal. */
export function signalBars(rssi: number | null | undefined): number {
  if (!finite(rssi)) return 0;
  if (rssi >= -60) return 4;
  if (rssi >= -70) return 3;
  if (rssi >= -80) return 2;
  return 1;
}

// ---- the operations ----

const quoted = (ssid: string) => `"${ssid}"`;

export function wifiOperations(env: TabEnv, marks: WifiMarksStore) {
  const data = () => env.data.getState();
  const mark = () => marks.getState();
  const configOf = (deviceId: string): JsonObject => data().wifiByDevice[deviceId] ?? {};
  const storeConfig = (deviceId: string, config: JsonObject) =>
    data().setWifiByDevice((m) => ({ ...m, [deviceId]: config }));
  const setConnectResult = (deviceId: string, result: JsonValue | undefined) =>
    data().setWifiConnectResultByDevice((m) => {
      const next = { ...m };
      if (result === undefined) delete next[deviceId];
      else next[deviceId] = result;
      return next;
    });

  /** The scan result of a snapshot: only a JSON array reply counts. */
  function scanResult(snapshot: BleServiceStatus | null, deviceId: string): WifiNetwork[] | null {
    const payload = replyPayload(snapshot, deviceId, 'SCAN_WIFI', false);
    if (payload === null) return null;
    const p = parsed(payload);
    if (!p.ok) {
      env.log('SCAN_WIFI payload was not valid JSON');
      return null;
    }
    return Array.isArray(p.value) ? storedNetworks(p.value as JsonValue) : null;
  }

  async function handleGetWifiStatus(deviceId: string): Promise<void> {
    mark().setGettingWifiStatusDeviceId(deviceId);
    mark().setUnreadWifiStatusDeviceId((id) => (id === deviceId ? null : id));
    say(env, `Getting WiFi status from ${deviceId}…`);
    // Only a status reply ends the read: the device may answer another
    // command in between, and the read then waits on for a status.
    const statusCame = (snapshot: BleServiceStatus | null) => {
      const entry = entryOf(snapshot, deviceId);
      return entry !== null && !entry.pendingCommand && entry.lastResponseCommand === 'GET_WIFI_STATUS';
    };
    let answered = false;
    try {
      answered = statusCame(await sendAndStore(env, deviceId, 'GET_WIFI_STATUS'));
      for (let i = 0; !answered && i < STATUS_READS; i++) {
        await env.clock.sleep(STATUS_READ_MS);
        const snapshot = await env.refreshSnapshot();
        if (!entryOf(snapshot, deviceId)) break;
        answered = statusCame(snapshot);
      }
      // A device that went from the snapshot, or never answered with a status,
      // would leave the status line saying that the status is being read.
      say(env, answered ? 'WiFi status updated.' : `Could not read the WiFi status from ${deviceId}.`);
    } catch (e) {
      await env.refreshSnapshot();
      say(env, `GET_WIFI_STATUS failed: ${errorText(e)}`);
    } finally {
      if (!answered) mark().setUnreadWifiStatusDeviceId(deviceId);
      mark().setGettingWifiStatusDeviceId(null);
    }
  }

  async function handleScanWifi(deviceId: string): Promise<void> {
    mark().setScanningWifiDeviceId(deviceId);
    say(env, `Scanning for WiFi networks on ${deviceId}…`);
    try {
      let result = scanResult(await sendAndStore(env, deviceId, 'SCAN_WIFI'), deviceId);
      for (let i = 0; result === null && i < SCAN_READS; i++) {
        await env.clock.sleep(SCAN_READ_MS);
        const snapshot = await env.refreshSnapshot();
        if (!entryOf(snapshot, deviceId)) break;
        result = scanResult(snapshot, deviceId);
      }
      if (result === null) {
        say(env, 'Scan timed out — no results received.');
        return;
      }
      const list = result;
      data().setWifiScanResultsByDevice((m) => ({ ...m, [deviceId]: list as unknown as JsonValue }));
      const n = list.length;
      say(
        env,
        n === 0
          ? 'WiFi scan complete — no networks found.'
          : `WiFi scan complete — ${n} network${n === 1 ? '' : 's'} found.`,
      );
    } catch (e) {
      await env.refreshSnapshot();
      say(env, `SCAN_WIFI failed: ${errorText(e)}`);
    } finally {
      mark().setScanningWifiDeviceId(null);
    }
  }

  async function handleSaveStationWifi(deviceId: string, form: { ssid: string; password: string }): Promise<void> {
    const ssid = form.ssid.trim();
    if (ssid === '') {
      say(env, 'Please enter an SSID.');
      return;
    }
    const config: JsonObject = { ...configOf(deviceId), type: 'station', ssid, password: form.password, enabled: true };
    mark().setSavingWifiDeviceId(deviceId);
    setConnectResult(deviceId, undefined);
    say(env, `Connecting to ${quoted(ssid)}…`);
    try {
      const deadline = env.clock.now() + JOIN_LIMIT_MS;
      await sendAndStore(env, deviceId, `SET_WIFI:${JSON.stringify(config)}`);
      storeConfig(deviceId, config);
      let connected = false;
      let ip: string | null = null;
      while (!connected && env.clock.now() < deadline) {
        const seconds = Math.ceil((deadline - env.clock.now()) / 1000);
        say(env, `Connecting to ${quoted(ssid)}… (${seconds}s)`);
        await env.clock.sleep(JOIN_POLL_MS);
        const snapshot = await sendAndStore(env, deviceId, 'GET_WIFI_STATUS');
        const reply = parseJsonObject(replyPayload(snapshot, deviceId, 'GET_WIFI_STATUS', true));
        connected = reply?.connected === true;
        ip = typeof reply?.ip === 'string' && reply.ip !== '' ? reply.ip : null;
      }
      if (connected) {
        setConnectResult(deviceId, ip ? { status: 'connected', ip } : { status: 'connected' });
        say(env, ip ? `Connected to ${quoted(ssid)} — IP: ${ip}.` : `Connected to ${quoted(ssid)}.`);
      } else {
        setConnectResult(deviceId, { status: 'failed' });
        say(
          env,
          `Couldn't connect to ${quoted(ssid)}. Check the password is correct and that the network is in range, then try again.`,
        );
      }
    } catch (e) {
      await env.refreshSnapshot();
      say(env, `Couldn't connect to ${quoted(ssid)}: ${errorText(e)}`);
    } finally {
      mark().setSavingWifiDeviceId(null);
    }
  }

  async function handleSaveApWifi(deviceId: string, form: { ssid: string; password: string }): Promise<void> {
    const ssid = form.ssid.trim();
    if (ssid === '') {
      say(env, 'Please enter an SSID for the access point.');
      return;
    }
    const config: JsonObject = { ...configOf(deviceId), type: 'ap', ssid, password: form.password, enabled: true };
    mark().setSavingWifiDeviceId(deviceId);
    say(env, `Starting access point ${quoted(ssid)}…`);
    try {
      await sendAndStore(env, deviceId, `SET_WIFI:${JSON.stringify(config)}`);
      say(env, 'SET_WIFI (AP) sent — waiting for confirmation…');
      for (let i = 0; i < AP_READS; i++) {
        await env.clock.sleep(AP_READ_MS);
        const entry = entryOf(await env.refreshSnapshot(), deviceId);
        if (!entry) break;
        if (!entry.pendingCommand) {
          say(env, `Access point ${quoted(ssid)} started.`);
          storeConfig(deviceId, config);
          void handleGetWifiStatus(deviceId);
          break;
        }
      }
    } catch (e) {
      await env.refreshSnapshot();
      say(env, `SET_WIFI (AP) failed: ${errorText(e)}`);
    } finally {
      mark().setSavingWifiDeviceId(null);
    }
  }

  async function handleToggleWifiEnabled(deviceId: string): Promise<void> {
    const current = configOf(deviceId);
    const on = current.enabled !== false;
    const next: JsonObject = { ...current, enabled: !on };
    mark().setSavingWifiDeviceId(deviceId);
    say(env, `${on ? 'Disabling' : 'Enabling'} WiFi on ${deviceId}…`);
    try {
      await sendAndStore(env, deviceId, `SET_WIFI:${JSON.stringify(next)}`);
      storeConfig(deviceId, next);
      say(env, `WiFi ${on ? 'disabled' : 'enabled'} on ${deviceId}.`);
    } catch (e) {
      await env.refreshSnapshot();
      say(env, `WiFi toggle failed: ${errorText(e)}`);
    } finally {
      mark().setSavingWifiDeviceId(null);
    }
  }

  return { handleGetWifiStatus, handleScanWifi, handleSaveStationWifi, handleSaveApWifi, handleToggleWifiEnabled };
}

export type WifiOperations = ReturnType<typeof wifiOperations>;
