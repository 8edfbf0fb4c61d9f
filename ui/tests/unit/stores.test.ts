import { describe, expect, it, vi } from 'vitest';

import type { BleServiceStatus } from '../../src/bridge/types';
import { BUILTIN_CAPABILITIES, BUILTIN_PROTOCOL_INFO } from '../../src/bridge/builtin-records';
import { memoryStorage } from '../../src/storage/local';
import { createBleActions } from '../../src/stores/actions';
import { createBleStore } from '../../src/stores/ble-store';
import { createDemoPlaybackStore, simulatedStateOf } from '../../src/stores/demo-playback-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import { formatByteSize, formatFlashSize, pathBaseName, usedPercent } from '../../src/devices/format';
import { cachedManagedDevices, deviceTimezone, saveManagedDevices } from '../../src/stores/managed-devices';

const DEMO = { deviceId: 'demo-qorvi-vask', name: 'Demo Controller (Vask)' };
const managedKey = 'qorvi_managed_devices';

describe('initial state', () => {
  it('of the Bluetooth store', () => {
    const { getState } = createBleStore(null);
    const values = Object.fromEntries(Object.entries(getState()).filter(([, v]) => typeof v !== 'function'));
    expect(values).toEqual({
      devToolsOpen: false,
      cachedManagedDevices: [DEMO],
      capabilities: BUILTIN_CAPABILITIES,
      protocolInfo: BUILTIN_PROTOCOL_INFO,
      scanSnapshot: {
        isScanning: false,
        transportReady: false,
        scanRequestCount: 0,
        pendingSessionCount: 0,
        lastEvent: 'BLE status has not been loaded yet.',
        discoveredDevices: [],
        deviceIdMigrations: {},
      },
      scanMessage: 'BLE idle.',
      scanBusy: false,
      connectingDeviceId: null,
      readingShowDeviceId: null,
      sendingCommandDeviceId: null,
      disconnectModalDeviceId: null,
      rssiByDevice: {},
      bleExclusiveDeviceId: null,
    });
  });

  it('of the device data store', () => {
    const { getState } = createDeviceDataStore(null, () => 'Europe/Oslo');
    const values = Object.fromEntries(Object.entries(getState()).filter(([, v]) => typeof v !== 'function'));
    const maps = [
      'showResponsesByDevice',
      'deviceShowCache',
      'deviceShowFilenames',
      'unreadFilesByDevice',
      'ambientStorageInfoByDevice',
      'ambientBrowserByDevice',
      'ambientAudioStateByDevice',
      'rtcByDevice',
      'otaProgressByDevice',
      'loraConfigByDevice',
      'loraStatusByDevice',
      'loraSlaveInfoByDevice',
      'meshConfigByDevice',
      'meshSlavesByDevice',
      'deviceMd5sByDevice',
      'controllerByDevice',
      'controllerPayloadByDevice',
      'systemByDevice',
      'buildInfoByDevice',
      'wifiByDevice',
      'wifiStatusByDevice',
      'wifiScanResultsByDevice',
      'wifiConnectResultByDevice',
      'alertConfigByDevice',
      'recentAlertsByDevice',
      'deviceDiagByDevice',
      'triggerByDevice',
    ];
    expect(values).toEqual({ ...Object.fromEntries(maps.map((k) => [k, {}])), deviceTimezone: 'Europe/Oslo' });
  });

  it('of the demo playback store', () => {
    expect(createDemoPlaybackStore().getState().byDevice).toEqual({});
  });
});

describe('the setter rule', () => {
  it('takes a value or an updater of the current value, and changes only its own key', () => {
    const store = createBleStore(null);
    const before = store.getState();
    store.getState().setRssiByDevice({ a: -60 });
    store.getState().setRssiByDevice((m) => ({ ...m, b: -70 }));
    store.getState().setScanMessage((m) => `${m} Still.`);
    const after = store.getState();
    expect(after.rssiByDevice).toEqual({ a: -60, b: -70 });
    expect(after.scanMessage).toBe('BLE idle. Still.');
    expect(after.scanSnapshot).toBe(before.scanSnapshot);
    expect(after.capabilities).toBe(before.capabilities);
  });

  it('has one setter per key', () => {
    const setters = Object.keys(createDeviceDataStore(null, () => 'UTC').getState()).filter((k) => k.startsWith('set'));
    expect(setters).toContain('setDeviceTimezone');
    expect(setters).toContain('setWifiStatusByDevice');
    expect(setters).toHaveLength(28);
  });
});

