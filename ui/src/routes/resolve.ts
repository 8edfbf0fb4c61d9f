// The two resolutions every LAN operation starts with: where the device is
// (its endpoint, from the store or found anew on the network) and which key
// seals its frames (cached, else from the user's cloud account, else set over
// Bluetooth). Keys never reach a log line.

import { errorText } from '../bridge/invoke';
import type { LanDevice } from '../bridge/types';
import { DIRECT_WIFI_KEY_LABEL } from '../constants/product';
import { DEMO_DEVICE_ID, DEMO_HOST, DEMO_LAN_KEY, DEMO_TCP_PORT } from '../constants/demo';
import type { RoutesEnv } from './env';
import { CloudKeyTimeout, LanEndpointError } from './errors';
import { isDemoRecord, type LanWrappers } from './lan';
import type { LanEndpoint, LanTarget, RouteId } from '../stores/routes';

export const CLOUD_KEY_LIMIT_MS = 5_000;
export const DIRECT_WIFI_MIN_SERIAL = 8;

export interface ResolveOptions {
  rediscover?: boolean;
  refreshKey?: boolean;
  establishKey?: boolean;
}

const SIGN_IN = () => new LanEndpointError('not-signed-in', 'Sign in required');
const NOT_REGISTERED = () => new LanEndpointError('not-registered', 'Device not registered to your account');

const recordText = (d: LanDevice) => `${d.serial || '?'}@${d.ip}`;

