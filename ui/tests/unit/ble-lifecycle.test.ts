import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleServiceStatus } from '../../src/bridge/types';
import {
  isBleActive,
  lanStatusPeers,
  migratedId,
  mirrorManaged,
  startDevicesViewLoop,
  startOpenDeviceLoop,
  startRssiPoll,
  startSnapshotPoll,
  startUp,
  type LifecycleDeps,
} from '../../src/devices/lifecycle';
import { createRouteStore } from '../../src/stores/routes';
import { memoryStorage } from '../../src/storage/local';
import { createBleStore } from '../../src/stores/ble-store';
import { bridgeWith, recordingHost } from './fake-host';
import { deviceEntry as device, scanSnapshot as snapshot } from './snapshots';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const X = 'AA:BB:CC:00:00:31';
const Y = 'AA:BB:CC:00:00:32';

type Answer = (args: Record<string, unknown>) => unknown;

function fixture(answers: Record<string, Answer> = {}) {
  vi.useFakeTimers({ now: 0 });
  const table = { ...answers };
  const host = recordingHost((cmd, args) => {
    const a = table[cmd];
    if (!a) throw `${cmd} is not available in this build yet`;
    return a(args);
  });
  const ble = createBleStore(memoryStorage());
  const routes = createRouteStore(memoryStorage());
  const cleared: string[] = [];
  const logs: unknown[][] = [];
  const log = {
    log: (...a: unknown[]) => logs.push(a),
    warn: (...a: unknown[]) => logs.push(a),
    error: (...a: unknown[]) => logs.push(a),
  };
  const deps: LifecycleDeps = {
    bridge: bridgeWith(host),
    clock: {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    },
    ble,
    routes,
    clearRequestMarkers: (id) => cleared.push(id),
    log,
  };
  const messages: string[] = [];
  ble.subscribe((s, prev) => {
    if (s.scanMessage !== prev.scanMessage) messages.push(s.scanMessage);
  });
  return { deps, host, table, ble, routes, cleared, logs, messages, names: () => host.calls.map(([c]) => c) };
}

const never = () => new Promise<never>(() => {});

describe('start-up', () => {
  it('reads the three together, then asks the version and starts the Bluetooth service', async () => {
    const order: string[] = [];
    const f = fixture({
      get_app_capabilities: () => ({ appName: 'Q', appVersion: '', capabilities: [] }),
      get_ble_protocol_info: () => ({ serviceUuid: 'u' }),
      get_ble_scan_snapshot: () => snapshot([device(X)]),
      'plugin:app|version': () => '0.1.25',
      initialize_ble: () => snapshot([device(X), device(Y)]),
    });
    f.ble.subscribe((s, p) => {
      if (s.capabilities !== p.capabilities) order.push('capabilities');
      if (s.protocolInfo !== p.protocolInfo) order.push('protocolInfo');
      if (s.scanSnapshot !== p.scanSnapshot) order.push(`snapshot ${s.scanSnapshot.discoveredDevices.length}`);
    });
    startUp(f.deps);
    await vi.runAllTimersAsync();
    expect(f.names()).toEqual([
      'get_app_capabilities',
      'get_ble_protocol_info',
      'get_ble_scan_snapshot',
      'plugin:app|version',
      'initialize_ble',
    ]);
    expect(order.slice(0, 3)).toEqual(['capabilities', 'protocolInfo', 'snapshot 1']);
    expect(f.ble.getState().capabilities.appVersion).toBe('0.1.25');
    expect(f.ble.getState().scanSnapshot.discoveredDevices).toHaveLength(2);
  });

  it('stops with one log line when a first read fails', async () => {
    const f = fixture({
      get_app_capabilities: () => ({}),
      get_ble_protocol_info: () => {
        throw 'no protocol';
      },
      get_ble_scan_snapshot: () => snapshot([]),
    });
    startUp(f.deps);
    await vi.runAllTimersAsync();
    expect(f.names()).not.toContain('initialize_ble');
    expect(f.names()).not.toContain('plugin:app|version');
    expect(f.logs).toHaveLength(1);
  });

  it('drops answers that come after the cancel', async () => {
    let release: (v: unknown) => void = () => {};
    const f = fixture({
      get_app_capabilities: () => new Promise((r) => (release = r)),
      get_ble_protocol_info: () => ({}),
      get_ble_scan_snapshot: () => snapshot([device(X)]),
    });
    const before = f.ble.getState().scanSnapshot;
    const cancel = startUp(f.deps);
    cancel();
    release({});
    await vi.runAllTimersAsync();
    expect(f.ble.getState().scanSnapshot).toBe(before);
    expect(f.names()).not.toContain('initialize_ble');
  });
});

