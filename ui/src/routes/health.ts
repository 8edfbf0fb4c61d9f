// Route health: the LAN probe, the cloud heartbeat, the per-device back-off
// of absent devices, and the network scan that moves devices reached over
// Bluetooth to the WiFi route once they answer there. Every check ends in a
// RouteStatus; none throws to its caller.

import { errorText } from '../bridge/invoke';
import type { LanAck, LanDevice } from '../bridge/types';
import { awaitCloudAck } from './cloud-wait';
import { sleep, type RoutesEnv } from './env';
import { LanEndpointError } from './errors';
import { isDemoRecord, type LanWrappers } from './lan';
import type { Resolvers } from './resolve';
import { ENABLED_ROUTES, isLanRoute, routeOf, type LanTarget, type RouteId, type RouteStatus } from '../stores/routes';
import { asText, cut, refusalReason, routeSerial } from './text';

export const BUSY_BACKOFF_MS = 1_500;
export const ABSENT_BASE_MS = 30_000;
export const ABSENT_CAP_MS = 300_000;
export const HEALTH_INTERVAL_MS = 30_000;

const BUSY = /early eof|connection reset|connection aborted|forcibly closed/i;
const STALE = /early eof|connection reset|connection aborted|forcibly closed|timed out/i;

export interface ProbeOptions {
  establishKey?: boolean;
  quickFail?: boolean;
}

export interface ScanResult {
  onNetwork: number;
  promoted: string[];
  failed: { deviceId: string; detail: string }[];
  busy: boolean;
  browseError: string | null;
}

/** The routes whose health is checked over the network: the cloud and the LAN routes. */
export const isCheckedRoute = (route: RouteId): boolean => route === 'cloud' || isLanRoute(route);

const status = (health: RouteStatus['health'], detail: string | null, signal?: number | null): RouteStatus =>
  signal === undefined
    ? { health, detail: detail === null ? null : cut(detail) }
    : { health, detail: detail === null ? null : cut(detail), signal };

/** The status of a failed resolution or probe. */
function failure(error: unknown): RouteStatus {
  if (error instanceof LanEndpointError) {
    if (error.kind === 'not-found') return status('error', 'Not found on network');
    if (error.kind === 'not-signed-in') return status('error', 'Sign in required');
    if (error.kind === 'not-registered') return status('error', 'Device not registered to your account');
  }
  return status('error', errorText(error));
}

const portOf = (t: LanTarget) => t.tcpPort || 5886;

