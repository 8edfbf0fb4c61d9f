// The routes over a host of the test's own: each command is answered by the
// test's table (a command without an answer fails as the back end fails a
// command it does not have yet), time is vitest's fake clock, the stores are
// fresh and in memory, and the demo simulator only records.

import { vi } from 'vitest';

import type { JsonObject, LanAck, RegisteredDevice } from '../../src/bridge/types';
import type { CloudSession } from '../../src/interface-cloud/session-storage';
import type { CloudView, LanSimulator } from '../../src/routes/env';
import { createRoutes } from '../../src/routes/routes';
import { createLanStore, createRouteStore, type LanEndpoint } from '../../src/stores/routes';
import { memoryStorage } from '../../src/storage/local';
import { createBleStore } from '../../src/stores/ble-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import { bridgeWith, recordingHost } from './fake-host';

export type Answer = (args: Record<string, unknown>) => unknown;

export const KEY = 'a2V5LW9mLXRoZS10ZXN0LWRldmljZS0zMi1ieXRlcyE=';
export const KEY2 = 'c2Vjb25kLWtleS1vZi10aGUtZGV2aWNlLTMyLWJ5dGU=';
export const ENDPOINT: LanEndpoint = {
  ip: '127.0.0.9',
  tcpPort: 5990,
  udpPort: 5885,
  serial: 'SER-0001',
  discoveredAt: 0,
};

export const lanRecord = (serial: string, ip: string, tcpPort = 5886) => ({
  name: `qorvi-${serial}`,
  serial,
  ip,
  addresses: [ip],
  tcpPort,
  udpPort: 5885,
  hostname: ip,
});

export const cloudDevice = (serial: string, id = `cloud-${serial}`): RegisteredDevice => ({
  device_id: id,
  label: serial,
  model: 'QV-4',
  serial_number: serial,
  firmware: '1.0.0',
  controller_name: 'c',
  registered_at: 1,
  updated_at: null,
});

export const SESSION: CloudSession = {
  accessToken: 'tok',
  refreshToken: null,
  idToken: null,
  expiresAt: null,
  updatedAt: 0,
};

/** A promise that never settles: a peer that stays silent. */
export const never = () => new Promise<never>(() => {});

export function routesFixture(answers: Record<string, Answer> = {}) {
  vi.useFakeTimers({ now: 1_000_000 });
  // The Bluetooth sender's console lines are not what these tests read.
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const table: Record<string, Answer> = { ...answers };
  const host = recordingHost((cmd, args) => {
    const answer = table[cmd];
    if (!answer) throw `${cmd} is not available in this build yet`;
    return answer(args);
  });
  const storage = memoryStorage();
  const routeStore = createRouteStore(storage);
  const lanStore = createLanStore(storage, { read: () => null, write: () => {} });
  const data = createDeviceDataStore(storage, () => 'UTC');
  const ble = createBleStore(storage);
  const cloud: CloudView = { session: null, devices: [] };
  const logs: string[] = [];
  const simCalls: unknown[][] = [];
  const simulator: LanSimulator = {
    async simulateLanCommand(command, args) {
      simCalls.push(['command', command, args]);
      return { id: 'demo-1', status: 'ok', detail: null, data: { wifi_rssi: -40 } } as LanAck;
    },
    simulateLiveOutput(output, on) {
      simCalls.push(['live', output, on]);
    },
    async simulateStagedWrite(file, content) {
      simCalls.push(['staged', file, content]);
      return { size: content.length };
    },
  };
  const routes = createRoutes({
    bridge: bridgeWith(host),
    clock: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
    routes: routeStore,
    lan: lanStore,
    data,
    ble,
    cloud: () => cloud,
    simulator: () => simulator,
    sha256: (bytes) => crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>),
    log: (line) => logs.push(line),
  });
  return {
    routes,
    host,
    answers: table,
    routeStore,
    lanStore,
    data,
    ble,
    cloud,
    logs,
    simCalls,
    /** The calls made, by command name, leaving out the Bluetooth logging line. */
    calls: (name?: string) => host.calls.filter(([cmd]) => name === undefined || cmd === name),
    names: () => host.calls.map(([cmd]) => cmd),
    /** A device with a serial read over Bluetooth, a stored endpoint and a stored key. */
    seedLanDevice(
      deviceId: string,
      options: { serial?: string; endpoint?: LanEndpoint | null; key?: string | null } = {},
    ) {
      const serial = options.serial ?? 'SER-0001';
      data.getState().setSystemByDevice((m) => ({ ...m, [deviceId]: { serial } as JsonObject }));
      if (options.endpoint !== null) lanStore.getState().setEndpoint(deviceId, options.endpoint ?? ENDPOINT);
      if (options.key !== null) lanStore.getState().setKey(deviceId, options.key ?? KEY);
    },
  };
}

export type RoutesFixture = ReturnType<typeof routesFixture>;

/** Lets every timer due within `ms` run, with the promises they release. */
export const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