describe('the snapshot poll', () => {
  it.each([
    ['nothing going on', {}, 'other', null, 0, false],
    ['a scan', { isScanning: true }, 'other', null, 0, true],
    ['a pending session', { pendingSessionCount: 1 }, 'other', null, 0, true],
    [
      'a connected device',
      { discoveredDevices: [device(X, { connectionState: 'connected' })] },
      'other',
      null,
      0,
      true,
    ],
    ['the workspace with a device open', {}, 'timeline', X, 0, true],
    ['the workspace without a device', {}, 'timeline', null, 3, false],
    ['the Devices view with managed devices', {}, 'devices', null, 1, true],
    ['the Devices view without', {}, 'devices', X, 0, false],
  ])('is %s: active %s', (_, s, view, open, managed, want) => {
    expect(
      isBleActive({
        snapshot: { ...snapshot([]), ...s },
        activeView: view,
        timelineDeviceId: open,
        managedCount: managed,
      }),
    ).toBe(want);
  });

  it('reads every 300 ms whether or not the last read answered', async () => {
    let n = 0;
    const f = fixture({ get_ble_scan_snapshot: () => (++n === 1 ? never() : snapshot([device(Y)])) });
    const cancel = startSnapshotPoll(f.deps);
    await vi.advanceTimersByTimeAsync(900);
    expect(f.names()).toEqual(['get_ble_scan_snapshot', 'get_ble_scan_snapshot', 'get_ble_scan_snapshot']);
    expect(f.ble.getState().scanSnapshot.discoveredDevices[0]?.deviceId).toBe(Y);
    cancel();
    await vi.advanceTimersByTimeAsync(900);
    expect(f.host.calls).toHaveLength(3);
  });
});

describe('the managed list and id migrations', () => {
  it('appends and renames in place, never removes, and tells when nothing changed', () => {
    const list = [
      { deviceId: X, name: 'Old' },
      { deviceId: 'gone', name: 'Gone' },
    ];
    const s = snapshot([
      device(X, { name: 'New' }),
      device(Y, { name: 'Added' }),
      device('Z', { status: 'adopt', name: 'z' }),
    ]);
    const next = mirrorManaged(list, s);
    expect(next).toEqual([
      { deviceId: X, name: 'New' },
      { deviceId: 'gone', name: 'Gone' },
      { deviceId: Y, name: 'Added' },
    ]);
    expect(mirrorManaged(next ?? [], s)).toBeNull();
    expect(mirrorManaged(list, snapshot([device(X, { name: undefined }), device('gone', { name: 'Gone' })]))).toEqual([
      { deviceId: X, name: '' },
      { deviceId: 'gone', name: 'Gone' },
    ]);
  });

  it.each([
    ['A→B→C from A', 'A', { A: 'B', B: 'C' }, 'C'],
    ['A→B→A from A', 'A', { A: 'B', B: 'A' }, null],
    ['a self-loop', 'A', { A: 'A' }, null],
    ['a chain into a loop', 'A', { A: 'B', B: 'C', C: 'B' }, 'B'],
    ['no entry', 'A', { B: 'C' }, null],
    ['no open device', null, { A: 'B' }, null],
  ])('%s', (_, open, migrations, want) => {
    expect(migratedId(open, migrations)).toBe(want);
  });

  it('follows a long chain', () => {
    const chain = Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`d${i}`, `d${i + 1}`]));
    expect(migratedId('d0', chain)).toBe('d500');
  });
});

