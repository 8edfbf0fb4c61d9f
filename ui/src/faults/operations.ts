// Reading a device's fault report, dismissing its faults and clearing its trip
// counters, over Bluetooth or WiFi. Each operation checks the device's route
// itself first, so the cloud or another route sends nothing.

import type { BleServiceStatus } from '../bridge/types';
import { errorText } from '../bridge/invoke';
import { replyPayload } from '../bridge/replies';
import { isLanRoute, type RouteId } from '../stores/routes';
import type { OutputFaultState } from './store';

export const DISMISS_ROUTE_REFUSAL = 'Fault dismiss needs Bluetooth or WiFi.';
export const RESET_ROUTE_REFUSAL = 'Resetting fault counters needs Bluetooth or WiFi.';

/** The route road the operations take; the page binds it to the routes, tests to a fake. */
export interface FaultRoad<Ctx> {
  routeOf(deviceId: string): RouteId;
  buildContext(deviceId: string): Promise<Ctx>;
  /** The amperage request: the answered snapshot over Bluetooth, the answer's data over the LAN. */
  readReport(ctx: Ctx): Promise<{ snapshot: BleServiceStatus } | { data: unknown }>;
  ackFaults(ctx: Ctx): Promise<unknown>;
  resetFaultCounts(ctx: Ctx): Promise<unknown>;
  store(): Pick<OutputFaultState, 'ingest' | 'acknowledge' | 'unacknowledge' | 'clear'>;
  log(line: string): void;
}

const carries = (route: RouteId) => route === 'ble' || isLanRoute(route);

export function createFaultOperations<Ctx>(road: FaultRoad<Ctx>) {
  /** Devices whose last read failed: logged once until a read works again. */
  const silenced = new Set<string>();

  async function readFaults(deviceId: string): Promise<boolean> {
    if (!carries(road.routeOf(deviceId))) return false;
    try {
      const answer = await road.readReport(await road.buildContext(deviceId));
      const report =
        'snapshot' in answer
          ? (replyPayload(answer.snapshot, deviceId, 'GET_OUTPUT_AMPERAGE', false) ?? undefined)
          : answer.data;
      road.store().ingest(deviceId, report);
      silenced.delete(deviceId);
      return true;
    } catch (e) {
      if (!silenced.has(deviceId)) {
        road.log(`[faults] ${deviceId} read failed: ${errorText(e)} (silencing until it recovers)`);
        silenced.add(deviceId);
      }
      return false;
    }
  }

  async function dismissFaults(deviceId: string): Promise<void> {
    if (!carries(road.routeOf(deviceId))) throw new Error(DISMISS_ROUTE_REFUSAL);
    await road.ackFaults(await road.buildContext(deviceId));
    const read = await readFaults(deviceId);
    road.store().acknowledge(deviceId);
    if (!read) road.log(`[faults] ${deviceId} dismissed, but the confirming read failed — badge may lag one heartbeat`);
  }

  async function resetFaultCounters(deviceId: string): Promise<void> {
    if (!carries(road.routeOf(deviceId))) throw new Error(RESET_ROUTE_REFUSAL);
    await road.resetFaultCounts(await road.buildContext(deviceId));
    road.store().unacknowledge(deviceId);
    if (!(await readFaults(deviceId))) road.store().clear(deviceId);
  }

  return { readFaults, dismissFaults, resetFaultCounters };
}