describe('the managed list', () => {
  it.each([
    ['nothing stored', undefined, [DEMO]],
    ['bad JSON', '[{"deviceId":', [DEMO]],
    ['not a list', '{"deviceId":"a"}', [DEMO]],
    [
      'entries of the wrong types',
      '[1,null,{"deviceId":5},{"name":"x"},{"deviceId":"a","name":7}]',
      [{ deviceId: 'a', name: '' }, DEMO],
    ],
    [
      'the demo device stored, first',
      JSON.stringify([
        { deviceId: 'demo-qorvi-vask', name: 'Old' },
        { deviceId: 'b', name: 'Porch' },
      ]),
      [{ deviceId: 'b', name: 'Porch' }, DEMO],
    ],
  ])('%s', (_, stored, want) => {
    const storage = memoryStorage(stored === undefined ? {} : { [managedKey]: stored });
    expect(cachedManagedDevices(storage)).toEqual(want);
  });

  it('is saved without the demo device, and a failing storage is ignored', () => {
    const storage = memoryStorage();
    saveManagedDevices(storage, [{ deviceId: 'a', name: 'A' }, DEMO]);
    expect(JSON.parse(storage.dump()[managedKey] as string)).toEqual([{ deviceId: 'a', name: 'A' }]);
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
      removeItem() {},
    };
    expect(() => saveManagedDevices(refusing, [DEMO])).not.toThrow();
    expect(cachedManagedDevices(refusing)).toEqual([DEMO]);
  });
});

describe('the time zone at start', () => {
  it.each([
    ['stored', { qorvi_timezone: '"America/Denver"' }, () => 'Europe/Oslo', 'America/Denver'],
    ['stored empty', { qorvi_timezone: '""' }, () => 'Europe/Oslo', 'Europe/Oslo'],
    ['stored not as text', { qorvi_timezone: '12' }, () => 'Europe/Oslo', 'Europe/Oslo'],
    ['no system zone', {}, () => undefined, 'UTC'],
    [
      'a failing system zone',
      {},
      () => {
        throw new RangeError('no Intl');
      },
      'UTC',
    ],
  ])('%s', (_, stored, system, want) => {
    expect(deviceTimezone(memoryStorage(stored), system)).toBe(want);
  });
});

describe('the demo playback store', () => {
  const playing = {
    active: ['output-1'],
    position: 2,
    duration: 10,
    program: 'trigger1.json',
    ambient: true,
    source: 'simulated',
  };

  it('publishes, resets keeping ambient and source, and reads the default for unknown devices', () => {
    const store = createDemoPlaybackStore();
    store.getState().publish('d', playing);
    expect(simulatedStateOf(store.getState().byDevice, 'd')).toEqual(playing);
    store.getState().reset('d');
    expect(simulatedStateOf(store.getState().byDevice, 'd')).toEqual({
      active: [],
      position: null,
      duration: null,
      program: null,
      ambient: true,
      source: 'simulated',
    });
    store.getState().reset('new');
    expect(store.getState().byDevice.new?.ambient).toBe(false);
    expect(simulatedStateOf(store.getState().byDevice, null)).toEqual({
      active: [],
      position: null,
      duration: null,
      program: null,
      ambient: false,
      source: 'simulated',
    });
    expect(simulatedStateOf(store.getState().byDevice, 'toString').ambient).toBe(false);
  });

  it('clears an entry, and a device without one notifies nobody', () => {
    const store = createDemoPlaybackStore();
    store.getState().publish('d', playing);
    const listener = vi.fn();
    store.subscribe(listener);
    store.getState().clear('other');
    expect(listener).not.toHaveBeenCalled();
    store.getState().clear('d');
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.getState().byDevice).toEqual({});
  });
});