describe('the reconnect loop of the open device', () => {
  interface Script {
    start?: Answer;
    look?: Answer;
    connect?: Answer;
    stop?: Answer;
  }
  function loop(script: Script, options: { initial?: BleServiceStatus } = {}) {
    const f = fixture({
      start_ble_scan: script.start ?? (() => snapshot([device(X)], { isScanning: true })),
      get_ble_scan_snapshot: script.look ?? (() => snapshot([device(X)], { isScanning: true })),
      connect_ble_device: script.connect ?? (() => snapshot([device(X, { connectionState: 'connected' })])),
      stop_ble_scan: script.stop ?? (() => snapshot([device(X)])),
    });
    f.ble.getState().setScanSnapshot(options.initial ?? snapshot([device(X)]));
    const reloads: string[] = [];
    const cancel = startOpenDeviceLoop(f.deps, X, {
      refreshDeviceFiles: () => void reloads.push(X),
    });
    return { ...f, reloads, cancel };
  }
  const tickAndSettle = async () => {
    await vi.advanceTimersByTimeAsync(8_000);
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.advanceTimersByTimeAsync(0);
  };

  it('finds the device connected after the scan: reconnected, markers cleared, one reload', async () => {
    const l = loop({ look: () => snapshot([device(X, { connectionState: 'connected' })]) });
    await tickAndSettle();
    // The scan 500 ms after opening is still running, so the attempt starts none of its own.
    expect(l.names()).toEqual(['start_ble_scan', 'get_ble_scan_snapshot', 'stop_ble_scan']);
    expect(l.messages).toEqual(['Device disconnected — scanning for device…', `Reconnected to ${X}.`]);
    expect(l.cleared).toEqual([X]);
    expect(l.reloads).toEqual([X]);
  });

  it('starts a scan when none runs, and connects when the scan did not find it connected', async () => {
    const l = loop({ start: () => snapshot([device(X)]) });
    await tickAndSettle();
    expect(l.names()).toEqual([
      'start_ble_scan',
      'start_ble_scan',
      'get_ble_scan_snapshot',
      'connect_ble_device',
      'stop_ble_scan',
    ]);
    expect(l.messages).toEqual([
      'Device disconnected — scanning for device…',
      'Device found — connecting…',
      `Reconnected to ${X}.`,
    ]);
    expect(l.reloads).toEqual([X]);
    expect(l.host.calls.find(([c]) => c === 'connect_ble_device')?.[1]).toEqual({ deviceId: X });
  });

  it('counts a connect of 13 s as failed and still stops the scan', async () => {
    const l = loop({
      connect: () =>
        new Promise((r) => setTimeout(() => r(snapshot([device(X, { connectionState: 'connected' })])), 13_000)),
    });
    await vi.advanceTimersByTimeAsync(8_000 + 4_000 + 12_000);
    expect(l.messages.at(-1)).toBe('Reconnect attempt failed — retrying…');
    expect(l.names().at(-1)).toBe('stop_ble_scan');
    expect(l.reloads).toEqual([]);
  });

  it.each([
    [
      'a failed scan start',
      {
        start: () => {
          throw 'radio off';
        },
      },
    ],
    [
      'a failed connect',
      {
        connect: () => {
          throw 'Unable to connect to device: gone';
        },
      },
    ],
  ])('says it will retry after %s', async (_, script) => {
    const l = loop(script as Script);
    await tickAndSettle();
    expect(l.messages.at(-1)).toBe('Reconnect attempt failed — retrying…');
    expect(l.names().at(-1)).toBe('stop_ble_scan');
  });

  it('tells a PIN-locked device to be unlocked on every tick and never reconnects it', async () => {
    const locked = () => snapshot([device(X)], { pinRequiredDeviceIds: [X] });
    const l = loop({ start: locked }, { initial: locked() });
    await vi.advanceTimersByTimeAsync(16_000);
    expect(l.names()).toEqual(['start_ble_scan']); // the one scan after opening
    expect(l.ble.getState().scanMessage).toBe('Device is locked — enter its PIN in Devices to reconnect.');
  });

  it('does nothing for a device on WiFi', async () => {
    const f = fixture({});
    f.routes.getState().setRoute(X, 'wifi');
    startOpenDeviceLoop(f.deps, X, { refreshDeviceFiles: () => {} });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.host.calls).toEqual([]);
  });

  it('issues no scan or connect while another part holds the link', async () => {
    const l = loop({});
    l.ble.getState().setBleExclusiveDeviceId(X);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(l.host.calls).toEqual([]);
  });

  it('scans once 500 ms after opening, and cancels everything when the open device changes', async () => {
    const l = loop({});
    await vi.advanceTimersByTimeAsync(499);
    expect(l.host.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(l.names()).toEqual(['start_ble_scan']);
    l.cancel();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(l.names()).toEqual(['start_ble_scan']);
  });
});

