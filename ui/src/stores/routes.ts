// Routes: how each managed device is reached (Bluetooth or the local
// network), the health of the route in use, and the LAN keys and endpoints,
// with what of them survives a restart.

import { create } from 'zustand';

import { isJsonObject } from '../bridge/json';
import type { BleDeviceSnapshot, ConnectionState } from '../bridge/types';
import { DEMO_DEVICE_ID } from '../constants/demo';
import { STORAGE_KEYS } from '../constants/storage-keys';
import { parseJsonText, readJson, writeJson, type KeyValueStorage } from '../storage/local';

export type RouteId = 'ble' | 'wifi' | 'direct-wifi' | 'cloud' | 'usb';

export interface RouteKind {
  id: RouteId;
  label: string;
  shortLabel: string;
  longLabel: string;
  available: boolean;
}

/** The route kinds, in menu order. */
export const ROUTES: readonly RouteKind[] = [
  { id: 'ble', label: 'Bluetooth', shortLabel: 'BLE', longLabel: 'Bluetooth', available: true },
  { id: 'wifi', label: 'WiFi', shortLabel: 'WiFi', longLabel: 'WiFi', available: true },
  { id: 'direct-wifi', label: 'Direct WiFi', shortLabel: 'Direct', longLabel: 'Direct WiFi', available: true },
  { id: 'cloud', label: 'Cloud', shortLabel: 'Cloud', longLabel: 'Cloud', available: true },
  { id: 'usb', label: 'USB', shortLabel: 'USB', longLabel: 'USB', available: false },
];

/** The routes this build lets a device use. */
export const ENABLED_ROUTES: ReadonlySet<RouteId> = new Set<RouteId>(['ble', 'wifi']);

export const isEnabledRoute = (route: unknown): route is RouteId =>
  typeof route === 'string' && ENABLED_ROUTES.has(route as RouteId);

export function routeKind(route: RouteId): RouteKind {
  return ROUTES.find((r) => r.id === route) ?? (ROUTES[0] as RouteKind);
}

export type RouteHealth = 'idle' | 'validating' | 'connected' | 'error' | 'unavailable';

export interface RouteStatus {
  health: RouteHealth;
  detail: string | null;
  signal?: number | null;
}

export const IDLE_ROUTE_STATUS: RouteStatus = { health: 'idle', detail: null };

/** The route of a device: always `wifi` for the demo device, else the stored enabled route, else `ble`. */
export function routeOf(routes: Readonly<Record<string, string>>, deviceId: string | null | undefined): RouteId {
  if (deviceId === DEMO_DEVICE_ID) return 'wifi';
  const stored = deviceId ? routes[deviceId] : undefined;
  return isEnabledRoute(stored) ? stored : 'ble';
}

export const isLanRoute = (route: string | null | undefined): boolean => route === 'wifi' || route === 'direct-wifi';

/** A device's connection state as its route sees it. */
export function displayConnectionState(
  route: RouteId,
  bleState: ConnectionState | null | undefined,
  status: RouteStatus | null | undefined,
): ConnectionState {
  if (route === 'ble') return bleState ?? 'disconnected';
  if (status?.health === 'connected') return 'connected';
  if (status?.health === 'validating') return 'connecting';
  return 'disconnected';
}

/** The health of the Bluetooth route, from the device's snapshot entry and its last signal reading. */
export function bleRouteHealth(
  entry: Pick<BleDeviceSnapshot, 'connectionState'> | null | undefined,
  rssi: number | null | undefined,
): RouteStatus {
  if (!entry) return { health: 'error', detail: 'Not visible', signal: null };
  const signal = typeof rssi === 'number' ? rssi : null;
  if (entry.connectionState === 'connected') {
    return { health: 'connected', detail: signal === null ? null : `${signal} dBm`, signal };
  }
  if (entry.connectionState === 'connecting') return { health: 'validating', detail: 'Connecting…' };
  return { health: 'error', detail: 'Not connected' };
}

// The route store.

export interface RouteStoreState {
  routeByDevice: Record<string, RouteId>;
  pinnedByDevice: Record<string, RouteId>;
  statusByDevice: Record<string, RouteStatus>;
  setRoute(deviceId: string, route: RouteId, options?: { pinned?: boolean }): void;
  setStatus(deviceId: string, status: RouteStatus): void;
}

