// The sidebar's device rows: each managed device's shown name, route,
// route-aware state and signal, and how they group into Online and Offline.

import type { BleServiceStatus, ConnectionState } from '../../bridge/types';
import { DEMO_DEVICE_ID } from '../../constants/demo';
import { displayConnectionState, routeKind, routeOf, type RouteId, type RouteStatus } from '../../stores/routes';
import type { ManagedDevice } from '../../stores/managed-devices';

export interface SidebarRow {
  deviceId: string;
  name: string;
  route: RouteId;
  state: ConnectionState;
  isDemo: boolean;
  /** The reading the compact signal badge shows, with its label; none when unknown or offline. */
  signal: { rssi: number; label: string; kind: 'ble' | 'wifi' } | null;
}

export interface SidebarInputs {
  managed: readonly ManagedDevice[];
  snapshot: Pick<BleServiceStatus, 'discoveredDevices'>;
  routeByDevice: Readonly<Record<string, string>>;
  statusByDevice: Readonly<Record<string, RouteStatus>>;
  rssiByDevice: Readonly<Record<string, number>>;
}

export function sidebarRows({
  managed,
  snapshot,
  routeByDevice,
  statusByDevice,
  rssiByDevice,
}: SidebarInputs): SidebarRow[] {
  return managed.map((device) => {
    const entry = snapshot.discoveredDevices.find((d) => d.deviceId === device.deviceId) ?? null;
    const route = routeOf(routeByDevice, device.deviceId);
    const status = statusByDevice[device.deviceId] ?? null;
    const state = displayConnectionState(route, entry ? entry.connectionState : 'disconnected', status);
    const name = entry?.name || device.name || device.deviceId;
    let rssi: number | null = null;
    if (route === 'ble') {
      if (state === 'connected' && typeof rssiByDevice[device.deviceId] === 'number')
        rssi = rssiByDevice[device.deviceId] as number;
    } else if (typeof status?.signal === 'number') {
      rssi = status.signal;
    }
    const online = state !== 'disconnected';
    return {
      deviceId: device.deviceId,
      name,
      route,
      state,
      isDemo: device.deviceId === DEMO_DEVICE_ID,
      signal:
        online && rssi !== null
          ? { rssi, label: routeKind(route).shortLabel, kind: route === 'ble' ? 'ble' : 'wifi' }
          : null,
    };
  });
}

export function groupRows(rows: readonly SidebarRow[]): { online: SidebarRow[]; offline: SidebarRow[] } {
  return {
    online: rows.filter((r) => r.state !== 'disconnected'),
    offline: rows.filter((r) => r.state === 'disconnected'),
  };
}