export function routeHealth(env: RoutesEnv, lan: LanWrappers, resolvers: Resolvers) {
  const backoff = new Map<string, { failures: number; nextProbeAt: number }>();
  const settled = new Set<string>();
  let scanning = false;

  const serialOf = (deviceId: string) => routeSerial(env.data.getState().systemByDevice[deviceId]);

  // ---- Back-off ----

  function recordAbsence(deviceId: string): void {
    const failures = (backoff.get(deviceId)?.failures ?? 0) + 1;
    const delay = failures === 1 ? ABSENT_BASE_MS : Math.min(ABSENT_BASE_MS * 2 ** (failures - 1), ABSENT_CAP_MS);
    backoff.set(deviceId, { failures, nextProbeAt: env.clock.now() + delay });
    if (delay > ABSENT_BASE_MS)
      env.log(`[lan-probe] ${deviceId} absent ×${failures} — next probe in ${delay / 1000} s`);
  }

  const clearAbsence = (deviceId: string) => void backoff.delete(deviceId);

  function isProbeDue(deviceId: string): boolean {
    const entry = backoff.get(deviceId);
    return !entry || env.clock.now() >= entry.nextProbeAt;
  }

  function clearAbsenceBySerials(records: readonly LanDevice[]): void {
    if (backoff.size === 0) return;
    const seen = new Set(
      records.map((r) => (typeof r.serial === 'string' ? r.serial.toUpperCase() : '')).filter((s) => s !== ''),
    );
    for (const deviceId of [...backoff.keys()]) {
      const serial = serialOf(deviceId) ?? env.lan.getState().endpointByDevice[deviceId]?.serial ?? null;
      if (serial && seen.has(serial.toUpperCase())) backoff.delete(deviceId);
    }
  }

  // ---- The LAN probe ----

  const probe = (t: LanTarget) => lan.lanCommand(t.ip, t.keyB64, 'request_telemetry', {}, { tcpPort: t.tcpPort });

  async function signalOf(t: LanTarget): Promise<number | null> {
    try {
      const ack = await lan.lanCommand(t.ip, t.keyB64, 'get_diagnostics', {}, { tcpPort: t.tcpPort });
      const data = ack?.data;
      const rssi = data !== null && typeof data === 'object' && !Array.isArray(data) ? data.wifi_rssi : undefined;
      return typeof rssi === 'number' && Number.isFinite(rssi) && rssi < 0 ? rssi : null;
    } catch {
      return null;
    }
  }

  async function answered(t: LanTarget, ack: LanAck): Promise<RouteStatus> {
    if (ack?.status !== 'ok') return status('error', `Rejected: ${refusalReason(ack?.detail, ack?.status, '')}`);
    return status('connected', `LAN ${t.ip}`, await signalOf(t));
  }

  async function probeLanHealth(
    deviceId: string,
    serial: string | null | undefined,
    route: RouteId,
    options: ProbeOptions = {},
  ): Promise<RouteStatus> {
    const establishKey = options.establishKey !== false;
    const quickFail = options.quickFail === true;
    let target: LanTarget;
    try {
      target = await resolvers.resolveLanEndpoint(deviceId, serial, route, { establishKey });
    } catch (e) {
      return failure(e);
    }
    env.log(`[lan-probe] ${deviceId} attempt 1 → ${target.ip}:${portOf(target)}`);
    let first: string;
    try {
      return await answered(target, await probe(target));
    } catch (e) {
      first = errorText(e);
    }
    if (BUSY.test(first)) {
      env.log(`[lan-probe] ${deviceId} lane busy (${first}) — backing off ${BUSY_BACKOFF_MS} ms`);
      await sleep(env.clock, BUSY_BACKOFF_MS);
      let ack: LanAck | null = null;
      let second = '';
      try {
        ack = await probe(target);
      } catch (e) {
        second = errorText(e);
      }
      if (ack) return answered(target, ack);
      env.log(`[lan-probe] ${deviceId} still failing after backoff (${second})`);
      if (quickFail) return status('error', second);
    } else if (quickFail) {
      env.log(`[lan-probe] ${deviceId} health check FAILED fast (${first})`);
      return status('error', first);
    }
    const refreshKey = route === 'wifi' && STALE.test(first);
    env.log(
      `[lan-probe] ${deviceId} attempt 1 FAILED (${first}) — retrying with rediscover${refreshKey ? ' + new key' : ''}`,
    );
    try {
      target = await resolvers.resolveLanEndpoint(deviceId, serial, route, {
        rediscover: true,
        refreshKey,
        establishKey,
      });
      env.log(`[lan-probe] ${deviceId} attempt 2 → ${target.ip}:${portOf(target)}`);
      return await answered(target, await probe(target));
    } catch (e) {
      return failure(e);
    }
  }

  // ---- Route checks ----

  function apply(deviceId: string, s: RouteStatus, touchBackoff = true): RouteStatus {
    env.routes.getState().setStatus(deviceId, s);
    if (touchBackoff && s.health === 'connected') clearAbsence(deviceId);
    if (touchBackoff && s.health === 'error') recordAbsence(deviceId);
    return s;
  }

  /** One heartbeat through the cloud's command relay. */
  async function cloudHeartbeat(cloudDeviceId: string, accessToken: string): Promise<RouteStatus> {
    try {
      const sent = await env.bridge.cloudDeviceCommandSend(cloudDeviceId, 'request_telemetry', {}, accessToken);
      const acked = await awaitCloudAck(env, cloudDeviceId, sent, accessToken);
      if (!acked) return status('error', 'No response — offline?');
      if (acked.ack_status === 'ok') return status('connected', 'Heartbeat OK');
      const detail = asText(acked.ack_detail);
      return status('error', detail ? `Ack error: ${detail}` : 'Ack error');
    } catch (e) {
      const text = errorText(e);
      return status('error', text.includes('HTTP 409') ? 'Not provisioned' : text);
    }
  }

  async function validateRoute(deviceId: string, options: { quickFail?: boolean } = {}): Promise<void> {
    try {
      const route = routeOf(env.routes.getState().routeByDevice, deviceId);
      if (route === 'usb') {
        env.routes.getState().setStatus(deviceId, status('unavailable', 'Not available yet'));
        return;
      }
      if (route === 'ble') return;
      const serial = serialOf(deviceId);
      if (isLanRoute(route)) {
        if (!options.quickFail) env.routes.getState().setStatus(deviceId, status('validating', 'Discovering…'));
        apply(deviceId, await probeLanHealth(deviceId, serial, route, { quickFail: options.quickFail === true }));
        return;
      }
      const { session, devices } = env.cloud();
      if (!session?.accessToken) {
        apply(deviceId, status('error', 'Sign in required'), false);
        return;
      }
      const visible = env.ble.getState().scanSnapshot.discoveredDevices.some((d) => d.deviceId === deviceId);
      const device =
        devices.find((d) => serial !== null && d.serial_number === serial) ??
        (devices.length === 1 && visible ? devices[0] : undefined);
      if (!device) {
        apply(deviceId, status('error', serial ? 'Not registered' : 'Serial unknown — connect BLE once'), false);
        return;
      }
      env.routes.getState().setStatus(deviceId, status('validating', 'Checking…'));
      apply(deviceId, await cloudHeartbeat(device.device_id, session.accessToken));
    } catch (e) {
      // A check never throws; whatever escaped is the device's error.
      apply(deviceId, status('error', errorText(e)));
    }
  }

  async function revalidateLanRoute(deviceId: string): Promise<void> {
    const route = routeOf(env.routes.getState().routeByDevice, deviceId);
    if (!isLanRoute(route)) return;
    env.routes.getState().setStatus(deviceId, status('validating', 'Discovering…'));
    apply(deviceId, await probeLanHealth(deviceId, serialOf(deviceId), route));
  }

  async function promoteToWifi(
    deviceId: string,
    options: { establishKey?: boolean } = {},
  ): Promise<{ promoted: boolean; status: RouteStatus | null }> {
    if (!ENABLED_ROUTES.has('wifi') || env.routes.getState().pinnedByDevice[deviceId])
      return { promoted: false, status: null };
    const s = await probeLanHealth(deviceId, serialOf(deviceId), 'wifi', {
      establishKey: options.establishKey === true,
    });
    if (s.health !== 'connected') return { promoted: false, status: s };
    if (env.routes.getState().pinnedByDevice[deviceId]) return { promoted: false, status: s };
    env.routes.getState().setRoute(deviceId, 'wifi');
    env.routes.getState().setStatus(deviceId, s);
    return { promoted: true, status: s };
  }

  async function scanNetworkAndPromote(
    deviceIds: readonly string[],
    options: { force?: boolean } = {},
  ): Promise<ScanResult> {
    const result: ScanResult = { onNetwork: 0, promoted: [], failed: [], busy: false, browseError: null };
    if (!ENABLED_ROUTES.has('wifi')) return result;
    if (scanning) return { ...result, busy: true };
    const force = options.force === true;
    const todo = force ? [...deviceIds] : deviceIds.filter((id) => !settled.has(id));
    if (todo.length === 0 && !deviceIds.some((id) => backoff.has(id))) return result;
    if (force) for (const id of deviceIds) clearAbsence(id);
    scanning = true;
    try {
      const found = (await lan.discoverLanDevices(null, null)).filter((d) => !isDemoRecord(d));
      result.onNetwork = found.length;
      clearAbsenceBySerials(found);
      if (found.length === 0) {
        result.browseError = 'No Qorvi devices answered on the network.';
        return result;
      }
      for (const deviceId of todo) {
        try {
          const pinned = env.routes.getState().pinnedByDevice[deviceId];
          if (pinned) {
            if (force || !env.routes.getState().statusByDevice[deviceId]) await revalidateLanRoute(deviceId);
            settled.add(deviceId);
            continue;
          }
          const outcome = await promoteToWifi(deviceId, { establishKey: force });
          if (outcome.promoted) {
            settled.add(deviceId);
            result.promoted.push(deviceId);
          } else if (outcome.status) {
            result.failed.push({ deviceId, detail: outcome.status.detail || outcome.status.health });
          }
        } catch (e) {
          result.failed.push({ deviceId, detail: errorText(e) });
        }
      }
      return result;
    } finally {
      scanning = false;
    }
  }

  /** The devices on a checked route whose next check is due; a connected one may fail its check quickly. */
  function dueChecks(): Array<{ deviceId: string; quickFail: boolean }> {
    const { routeByDevice, statusByDevice } = env.routes.getState();
    return Object.keys(routeByDevice)
      .filter((deviceId) => isCheckedRoute(routeOf(routeByDevice, deviceId)) && isProbeDue(deviceId))
      .map((deviceId) => ({ deviceId, quickFail: statusByDevice[deviceId]?.health === 'connected' }));
  }

  /** The devices on a checked route that have no status yet. */
  function uncheckedDevices(): string[] {
    const { routeByDevice, statusByDevice } = env.routes.getState();
    return Object.keys(routeByDevice).filter(
      (deviceId) => isCheckedRoute(routeOf(routeByDevice, deviceId)) && !statusByDevice[deviceId],
    );
  }

  /**
   * The user's choice of a device's route, pinned: a route this build does not
   * offer yet is marked unavailable, and a network route is checked at once.
   */
  function chooseRoute(deviceId: string, route: RouteId, available: boolean): void {
    const store = env.routes.getState();
    store.setRoute(deviceId, route, { pinned: true });
    if (!available) {
      store.setStatus(deviceId, status('unavailable', 'Not available yet'));
      return;
    }
    if (isCheckedRoute(route)) {
      clearAbsence(deviceId);
      store.setStatus(deviceId, status('validating', 'Checking…'));
      env.clock.setTimeout(() => void validateRoute(deviceId), 0);
    }
  }

  return {
    dueChecks,
    uncheckedDevices,
    chooseRoute,
    probeLanHealth,
    cloudHeartbeat,
    validateRoute,
    recordAbsence,
    clearAbsence,
    isProbeDue,
    clearAbsenceBySerials,
    revalidateLanRoute,
    promoteToWifi,
    scanNetworkAndPromote,
  };
}

export type RouteHealthChecks = ReturnType<typeof routeHealth>;