describe('formatters', () => {
  it.each([
    ['16', '16 MB'],
    [16, '16 MB'],
    [16_777_216, '16 MB'],
    [4096, '4 KB'],
    [1_572_864, '2 MB'],
    [0, '0 B'],
    [0.5, '0 B'],
    [-1, 'Unknown'],
    ['abc', 'Unknown'],
    [null, 'Unknown'],
  ])('formatFlashSize(%j) is %j', (value, want) => {
    expect(formatFlashSize(value)).toBe(want);
  });

  it.each([
    [5, 0, null],
    [null, 100, null],
    [5, null, null],
    [150, 100, 100],
    [1, 3, 33],
    [0, 10, 0],
  ])('usedPercent(%j, %j) is %j', (used, total, want) => {
    expect(usedPercent(used, total)).toBe(want);
  });

  it.each([
    [null, '—'],
    [Number.NaN, '—'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 2 ** 20, '5.0 MB'],
    [1.25 * 2 ** 30, '1.3 GB'],
  ])('formatByteSize(%j) is %j', (bytes, want) => {
    expect(formatByteSize(bytes)).toBe(want);
  });

  it.each([
    ['', 'Not set'],
    ['/music/ambient/loop.mp3', 'loop.mp3'],
    ['/music/', 'music'],
    ['///', '///'],
    ['show.json', 'show.json'],
  ])('pathBaseName(%j) is %j', (path, want) => {
    expect(pathBaseName(path)).toBe(want);
  });
});

// A bridge whose commands answer what a test queues, and a clock stepped by hand.
function fixture() {
  const snapshot = (lastEvent: string, isScanning = false): BleServiceStatus => ({
    isScanning,
    transportReady: true,
    scanRequestCount: 0,
    pendingSessionCount: 0,
    lastEvent,
    discoveredDevices: [],
    deviceIdMigrations: {},
  });
  const timers: { at: number; fn: () => void }[] = [];
  let now = 0;
  const storage = memoryStorage({
    [managedKey]: JSON.stringify([
      { deviceId: 'a', name: 'A' },
      { deviceId: 'b', name: 'B' },
    ]),
  });
  const store = createBleStore(storage);
  const bridge = {
    getBleScanSnapshot: vi.fn(async () => snapshot('read')),
    startBleScan: vi.fn(async () => snapshot('started', true)),
    stopBleScan: vi.fn(async () => snapshot('stopped')),
    unmanageBleDevice: vi.fn(async (_id: string) => snapshot('unmanaged')),
    sendDeviceText: vi.fn(async (_id: string, _text: string) => snapshot('renamed')),
  };
  const log = { error: vi.fn() };
  const actions = createBleActions({
    store,
    bridge,
    storage,
    setTimeout: (fn, ms) => timers.push({ at: now + ms, fn }),
    log,
  });
  const advance = async (ms: number) => {
    now += ms;
    for (const t of timers.filter((t) => t.at <= now)) {
      timers.splice(timers.indexOf(t), 1);
      t.fn();
    }
    await new Promise((r) => setTimeout(r, 0));
  };
  return { store, bridge, actions, storage, log, advance, state: () => store.getState() };
}

