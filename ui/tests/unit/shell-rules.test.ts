import { describe, expect, it } from 'vitest';

import type { BleDeviceSnapshot } from '../../src/bridge/types';
import { addRequestMarker, clearRequestMarkers, hasRequestMarker } from '../../src/devices/request-markers';
import { signalLevel, signalTooltip } from '../../src/screens/devices/signal';
import {
  aboutTabRead,
  identityRead,
  systemSerial,
  wifiStatusPollWanted,
  wifiTabRead,
  type OpenDeviceFacts,
  type TabReadFacts,
} from '../../src/devices/device-reads';
import { offeredTabs, rememberTab, shownTab, tabForDevice, type TabMemory } from '../../src/screens/shell/navigation';
import { groupRows, sidebarRows } from '../../src/screens/shell/sidebar-rows';

import { deviceEntry } from './snapshots';

const DEMO = 'demo-qorvi-vask';

function entry(overrides: Partial<BleDeviceSnapshot> = {}): BleDeviceSnapshot {
  return deviceEntry('A', {
    connectionState: 'connected',
    v1CommandCharacteristicReady: true,
    notificationsSubscribed: true,
    isAdoptionProtocol: true,
    ...overrides,
  });
}

/** Markers of one test only. */
function markers(initial: string[] = []) {
  const set = new Set(initial);
  return {
    set,
    has: (id: string, key: string) => set.has(`${id}:${key}`),
    add: (id: string, key: string) => void set.add(`${id}:${key}`),
  };
}

describe('workspace tabs', () => {
  it('offer the demo tab only with the demo device open', () => {
    expect(offeredTabs('A').map((t) => t.label)).toEqual([
      'Show Editor',
      'Manual Testing',
      'WiFi Settings',
      'Storage',
      'About',
    ]);
    expect(offeredTabs(DEMO).map((t) => t.id)).toEqual([
      'show-editor',
      'manual-testing',
      'demo',
      'wifi-settings',
      'storage',
      'about',
    ]);
    expect(shownTab('demo', 'A')).toBe('show-editor');
    expect(shownTab('demo', DEMO)).toBe('demo');
    expect(shownTab('storage', 'A')).toBe('storage');
  });

  it('remember the tab per device', () => {
    let memory: TabMemory = {};
    memory = rememberTab(memory, 'A', 'storage');
    memory = rememberTab(memory, null, 'about');
    expect(tabForDevice(memory, 'B')).toBe('show-editor');
    expect(tabForDevice(memory, 'A')).toBe('storage');
    expect(tabForDevice(memory, 'constructor')).toBe('show-editor');
  });
});

describe('identity reads of the open device', () => {
  const base: OpenDeviceFacts = {
    deviceId: 'A',
    entry: entry(),
    route: 'ble',
    routeStatus: null,
    hasSystem: false,
    hasControllerPayload: false,
    hasBuildInfo: false,
  };
  const cases: [string, 'devices' | 'timeline', Partial<OpenDeviceFacts>, string[], string | null][] = [
    ['no device open', 'devices', { deviceId: null }, [], null],
    ['a link not ready', 'devices', { entry: entry({ notificationsSubscribed: false }) }, [], null],
    ['a device not in the snapshot', 'devices', { entry: null }, [], null],
    ['a pending command', 'devices', { entry: entry({ pendingCommand: 'GET_SHOW' }) }, [], null],
    ['a reply being assembled', 'devices', { entry: entry({ bufferedResponseKind: 'LIST_FILES' }) }, [], null],
    ['nothing stored', 'devices', {}, [], 'GET_BUILD_INFO'],
    ['build information marked, still missing', 'devices', {}, ['A:GET_BUILD_INFO'], null],
    ['build information stored', 'devices', { hasBuildInfo: true }, [], 'GET_SYSTEM'],
    ['system marked', 'devices', { hasBuildInfo: true }, ['A:GET_SYSTEM'], null],
    ['system stored, on the devices view', 'devices', { hasBuildInfo: true, hasSystem: true }, [], 'GET_CONTROLLER'],
    ['system stored, in the workspace', 'timeline', { hasBuildInfo: true, hasSystem: true }, [], null],
    ['everything stored', 'devices', { hasBuildInfo: true, hasSystem: true, hasControllerPayload: true }, [], null],
    [
      'the wifi route, connected there, link ready',
      'devices',
      { route: 'wifi', routeStatus: { health: 'connected', detail: null } },
      [],
      'GET_BUILD_INFO',
    ],
    [
      'the wifi route, build information stored',
      'devices',
      { route: 'wifi', routeStatus: { health: 'connected', detail: null }, hasBuildInfo: true },
      [],
      null,
    ],
    [
      'the wifi route without a Bluetooth link',
      'devices',
      { route: 'wifi', routeStatus: { health: 'connected', detail: null }, entry: null },
      [],
      null,
    ],
    [
      'the wifi route, not healthy',
      'devices',
      { route: 'wifi', routeStatus: { health: 'validating', detail: null } },
      [],
      null,
    ],
  ];

  it.each(cases)('%s', (_, view, overrides, marked, want) => {
    const m = markers(marked);
    expect(identityRead(view, { ...base, ...overrides }, m)).toBe(want);
    if (want) expect(m.set.has(`A:${want}`)).toBe(true);
  });

  it('sends GET_CONTROLLER once on the devices view', () => {
    const m = markers();
    const facts = { ...base, hasBuildInfo: true, hasSystem: true };
    expect(identityRead('devices', facts, m)).toBe('GET_CONTROLLER');
    expect(identityRead('devices', facts, m)).toBeNull();
  });
});