describe('the reconnect loop of the Devices view', () => {
  it('tries one disconnected managed device per tick, never the open one, and says so by its label', async () => {
    const f = fixture({
      start_ble_scan: () => snapshot([], { isScanning: true }),
      get_ble_scan_snapshot: () => snapshot([]),
      connect_ble_device: (a) => {
        if (a.deviceId === 'B') throw 'Unable to connect';
        return snapshot([]);
      },
      stop_ble_scan: () => snapshot([]),
    });
    const state = snapshot(
      [
        device('OPEN', { name: 'Open one' }),
        device('L', { name: 'Locked' }),
        device('A', { connectionState: 'connected' }),
        device('N', { status: 'adopt' }),
        device('B'),
        device('C', { name: 'Cee' }),
      ],
      { pinRequiredDeviceIds: ['L'] },
    );
    const keep = () => f.ble.getState().setScanSnapshot(state);
    keep();
    startDevicesViewLoop(f.deps, 'OPEN');
    await vi.advanceTimersByTimeAsync(8_000);
    keep();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.messages).toEqual(['Scanning for B…', 'Connecting to B…', 'Reconnect failed — retrying…']);
    expect(f.host.calls.filter(([c]) => c === 'connect_ble_device').map(([, a]) => a.deviceId)).toEqual(['B']);
    expect(f.cleared).toEqual([]);
  });

  it('waits while a manual scan or connect runs', async () => {
    const f = fixture({});
    f.ble.getState().setScanSnapshot(snapshot([device('B')]));
    f.ble.getState().setScanBusy(true);
    startDevicesViewLoop(f.deps, null);
    await vi.advanceTimersByTimeAsync(16_000);
    expect(f.host.calls).toEqual([]);
  });

  it('reconnects a device found connected after the scan, without connecting', async () => {
    const f = fixture({
      start_ble_scan: () => snapshot([device('C', { name: 'Cee' })], { isScanning: true }),
      get_ble_scan_snapshot: () => snapshot([device('C', { name: 'Cee', connectionState: 'connected' })]),
      stop_ble_scan: () => snapshot([]),
    });
    f.ble.getState().setScanSnapshot(snapshot([device('C', { name: 'Cee' })]));
    startDevicesViewLoop(f.deps, null);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(f.messages).toEqual(['Scanning for Cee…', 'Reconnected to Cee.']);
    expect(f.cleared).toEqual(['C']);
    expect(f.names()).not.toContain('connect_ble_device');
  });
});

describe('the signal-strength poll', () => {
  it('reads connected managed devices one at a time, silent on failure, dropping late results', async () => {
    const pending: Array<(v: number) => void> = [];
    const f = fixture({
      read_device_rssi: (a) => {
        if (a.peripheralId === Y) throw 'no signal';
        return new Promise<number>((r) => pending.push(r));
      },
    });
    f.ble.getState().setCachedManagedDevices([
      { deviceId: X, name: 'x' },
      { deviceId: 'off', name: 'o' },
      { deviceId: Y, name: 'y' },
    ]);
    f.ble
      .getState()
      .setScanSnapshot(
        snapshot([
          device(X, { connectionState: 'connected' }),
          device(Y, { connectionState: 'connected' }),
          device('off'),
        ]),
      );
    f.ble.getState().setRssiByDevice({ [Y]: -70 });
    const cancel = startRssiPoll(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.host.calls).toEqual([['read_device_rssi', { peripheralId: X }]]);
    await vi.advanceTimersByTimeAsync(4_000); // the next poll waits for the one running
    expect(f.host.calls).toHaveLength(1);
    pending.shift()?.(-61);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.host.calls.map(([, a]) => a.peripheralId)).toEqual([X, Y]);
    expect(f.ble.getState().rssiByDevice).toEqual({ [X]: -61, [Y]: -70 });
    await vi.advanceTimersByTimeAsync(4_000);
    cancel();
    pending.shift()?.(-40);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.ble.getState().rssiByDevice[X]).toBe(-61);
  });

  it('reads nothing while another part holds the link', async () => {
    const f = fixture({ read_device_rssi: () => -50 });
    f.ble.getState().setCachedManagedDevices([{ deviceId: X, name: 'x' }]);
    f.ble.getState().setScanSnapshot(snapshot([device(X, { connectionState: 'connected' })]));
    f.ble.getState().setBleExclusiveDeviceId(X);
    startRssiPoll(f.deps);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(f.host.calls).toEqual([]);
  });
});

describe('the LAN status peers', () => {
  it('keep only devices with both an address and a key', () => {
    const ep = (ip: string) => ({ ip, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 });
    expect(
      lanStatusPeers(
        { a: ep('127.0.0.5'), b: ep(''), c: ep('127.0.0.7'), d: ep('127.0.0.8') },
        { a: 'KA', b: 'KB', c: '', e: 'KE' },
      ),
    ).toEqual([{ deviceId: 'a', ip: '127.0.0.5', keyB64: 'KA' }]);
  });
});