describe('store actions', () => {
  it('refreshSnapshot stores the answer, and on failure logs and answers null', async () => {
    const f = fixture();
    expect((await f.actions.refreshSnapshot())?.lastEvent).toBe('read');
    expect(f.state().scanSnapshot.lastEvent).toBe('read');
    f.bridge.getBleScanSnapshot.mockRejectedValueOnce('adapter gone');
    expect(await f.actions.refreshSnapshot()).toBeNull();
    expect(f.log.error).toHaveBeenCalledWith(expect.any(String), 'adapter gone');
    expect(f.state().scanSnapshot.lastEvent).toBe('read');
  });

  it('startTimedScan scans for 10 s, clearing the busy mark when the start settles', async () => {
    const f = fixture();
    const started = f.actions.startTimedScan();
    expect(f.state().scanBusy).toBe(true);
    await started;
    expect(f.state().scanBusy).toBe(false);
    expect(f.state().scanMessage).toBe('BLE scan started. Scanning for 10 seconds...');
    expect(f.state().scanSnapshot.lastEvent).toBe('started');
    await f.advance(9_999);
    expect(f.bridge.stopBleScan).not.toHaveBeenCalled();
    await f.advance(1);
    expect(f.bridge.stopBleScan).toHaveBeenCalledTimes(1);
    expect(f.state().scanMessage).toBe('Scan complete.');
    expect(f.state().scanSnapshot.lastEvent).toBe('stopped');
  });

  it('startTimedScan shows why a scan did not start and sets no timer', async () => {
    const f = fixture();
    const noAdapter = 'No system BLE adapter detected. Enable Bluetooth and retry the scan.';
    f.bridge.startBleScan.mockResolvedValueOnce({ ...(await f.bridge.stopBleScan()), lastEvent: noAdapter });
    f.bridge.stopBleScan.mockClear();
    await f.actions.startTimedScan();
    expect(f.state().scanBusy).toBe(false);
    expect(f.state().scanMessage).toBe(noAdapter);
    expect(f.state().scanSnapshot.lastEvent).toBe(noAdapter);
    await f.advance(10_000);
    expect(f.bridge.stopBleScan).not.toHaveBeenCalled();
    expect(f.state().scanMessage).toBe(noAdapter);
  });

  it('startTimedScan reports a failed start and a failed stop differently', async () => {
    const f = fixture();
    f.bridge.startBleScan.mockRejectedValueOnce(new Error('Unable to start BLE scan: busy'));
    await f.actions.startTimedScan();
    expect(f.state().scanMessage).toBe('Start scan failed: Unable to start BLE scan: busy');
    expect(f.state().scanBusy).toBe(false);
    expect(f.bridge.getBleScanSnapshot).toHaveBeenCalledTimes(1);

    await f.actions.startTimedScan();
    f.bridge.stopBleScan.mockRejectedValueOnce('Unable to stop BLE scan: gone');
    await f.advance(10_000);
    expect(f.state().scanMessage).toBe('BLE scan started. Scanning for 10 seconds...');
    expect(f.log.error).toHaveBeenCalled();
  });

  it('removeManagedDevice unmanages, saves the shorter list and closes the dialog', async () => {
    const f = fixture();
    f.state().setDisconnectModalDeviceId('a');
    const removing = f.actions.removeManagedDevice('a');
    expect(f.state().scanMessage).toBe('Removing a...');
    await removing;
    expect(f.bridge.unmanageBleDevice).toHaveBeenCalledWith('a');
    expect(f.state().cachedManagedDevices.map((d) => d.deviceId)).toEqual(['b', 'demo-qorvi-vask']);
    expect(JSON.parse(f.storage.dump()[managedKey] as string)).toEqual([{ deviceId: 'b', name: 'B' }]);
    expect(f.state().scanMessage).toBe('Device removed from this application.');
    expect(f.state().disconnectModalDeviceId).toBeNull();
  });

  it('removeManagedDevice keeps the list on failure', async () => {
    const f = fixture();
    f.state().setDisconnectModalDeviceId('a');
    f.bridge.unmanageBleDevice.mockRejectedValueOnce({ message: 'Device not found: a' });
    await f.actions.removeManagedDevice('a');
    expect(f.state().scanMessage).toBe('Failed to remove device: Device not found: a');
    expect(f.state().cachedManagedDevices).toHaveLength(3);
    expect(f.bridge.getBleScanSnapshot).toHaveBeenCalledTimes(1);
    expect(f.state().disconnectModalDeviceId).toBeNull();
  });

  it('renameDevice sends SET_NAME and quotes the new name', async () => {
    const f = fixture();
    const renaming = f.actions.renameDevice('a', 'Front "Gate"');
    expect(f.state().scanMessage).toBe('Renaming device a...');
    await renaming;
    expect(f.bridge.sendDeviceText).toHaveBeenCalledWith('a', 'SET_NAME:Front "Gate"');
    expect(f.state().scanMessage).toBe('Device renamed to "Front "Gate"".');
    expect(f.state().scanSnapshot.lastEvent).toBe('renamed');

    f.bridge.sendDeviceText.mockRejectedValueOnce({});
    await f.actions.renameDevice('a', 'X');
    expect(f.state().scanMessage).toBe('Failed to rename device: Unknown BLE backend error.');
  });
});