describe('tab reads', () => {
  const facts = (overrides: Partial<TabReadFacts> = {}): TabReadFacts => ({
    view: 'timeline',
    tab: 'about',
    deviceId: 'A',
    entry: entry(),
    route: 'ble',
    routeStatus: null,
    ...overrides,
  });

  it('read the WiFi status once on the About tab', () => {
    const m = markers();
    expect(aboutTabRead(facts(), false, m)).toBe('GET_WIFI_STATUS');
    expect(aboutTabRead(facts(), false, m)).toBeNull();
    expect(aboutTabRead(facts({ deviceId: 'B', entry: entry({ deviceId: 'B' }) }), true, markers())).toBeNull();
    expect(aboutTabRead(facts({ tab: 'storage' }), false, markers())).toBeNull();
    expect(aboutTabRead(facts({ view: 'devices' }), false, markers())).toBeNull();
    expect(aboutTabRead(facts({ entry: entry({ pendingCommand: 'X' }) }), false, markers())).toBeNull();
  });

  it('read the WiFi configuration while none is stored, and poll the status while bootstrapping is over', () => {
    const wifi = facts({ tab: 'wifi-settings' });
    expect(wifiTabRead(wifi, false)).toBe('GET_WIFI');
    expect(wifiTabRead(wifi, true)).toBeNull();
    expect(wifiTabRead(facts(), false)).toBeNull();
    expect(wifiStatusPollWanted(wifi, false)).toBe(true);
    expect(wifiStatusPollWanted(wifi, true)).toBe(false);
    expect(wifiStatusPollWanted({ ...wifi, entry: entry({ connectionState: 'connecting' }) }, false)).toBe(false);
  });

  it('find the serial of a system record', () => {
    expect(systemSerial({ serialNumber: 'S2', serial_number: 'S3' })).toBe('S2');
    expect(systemSerial({ serial: '', serial_number: 'S3' })).toBe('S3');
    expect(systemSerial(undefined)).toBeNull();
  });
});

describe('request markers', () => {
  it('are cleared per device', () => {
    addRequestMarker('AA:01', 'GET_SYSTEM');
    addRequestMarker('AA:01', 'MEDIA_AUTOLOAD');
    addRequestMarker('AA:02', 'GET_SYSTEM');
    clearRequestMarkers('AA:01');
    expect(hasRequestMarker('AA:01', 'GET_SYSTEM')).toBe(false);
    expect(hasRequestMarker('AA:01', 'MEDIA_AUTOLOAD')).toBe(false);
    expect(hasRequestMarker('AA:02', 'GET_SYSTEM')).toBe(true);
    clearRequestMarkers('AA:02');
  });
});

describe('sidebar rows', () => {
  const managed = [
    { deviceId: 'A', name: 'Porch' },
    { deviceId: 'B', name: '' },
    { deviceId: 'C', name: 'Gate' },
    { deviceId: 'D', name: 'Attic' },
    { deviceId: DEMO, name: 'Demo Controller (Vask)' },
  ];

  it('name, place and badge each device by its route', () => {
    const rows = sidebarRows({
      managed,
      snapshot: {
        discoveredDevices: [
          entry({ deviceId: 'A', name: 'Porch light' }),
          entry({ deviceId: 'B', connectionState: 'connecting' }),
          entry({ deviceId: 'D', connectionState: 'connected' }),
        ],
      },
      routeByDevice: { C: 'wifi', D: 'ble', [DEMO]: 'wifi' },
      statusByDevice: {
        C: { health: 'connected', detail: null, signal: -52 },
        D: { health: 'connected', detail: null },
      },
      rssiByDevice: { A: -60, B: -70 },
    });
    expect(rows.map((r) => [r.deviceId, r.name, r.state, r.signal])).toEqual([
      ['A', 'Porch light', 'connected', { rssi: -60, label: 'BLE', kind: 'ble' }],
      ['B', 'B', 'connecting', null],
      ['C', 'Gate', 'connected', { rssi: -52, label: 'WiFi', kind: 'wifi' }],
      ['D', 'Attic', 'connected', null],
      [DEMO, 'Demo Controller (Vask)', 'disconnected', null],
    ]);
    const { online, offline } = groupRows(rows);
    expect(online.map((r) => r.deviceId)).toEqual(['A', 'B', 'C', 'D']);
    expect(offline.map((r) => [r.deviceId, r.isDemo])).toEqual([[DEMO, true]]);
  });

  it('list a device missing from the snapshot, without a status, offline under its stored name', () => {
    const rows = sidebarRows({
      managed: [managed[0]!],
      snapshot: { discoveredDevices: [] },
      routeByDevice: {},
      statusByDevice: {},
      rssiByDevice: { A: -50 },
    });
    expect(rows).toEqual([
      { deviceId: 'A', name: 'Porch', route: 'ble', state: 'disconnected', isDemo: false, signal: null },
    ]);
  });
});

describe('signal levels', () => {
  it.each([
    [-55, 'ble', 4],
    [-56, 'ble', 3],
    [-67, 'ble', 3],
    [-78, 'ble', 2],
    [-79, 'ble', 1],
    [-50, 'wifi', 4],
    [-60, 'wifi', 3],
    [-70, 'wifi', 2],
    [-71, 'wifi', 1],
  ] as const)('%d dBm over %s is level %d', (rssi, kind, level) => {
    expect(signalLevel(rssi, kind)).toBe(level);
  });

  it('name the level in the tooltip, with the transport when given', () => {
    expect(signalTooltip(-60, 'ble', 'BLE')).toBe('Signal: Good (-60 dBm) via BLE');
    expect(signalTooltip(-90)).toBe('Signal: Weak (-90 dBm)');
  });
});