/** The stored pins: enabled routes only, never the demo device; bad JSON is none. */
export function loadPinnedRoutes(storage: KeyValueStorage | null): Record<string, RouteId> {
  const stored = readJson(storage, STORAGE_KEYS.connectionRoutes);
  const pins: Record<string, RouteId> = {};
  if (!isJsonObject(stored)) return pins;
  for (const [deviceId, route] of Object.entries(stored)) {
    if (deviceId !== DEMO_DEVICE_ID && isEnabledRoute(route)) pins[deviceId] = route;
  }
  return pins;
}

export function createRouteStore(storage: KeyValueStorage | null) {
  const pinned = loadPinnedRoutes(storage);
  return create<RouteStoreState>()((set, get) => ({
    routeByDevice: { ...pinned, [DEMO_DEVICE_ID]: 'wifi' },
    pinnedByDevice: pinned,
    statusByDevice: {},
    setRoute(deviceId, route, options) {
      const next: Partial<RouteStoreState> = { routeByDevice: { ...get().routeByDevice, [deviceId]: route } };
      // The demo device's route is fixed and never remembered.
      if (options?.pinned && deviceId !== DEMO_DEVICE_ID) {
        const pins = { ...get().pinnedByDevice, [deviceId]: route };
        next.pinnedByDevice = pins;
        writeJson(storage, STORAGE_KEYS.connectionRoutes, pins);
      }
      set(next);
    },
    setStatus(deviceId, status) {
      set({ statusByDevice: { ...get().statusByDevice, [deviceId]: status } });
    },
  }));
}

export type RouteStore = ReturnType<typeof createRouteStore>;

// The LAN store.

export interface LanEndpoint {
  ip: string;
  tcpPort: number;
  udpPort: number;
  serial: string | null;
  discoveredAt: number;
}

export interface LanTarget {
  ip: string;
  keyB64: string;
  tcpPort: number;
}

export interface LanStoreState {
  keyByDevice: Record<string, string>;
  endpointByDevice: Record<string, LanEndpoint>;
  setKey(deviceId: string, key: string): void;
  setEndpoint(deviceId: string, endpoint: LanEndpoint): void;
}

/** Where the device keys are kept: a record sealed at rest (storage/protected.ts). */
export interface KeyRecord {
  read(): string | null;
  write(text: string): void;
}

export function loadLanKeys(text: string | null): Record<string, string> {
  const stored = parseJsonText(text);
  if (!isJsonObject(stored)) return {};
  const keys: Record<string, string> = {};
  for (const [deviceId, key] of Object.entries(stored)) {
    if (typeof key === 'string') keys[deviceId] = key;
  }
  return keys;
}

const portOr = (value: unknown, fallback: number) =>
  typeof value === 'number' && Number.isInteger(value) && value > 0 && value < 65536 ? value : fallback;

/** The stored endpoints with a non-empty `ip`, each as not yet seen in this run. */
export function loadLanEndpoints(storage: KeyValueStorage | null): Record<string, LanEndpoint> {
  const stored = readJson(storage, STORAGE_KEYS.lanEndpoints);
  const endpoints: Record<string, LanEndpoint> = {};
  if (!isJsonObject(stored)) return endpoints;
  for (const [deviceId, value] of Object.entries(stored)) {
    if (!isJsonObject(value) || typeof value.ip !== 'string' || value.ip === '') continue;
    endpoints[deviceId] = {
      ip: value.ip,
      tcpPort: portOr(value.tcpPort, 5886),
      udpPort: portOr(value.udpPort, 5885),
      serial: typeof value.serial === 'string' ? value.serial : null,
      discoveredAt: 0,
    };
  }
  return endpoints;
}

export function createLanStore(storage: KeyValueStorage | null, keys: KeyRecord) {
  return create<LanStoreState>()((set, get) => ({
    keyByDevice: loadLanKeys(keys.read()),
    endpointByDevice: loadLanEndpoints(storage),
    setKey(deviceId, key) {
      const all = { ...get().keyByDevice, [deviceId]: key };
      set({ keyByDevice: all });
      keys.write(JSON.stringify(all));
    },
    setEndpoint(deviceId, endpoint) {
      const all = { ...get().endpointByDevice, [deviceId]: endpoint };
      set({ endpointByDevice: all });
      writeJson(storage, STORAGE_KEYS.lanEndpoints, all);
    },
  }));
}

export type LanStore = ReturnType<typeof createLanStore>;