function standardBase64(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** Settles as `call`, or fails with CloudKeyTimeout once `ms` pass first (the call is not cancelled). */
function raceLimit<T>(env: Pick<RoutesEnv, 'clock'>, call: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = env.clock.setTimeout(() => reject(new CloudKeyTimeout()), ms);
    call.then(
      (value) => {
        env.clock.clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        env.clock.clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function resolvers(env: RoutesEnv, lan: LanWrappers) {
  const pendingKeys = new Map<string, Promise<string>>();

  async function fetchCloudLanKey(serial: string | null | undefined): Promise<string> {
    const token = env.cloud().session?.accessToken ?? '';
    if (token === '') throw SIGN_IN();
    try {
      const devices = await env.bridge.cloudListDevices(token);
      const list = Array.isArray(devices) ? devices : [];
      const wanted = (serial ?? '').toLowerCase();
      // With a known serial only that device's record will do: another
      // device's key would be stored (and on a refresh written) for this one.
      const record =
        wanted !== ''
          ? list.find((d) => typeof d.serial_number === 'string' && d.serial_number.toLowerCase() === wanted)
          : list.length === 1
            ? list[0]
            : undefined;
      if (!record) throw NOT_REGISTERED();
      const key = await env.bridge.cloudGetDeviceLanKey(record.device_id, token);
      if (typeof key !== 'string' || key === '') throw new Error('the cloud answered no LAN key');
      return key;
    } catch (e) {
      if (e instanceof LanEndpointError) throw e;
      const text = errorText(e);
      if (text.includes('HTTP 401')) throw SIGN_IN();
      if (text.includes('HTTP 404') || text.includes('HTTP 403')) throw NOT_REGISTERED();
      throw e;
    }
  }

  async function establishKey(deviceId: string, serial: string | null, refresh: boolean): Promise<string> {
    let cloudError: unknown;
    try {
      const key = await raceLimit(env, fetchCloudLanKey(serial), CLOUD_KEY_LIMIT_MS);
      env.lan.getState().setKey(deviceId, key);
      env.log(`[lan-key] ${deviceId} key from CLOUD`);
      if (refresh) {
        try {
          await env.bridge.bleProvisionLanKey(deviceId, key);
          env.log(`[lan-key] ${deviceId} key synced to the device over BLE`);
        } catch (e) {
          env.log(`[lan-key] ${deviceId} could not sync the key over BLE (${errorText(e)}) — the device keeps its own`);
        }
      }
      return key;
    } catch (e) {
      cloudError = e;
    }
    const held = env.lan.getState().keyByDevice[deviceId] ?? null;
    let bleError: unknown;
    try {
      const key = await env.bridge.bleProvisionLanKey(deviceId, held);
      if (typeof key !== 'string' || key === '') throw new Error('the device answered no LAN key');
      env.lan.getState().setKey(deviceId, key);
      env.log(`[lan-key] ${deviceId} key pushed over BLE (${held ? 're-pushed the held key' : 'newly minted'})`);
      return key;
    } catch (e) {
      bleError = e;
    }
    const bleText = errorText(bleError);
    env.log(`[lan-key] ${deviceId} could not establish a key.`);
    env.log(`[lan-key]   cloud leg: ${errorText(cloudError)}`);
    env.log(`[lan-key]   BLE leg:   ${bleText}`);
    const lower = bleText.toLowerCase();
    if (['not connected', 'no session', 'not found', 'unknown device'].some((w) => lower.includes(w))) {
      throw new LanEndpointError('no-key', 'Connect this device over Bluetooth once to set up the WiFi route.');
    }
    if (lower.includes('no system ble adapter') || lower.includes('adapter')) {
      throw new LanEndpointError(
        'no-key',
        'This computer has no Bluetooth available, and the WiFi key could not be fetched from your account either. ' +
          'Sign in to Qorvi Cloud, or set this device up once on a computer with Bluetooth.',
      );
    }
    if (cloudError instanceof LanEndpointError && cloudError.kind === 'not-registered') throw cloudError;
    throw new LanEndpointError('no-key', `Could not set the WiFi key: ${bleText}`);
  }

  function resolveLanKey(
    deviceId: string,
    serial: string | null | undefined,
    refresh = false,
    establish = true,
  ): Promise<string> {
    if (!refresh) {
      const cached = env.lan.getState().keyByDevice[deviceId];
      if (cached) {
        env.log(`[lan-key] ${deviceId} key from CACHE`);
        return Promise.resolve(cached);
      }
    }
    if (!establish) {
      return Promise.reject(
        new LanEndpointError('no-key', 'No WiFi key for this device yet — select WiFi once to set it up.'),
      );
    }
    const running = pendingKeys.get(deviceId);
    if (running) return running;
    const pending = establishKey(deviceId, serial || null, refresh).finally(() => pendingKeys.delete(deviceId));
    pendingKeys.set(deviceId, pending);
    return pending;
  }

  async function deriveDirectWifiKey(serial: string, label: string = DIRECT_WIFI_KEY_LABEL): Promise<string> {
    const encoder = new TextEncoder();
    const head = encoder.encode(label);
    const tail = encoder.encode(serial);
    const input = new Uint8Array(head.length + tail.length);
    input.set(head, 0);
    input.set(tail, head.length);
    return standardBase64(new Uint8Array(await env.sha256(input)));
  }

  async function discoverEndpoint(
    deviceId: string,
    serial: string | null,
    stored: LanEndpoint | undefined,
  ): Promise<LanEndpoint> {
    const wanted = serial || stored?.serial || null;
    const found = (await lan.discoverLanDevices(null, wanted)).filter((d) => !isDemoRecord(d));
    const lowered = wanted?.toLowerCase() ?? null;
    let match =
      lowered === null
        ? undefined
        : found.find((d) => typeof d.serial === 'string' && d.serial !== '' && d.serial.toLowerCase() === lowered);
    if (!match && found.length === 1) match = found[0];
    env.log(
      `[lan-resolve] ${deviceId} wanted ${wanted ?? '<any>'}; found ${found.length ? found.map(recordText).join(', ') : 'none'}; ` +
        `match ${match ? recordText(match) : 'NO MATCH'}`,
    );
    if (!match) {
      const reported = env.data.getState().wifiStatusByDevice[deviceId]?.ip;
      if (typeof reported === 'string' && reported !== '' && reported !== DEMO_HOST) {
        env.log(`[lan-resolve] ${deviceId} falling back to BLE-reported ip=${reported}`);
        match = {
          name: `qorvi-${serial || deviceId}`,
          serial: serial ?? '',
          ip: reported,
          addresses: [reported],
          tcpPort: 5886,
          udpPort: 5885,
          hostname: reported,
        };
      }
    }
    if (!match) {
      throw new LanEndpointError(
        'not-found',
        found.length === 0
          ? 'No Qorvi device answered on this network. Check the device is on WiFi (its Network tab over Bluetooth shows what it thinks it is connected to).'
          : `Found ${found.length} Qorvi device(s) but none matching ${wanted ?? 'this one'}. If the device recently rejoined WiFi it may still be advertising its old address — reboot it.`,
      );
    }
    const endpoint: LanEndpoint = {
      ip: match.ip,
      tcpPort: match.tcpPort,
      udpPort: match.udpPort,
      serial: match.serial || serial || null,
      discoveredAt: env.clock.now(),
    };
    env.lan.getState().setEndpoint(deviceId, endpoint);
    return endpoint;
  }

  async function resolveLanEndpoint(
    deviceId: string,
    serial: string | null | undefined,
    route: RouteId,
    options: ResolveOptions = {},
  ): Promise<LanTarget> {
    if (deviceId === DEMO_DEVICE_ID) return { ip: DEMO_HOST, keyB64: DEMO_LAN_KEY, tcpPort: DEMO_TCP_PORT };
    const given = serial || null;
    const stored = env.lan.getState().endpointByDevice[deviceId];
    const endpoint = !stored || options.rediscover ? await discoverEndpoint(deviceId, given, stored) : stored;
    let keyB64: string;
    if (route === 'direct-wifi') {
      const s = given && given.length >= DIRECT_WIFI_MIN_SERIAL ? given : endpoint.serial;
      if (!s || s.length < DIRECT_WIFI_MIN_SERIAL) {
        throw new LanEndpointError(
          'no-key',
          'Device serial unavailable (need ≥8 chars) — cannot derive the Direct WiFi key.',
        );
      }
      keyB64 = await deriveDirectWifiKey(s);
    } else {
      keyB64 = await resolveLanKey(
        deviceId,
        given || endpoint.serial,
        options.refreshKey === true,
        options.establishKey !== false,
      );
    }
    return { ip: endpoint.ip, keyB64, tcpPort: endpoint.tcpPort };
  }

  return { resolveLanEndpoint, resolveLanKey, fetchCloudLanKey, deriveDirectWifiKey };
}

export type Resolvers = ReturnType<typeof resolvers>;
