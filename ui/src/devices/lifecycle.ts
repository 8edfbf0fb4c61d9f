// The Bluetooth side kept current and managed controllers kept connected:
// the start-up reads, the snapshot poll, the managed-list mirror, the id
// migration of the open device, the two reconnect loops, the signal-strength
// poll, the LAN rediscovery cadence and the LAN status peers. Each piece is a
// plain function over injected bridge, clock and stores that answers a cancel
// handle; the hooks (hooks/useBleLifecycle.ts, hooks/useLanStatusListener.ts)
// only start and cancel them.

import type { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/invoke';
import type { BleDeviceSnapshot, BleServiceStatus, StatusPeer } from '../bridge/types';
import type { LanEndpoint } from '../stores/routes';
import { routeOf, type RouteStore } from '../stores/routes';
import type { BleStore } from '../stores/ble-store';
import type { ManagedDevice } from '../stores/managed-devices';

export const SNAPSHOT_POLL_MS = 300;
export const RECONNECT_TICK_MS = 8_000;
export const RECONNECT_SCAN_WAIT_MS = 4_000;
export const RECONNECT_CONNECT_LIMIT_MS = 12_000;
export const OPEN_SCAN_DELAY_MS = 500;
export const RSSI_POLL_MS = 4_000;
export const LAN_REDISCOVERY_MS = 60_000;

export interface LifecycleClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export type Cancel = () => void;

export interface LifecycleDeps {
  bridge: Pick<
    Bridge,
    | 'getAppCapabilities'
    | 'getBleProtocolInfo'
    | 'getBleScanSnapshot'
    | 'initializeBle'
    | 'getAppVersion'
    | 'startBleScan'
    | 'stopBleScan'
    | 'connectBleDevice'
    | 'readDeviceRssi'
  >;
  clock: LifecycleClock;
  ble: BleStore;
  routes: RouteStore;
  clearRequestMarkers(deviceId: string): void;
  log: Pick<Console, 'log' | 'warn' | 'error'>;
}

const entryOf = (snapshot: BleServiceStatus | null | undefined, deviceId: string): BleDeviceSnapshot | undefined =>
  (Array.isArray(snapshot?.discoveredDevices) ? snapshot.discoveredDevices : []).find((d) => d.deviceId === deviceId);

const isConnected = (snapshot: BleServiceStatus, deviceId: string) =>
  entryOf(snapshot, deviceId)?.connectionState === 'connected';

const pinLocked = (snapshot: BleServiceStatus, deviceId: string) =>
  Array.isArray(snapshot.pinRequiredDeviceIds) && snapshot.pinRequiredDeviceIds.includes(deviceId);

const wait = (clock: LifecycleClock, ms: number) => new Promise<void>((resolve) => void clock.setTimeout(resolve, ms));

/** Settles as `call`, or fails once `ms` pass first; the call itself is not cancelled. */
function within<T>(clock: LifecycleClock, call: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = clock.setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
    call.then(
      (v) => {
        clock.clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clock.clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// ---- 1. Start-up ----

/** The three reads together, then the version and the Bluetooth service's start; later answers are dropped after cancel. */
export function startUp(deps: LifecycleDeps): Cancel {
  let live = true;
  const { bridge, ble, log } = deps;
  void (async () => {
    let reads;
    try {
      reads = await Promise.all([
        bridge.getAppCapabilities(),
        bridge.getBleProtocolInfo(),
        bridge.getBleScanSnapshot(),
      ]);
    } catch (e) {
      if (live) log.error('[ble] start-up reads failed:', errorText(e));
      return;
    }
    if (!live) return;
    const [capabilities, protocolInfo, snapshot] = reads;
    ble.getState().setCapabilities(capabilities);
    ble.getState().setProtocolInfo(protocolInfo);
    ble.getState().setScanSnapshot(snapshot);
    bridge.getAppVersion().then(
      (appVersion) => {
        if (live) ble.getState().setCapabilities((c) => ({ ...c, appVersion }));
      },
      () => undefined,
    );
    bridge.initializeBle().then(
      (s) => {
        if (live) ble.getState().setScanSnapshot(s);
      },
      (e: unknown) => {
        if (live) log.error('initializeBle failed:', errorText(e));
      },
    );
  })();
  return () => {
    live = false;
  };
}

// ---- 2. Activity and the snapshot poll ----

export interface ActivityFacts {
  snapshot: Pick<BleServiceStatus, 'isScanning' | 'pendingSessionCount' | 'discoveredDevices'>;
  activeView: string;
  timelineDeviceId: string | null;
  managedCount: number;
}

export function isBleActive({ snapshot, activeView, timelineDeviceId, managedCount }: ActivityFacts): boolean {
  return (
    snapshot.isScanning ||
    snapshot.pendingSessionCount > 0 ||
    (Array.isArray(snapshot.discoveredDevices) &&
      snapshot.discoveredDevices.some((d) => d.connectionState === 'connected')) ||
    (activeView === 'timeline' && !!timelineDeviceId) ||
    (activeView === 'devices' && managedCount > 0)
  );
}

/** A read every 300 ms, whether or not the last one answered; each answer replaces the snapshot. */
export function startSnapshotPoll(deps: LifecycleDeps): Cancel {
  let live = true;
  const timer = deps.clock.setInterval(() => {
    deps.bridge.getBleScanSnapshot().then(
      (s) => {
        if (live) deps.ble.getState().setScanSnapshot(s);
      },
      (e: unknown) => deps.log.error('[ble] snapshot poll failed:', errorText(e)),
    );
  }, SNAPSHOT_POLL_MS);
  return () => {
    live = false;
    deps.clock.clearInterval(timer);
  };
}

// ---- 3. and 4. The managed-list mirror and id migrations ----

/** The managed list with the snapshot's managed devices merged in, or null when nothing changed. */
export function mirrorManaged(
  list: readonly ManagedDevice[],
  snapshot: Pick<BleServiceStatus, 'discoveredDevices'>,
): ManagedDevice[] | null {
  let next: ManagedDevice[] | null = null;
  const devices = Array.isArray(snapshot.discoveredDevices) ? snapshot.discoveredDevices : [];
  for (const d of devices) {
    if (d.status !== 'managed' || typeof d.deviceId !== 'string') continue;
    const name = typeof d.name === 'string' ? d.name : '';
    const current: readonly ManagedDevice[] = next ?? list;
    const at = current.findIndex((m) => m.deviceId === d.deviceId);
    if (at >= 0 && current[at]?.name === name) continue;
    next = [...current];
    if (at >= 0) next[at] = { deviceId: d.deviceId, name };
    else next.push({ deviceId: d.deviceId, name });
  }
  return next;
}

/** Where the open id leads through the migrations, or null when it stays. */
export function migratedId(
  openId: string | null,
  migrations: Readonly<Record<string, string>> | null | undefined,
): string | null {
  if (!openId || !migrations) return null;
  const visited = new Set<string>();
  let id = openId;
  while (Object.hasOwn(migrations, id) && !visited.has(id)) {
    visited.add(id);
    const next = migrations[id];
    if (typeof next !== 'string') break;
    id = next;
  }
  return id === openId ? null : id;
}

// ---- 5. and 6. The reconnect loops ----

interface AttemptSteps {
  deps: LifecycleDeps;
  deviceId: string;
  live: () => boolean;
  message(text: string): void;
}

/** Steps 5 to 8 shared by both loops: scan, wait, look, connect; true when the device is connected. */
async function scanThenConnect(
  { deps, deviceId, live }: AttemptSteps,
  onConnecting: () => void,
): Promise<'found' | 'connected'> {
  const { bridge, ble, clock } = deps;
  const store = (s: BleServiceStatus) => {
    if (live()) ble.getState().setScanSnapshot(s);
  };
  if (!ble.getState().scanSnapshot.isScanning) store(await bridge.startBleScan());
  await wait(clock, RECONNECT_SCAN_WAIT_MS);
  const looked = await bridge.getBleScanSnapshot();
  store(looked);
  if (isConnected(looked, deviceId)) return 'found';
  onConnecting();
  store(await within(clock, bridge.connectBleDevice(deviceId), RECONNECT_CONNECT_LIMIT_MS));
  return 'connected';
}

/** One reconnect attempt of either loop; whatever happens, it ends with a stop of the scan. */
async function attempt(
  steps: AttemptSteps,
  connecting: string,
  failed: string,
  reconnected: () => void,
): Promise<void> {
  try {
    await scanThenConnect(steps, () => steps.message(connecting));
    if (steps.live()) reconnected();
  } catch {
    steps.message(failed);
  } finally {
    try {
      const s = await steps.deps.bridge.stopBleScan();
      if (steps.live()) steps.deps.ble.getState().setScanSnapshot(s);
    } catch {
      // A scan that cannot be stopped is not worth a message.
    }
  }
}

export interface OpenDeviceLoopOptions {
  /**
   * The full reload of the open device's files. It reloads the stores; the
   * editor's load rule keeps an open document that holds unsaved changes.
   */
  refreshDeviceFiles(): Promise<void> | void;
}

/** The reconnect loop of the open device, with the one scan 500 ms after it was opened. */
export function startOpenDeviceLoop(deps: LifecycleDeps, deviceId: string, options: OpenDeviceLoopOptions): Cancel {
  const { ble, clock } = deps;
  let live = true;
  let inFlight = false;
  const isLive = () => live;
  const message = (text: string) => {
    if (live) ble.getState().setScanMessage(text);
  };
  const onBle = () => routeOf(deps.routes.getState().routeByDevice, deviceId) === 'ble';

  const reconnected = () => {
    deps.clearRequestMarkers(deviceId);
    message(`Reconnected to ${deviceId}.`);
    void options.refreshDeviceFiles();
  };

  async function tick() {
    if (inFlight || !onBle() || ble.getState().bleExclusiveDeviceId) return;
    const snapshot = ble.getState().scanSnapshot;
    if (isConnected(snapshot, deviceId)) return;
    if (pinLocked(snapshot, deviceId)) {
      message('Device is locked — enter its PIN in Devices to reconnect.');
      return;
    }
    inFlight = true;
    message('Device disconnected — scanning for device…');
    await attempt(
      { deps, deviceId, live: isLive, message },
      'Device found — connecting…',
      'Reconnect attempt failed — retrying…',
      reconnected,
    );
    inFlight = false;
  }

  const timer = clock.setInterval(() => void tick(), RECONNECT_TICK_MS);
  const firstScan = clock.setTimeout(() => {
    if (!live || inFlight || !onBle() || ble.getState().bleExclusiveDeviceId) return;
    if (isConnected(ble.getState().scanSnapshot, deviceId)) return;
    deps.bridge.startBleScan().then(
      (s) => {
        if (live) ble.getState().setScanSnapshot(s);
      },
      () => undefined,
    );
  }, OPEN_SCAN_DELAY_MS);
  return () => {
    live = false;
    inFlight = false;
    clock.clearInterval(timer);
    clock.clearTimeout(firstScan);
  };
}

/** The reconnect loop of the Devices view: one disconnected managed device per tick, never the open one. */
export function startDevicesViewLoop(deps: LifecycleDeps, openDeviceId: string | null): Cancel {
  const { ble, clock } = deps;
  let live = true;
  let inFlight = false;
  const isLive = () => live;
  const message = (text: string) => {
    if (live) ble.getState().setScanMessage(text);
  };

  async function tick() {
    const s = ble.getState();
    if (inFlight || s.connectingDeviceId || s.scanBusy || s.bleExclusiveDeviceId) return;
    const snapshot = s.scanSnapshot;
    const device = (Array.isArray(snapshot.discoveredDevices) ? snapshot.discoveredDevices : []).find(
      (d) =>
        d.status === 'managed' &&
        d.connectionState === 'disconnected' &&
        d.deviceId !== openDeviceId &&
        !pinLocked(snapshot, d.deviceId),
    );
    if (!device) return;
    const label = device.name || device.deviceId;
    inFlight = true;
    message(`Scanning for ${label}…`);
    await attempt(
      { deps, deviceId: device.deviceId, live: isLive, message },
      `Connecting to ${label}…`,
      'Reconnect failed — retrying…',
      () => {
        message(`Reconnected to ${label}.`);
        deps.clearRequestMarkers(device.deviceId);
      },
    );
    inFlight = false;
  }

  const timer = clock.setInterval(() => void tick(), RECONNECT_TICK_MS);
  return () => {
    live = false;
    clock.clearInterval(timer);
  };
}

// ---- 7. Signal strength ----

/** At once and every 4 s: the signal of each connected managed device, one read at a time. */
export function startRssiPoll(deps: LifecycleDeps): Cancel {
  const { ble, clock, bridge } = deps;
  let live = true;
  let running = false;
  async function poll() {
    if (running || ble.getState().bleExclusiveDeviceId) return;
    running = true;
    try {
      for (const { deviceId } of ble.getState().cachedManagedDevices) {
        if (!live || ble.getState().bleExclusiveDeviceId) return;
        if (!isConnected(ble.getState().scanSnapshot, deviceId)) continue;
        try {
          const rssi = await bridge.readDeviceRssi(deviceId);
          if (live && typeof rssi === 'number') ble.getState().setRssiByDevice((m) => ({ ...m, [deviceId]: rssi }));
        } catch {
          // Silent: the last reading stays.
        }
      }
    } finally {
      running = false;
    }
  }
  void poll();
  const timer = clock.setInterval(() => void poll(), RSSI_POLL_MS);
  return () => {
    live = false;
    clock.clearInterval(timer);
  };
}

// ---- 9. LAN status peers ----

/** One peer per device with an endpoint and a held key, both non-empty. */
export function lanStatusPeers(
  endpoints: Readonly<Record<string, LanEndpoint>>,
  keys: Readonly<Record<string, string>>,
): StatusPeer[] {
  const peers: StatusPeer[] = [];
  for (const [deviceId, endpoint] of Object.entries(endpoints)) {
    const ip = typeof endpoint?.ip === 'string' ? endpoint.ip : '';
    const keyB64 = typeof keys[deviceId] === 'string' ? (keys[deviceId] as string) : '';
    if (ip !== '' && keyB64 !== '') peers.push({ deviceId, ip, keyB64 });
  }
  return peers;
}

/** What a peer list is compared by between renders. */
export const peerSignature = (peers: readonly StatusPeer[]) =>
  JSON.stringify(peers.map((p) => [p.deviceId, p.ip, p.keyB64]));
