import { createHash } from 'node:crypto';

import { afterEach, describe, expect, it, vi } from 'vitest';

import { errorText } from '../../src/bridge/invoke';
import { LanEndpointError } from '../../src/routes/errors';
import {
  advance,
  cloudDevice,
  ENDPOINT,
  KEY,
  KEY2,
  lanRecord,
  never,
  routesFixture,
  SESSION,
  type RoutesFixture,
} from './routes-fixture';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const DEVICE = 'AA:BB:CC:00:00:01';
const DEMO_RECORD = {
  name: 'qorvi-DEMO-VASK-0001',
  serial: 'DEMO-VASK-0001',
  ip: 'qorvi-demo',
  addresses: ['qorvi-demo'],
  tcpPort: 5886,
  udpPort: 5885,
  hostname: 'qorvi-demo',
};

/** What a rejected promise failed with. */
async function failure(p: Promise<unknown>): Promise<{ kind?: string; message: string }> {
  try {
    await p;
  } catch (e) {
    return e instanceof LanEndpointError ? { kind: e.kind, message: e.message } : { message: errorText(e) };
  }
  throw new Error('expected a failure');
}

describe('the LAN wrappers', () => {
  it('append the demo record to what the network answered, and give it alone when the browse fails', async () => {
    const f = routesFixture({ lan_discover: () => [lanRecord('S1', '127.0.0.5')] });
    expect(await f.routes.discoverLanDevices(1500, 'S1')).toEqual([lanRecord('S1', '127.0.0.5'), DEMO_RECORD]);
    expect(f.host.calls).toEqual([['lan_discover', { timeoutMs: 1500, expectSerial: 'S1' }]]);
    f.answers.lan_discover = () => {
      throw 'mDNS browse: no route';
    };
    expect(await f.routes.discoverLanDevices()).toEqual([DEMO_RECORD]);
    expect(f.host.calls[1]).toEqual(['lan_discover', { timeoutMs: null, expectSerial: null }]);
  });

  it('send every call for the demo host to the simulator and leave it out of the status listener', async () => {
    const f = routesFixture({ lan_status_listen: () => null });
    await f.routes.lanCommand('qorvi-demo', 'demo', 'get_storage');
    await f.routes.lanLiveOutput('qorvi-demo', 'demo', 2, true);
    await f.routes.lanStagedWrite('qorvi-demo', 'demo', 'a.json', '{}');
    await f.routes.lanStatusListen([
      { deviceId: 'demo-qorvi-vask', ip: 'qorvi-demo', keyB64: 'demo' },
      { deviceId: DEVICE, ip: '127.0.0.9', keyB64: KEY },
    ]);
    expect(f.simCalls).toEqual([
      ['command', 'get_storage', {}],
      ['live', 'output2', true],
      ['staged', 'a.json', '{}'],
    ]);
    expect(f.host.calls).toEqual([
      ['lan_status_listen', { peers: [{ deviceId: DEVICE, ip: '127.0.0.9', keyB64: KEY }] }],
    ]);
  });

  it('pass the acknowledgement on unchanged and the options as given', async () => {
    const ack = { id: 'i', status: 'nope', detail: { x: 1 } };
    const f = routesFixture({ lan_send_command: () => ack });
    expect(await f.routes.lanCommand('127.0.0.9', KEY, 'reboot', undefined, { tcpPort: 6000, id: 'my-id' })).toEqual(
      ack,
    );
    expect(f.host.calls).toEqual([
      ['lan_send_command', { ip: '127.0.0.9', tcpPort: 6000, keyB64: KEY, id: 'my-id', command: 'reboot', args: {} }],
    ]);
  });
});

describe('endpoint resolution', () => {
  function discovering(found: unknown[]): RoutesFixture {
    const f = routesFixture({ lan_discover: () => found });
    f.lanStore.getState().setKey(DEVICE, KEY);
    return f;
  }

  it.each([
    [
      'no device on the network and no WiFi-status address',
      [],
      null,
      'No Qorvi device answered on this network. Check the device is on WiFi (its Network tab over Bluetooth shows what it thinks it is connected to).',
    ],
    [
      'two devices and no serial',
      [lanRecord('S1', '127.0.0.5'), lanRecord('S2', '127.0.0.6')],
      null,
      'Found 2 Qorvi device(s) but none matching this one. If the device recently rejoined WiFi it may still be advertising its old address — reboot it.',
    ],
    [
      'two devices, neither with the serial',
      [lanRecord('S1', '127.0.0.5'), lanRecord('', '127.0.0.6')],
      'S9',
      'Found 2 Qorvi device(s) but none matching S9. If the device recently rejoined WiFi it may still be advertising its old address — reboot it.',
    ],
  ])('fails with not-found for %s', async (_, found, serial, message) => {
    const f = discovering(found);
    expect(await failure(f.routes.resolveLanEndpoint(DEVICE, serial, 'wifi'))).toEqual({ kind: 'not-found', message });
    expect(f.lanStore.getState().endpointByDevice[DEVICE]).toBeUndefined();
  });

  it.each([
    [
      'the serial, ignoring case',
      [lanRecord('s2', '127.0.0.6', 6001), lanRecord('S1', '127.0.0.5')],
      'S2',
      '127.0.0.6',
    ],
    ['the only device, without a serial', [lanRecord('S1', '127.0.0.5')], null, '127.0.0.5'],
  ])('picks %s', async (_, found, serial, ip) => {
    const f = discovering(found);
    const target = await f.routes.resolveLanEndpoint(DEVICE, serial, 'wifi');
    expect(target).toEqual({ ip, keyB64: KEY, tcpPort: ip === '127.0.0.6' ? 6001 : 5886 });
    expect(f.lanStore.getState().endpointByDevice[DEVICE]).toMatchObject({ ip, discoveredAt: 1_000_000 });
    expect(f.host.calls[0]).toEqual(['lan_discover', { timeoutMs: null, expectSerial: serial }]);
  });

  it('falls back to the address the device reported over Bluetooth, and never to the demo host', async () => {
    const f = discovering([]);
    f.data.getState().setWifiStatusByDevice({ [DEVICE]: { ip: '127.0.0.7' } });
    expect(await f.routes.resolveLanEndpoint(DEVICE, 'S1', 'wifi')).toEqual({
      ip: '127.0.0.7',
      keyB64: KEY,
      tcpPort: 5886,
    });
    expect(f.logs).toContain(`[lan-resolve] ${DEVICE} falling back to BLE-reported ip=127.0.0.7`);
    expect(f.logs.some((l) => l.startsWith(`[lan-resolve] ${DEVICE} wanted S1; found none; match NO MATCH`))).toBe(
      true,
    );
  });

  it('uses the stored endpoint without discovery, and rediscovers with its serial when asked', async () => {
    const f = discovering([lanRecord('SER-0001', '127.0.0.8')]);
    f.lanStore.getState().setEndpoint(DEVICE, ENDPOINT);
    expect(await f.routes.resolveLanEndpoint(DEVICE, null, 'wifi')).toEqual({
      ip: '127.0.0.9',
      keyB64: KEY,
      tcpPort: 5990,
    });
    expect(f.host.calls).toEqual([]);
    expect(await f.routes.resolveLanEndpoint(DEVICE, null, 'wifi', { rediscover: true })).toMatchObject({
      ip: '127.0.0.8',
    });
    expect(f.host.calls).toEqual([['lan_discover', { timeoutMs: null, expectSerial: 'SER-0001' }]]);
  });

  it('resolves the demo device at once to the demo host', async () => {
    const f = discovering([]);
    expect(await f.routes.resolveLanEndpoint('demo-qorvi-vask', null, 'wifi')).toEqual({
      ip: 'qorvi-demo',
      keyB64: 'demo',
      tcpPort: 5886,
    });
    expect(f.host.calls).toEqual([]);
  });

  it('on Direct WiFi fails a 7-character serial before anything but discovery, and derives the key from 8', async () => {
    const f = discovering([lanRecord('1234567', '127.0.0.5')]);
    expect(await failure(f.routes.resolveLanEndpoint(DEVICE, '1234567', 'direct-wifi'))).toEqual({
      kind: 'no-key',
      message: 'Device serial unavailable (need ≥8 chars) — cannot derive the Direct WiFi key.',
    });
    expect(f.names()).toEqual(['lan_discover']);
    const target = await f.routes.resolveLanEndpoint(DEVICE, '12345678', 'direct-wifi');
    expect(target.keyB64).toBe(await f.routes.deriveDirectWifiKey('12345678'));
    expect(target.keyB64).not.toBe(KEY);
  });

  it('derives the Direct-WiFi key as SHA-256 of the label and the serial, in standard Base64', async () => {
    const f = routesFixture();
    const label = 'made-up-label'; // 13 bytes, standing in for the firmware's
    const want = createHash('sha256')
      .update(Buffer.from(`${label}QV4-ÄÖ-0017`, 'utf8'))
      .digest('base64');
    const key = await f.routes.deriveDirectWifiKey('QV4-ÄÖ-0017', label);
    expect(key).toBe(want);
    expect(key).toHaveLength(44);
  });
});

describe('key resolution', () => {
  const cloudWith = (devices: unknown[], key = KEY2) => ({
    cloud_list_devices: () => devices,
    cloud_get_device_lan_key: () => ({ lan_key: key }),
  });

  it('answers a cached key at once, and refuses to establish one when not allowed', async () => {
    const f = routesFixture();
    f.lanStore.getState().setKey(DEVICE, KEY);
    expect(await f.routes.resolveLanKey(DEVICE, 'S1')).toBe(KEY);
    expect(f.logs).toEqual([`[lan-key] ${DEVICE} key from CACHE`]);
    expect(await failure(f.routes.resolveLanKey('other', 'S1', false, false))).toEqual({
      kind: 'no-key',
      message: 'No WiFi key for this device yet — select WiFi once to set it up.',
    });
    expect(f.host.calls).toEqual([]);
  });

  it('takes the key from the cloud record of the device, and pushes it over Bluetooth on a refresh', async () => {
    const f = routesFixture({
      ...cloudWith([cloudDevice('OTHER'), cloudDevice('s1')]),
      ble_provision_lan_key: () => KEY2,
    });
    f.cloud.session = SESSION;
    expect(await f.routes.resolveLanKey(DEVICE, 'S1', true)).toBe(KEY2);
    expect(f.host.calls).toEqual([
      ['cloud_list_devices', { accessToken: 'tok' }],
      ['cloud_get_device_lan_key', { deviceId: 'cloud-s1', accessToken: 'tok' }],
      ['ble_provision_lan_key', { deviceId: DEVICE, keyB64: KEY2 }],
    ]);
    expect(f.lanStore.getState().keyByDevice[DEVICE]).toBe(KEY2);
    expect(f.logs).toEqual([
      `[lan-key] ${DEVICE} key from CLOUD`,
      `[lan-key] ${DEVICE} key synced to the device over BLE`,
    ]);
    expect(f.logs.join('\n')).not.toContain(KEY2);
  });

  it('still answers the cloud key when the push fails', async () => {
    const f = routesFixture({
      ...cloudWith([cloudDevice('S1')]),
      ble_provision_lan_key: () => {
        throw 'Device not connected';
      },
    });
    f.cloud.session = SESSION;
    expect(await f.routes.resolveLanKey(DEVICE, 'S1', true)).toBe(KEY2);
    expect(f.logs).toContain(
      `[lan-key] ${DEVICE} could not sync the key over BLE (Device not connected) — the device keeps its own`,
    );
  });

  it('two resolutions at once make one cloud request and one provisioning', async () => {
    const f = routesFixture({ cloud_list_devices: never, ble_provision_lan_key: () => KEY });
    f.cloud.session = SESSION;
    const both = Promise.all([f.routes.resolveLanKey(DEVICE, 'S1'), f.routes.resolveLanKey(DEVICE, 'S1')]);
    await advance(5_000);
    expect(await both).toEqual([KEY, KEY]);
    expect(f.names()).toEqual(['cloud_list_devices', 'ble_provision_lan_key']);
    expect(f.logs).toContain(`[lan-key] ${DEVICE} key pushed over BLE (newly minted)`);
  });

  it('re-pushes the held key over Bluetooth when the cloud leg fails on a refresh', async () => {
    const f = routesFixture({ ble_provision_lan_key: (a) => a.keyB64 });
    f.lanStore.getState().setKey(DEVICE, KEY);
    expect(await f.routes.resolveLanKey(DEVICE, 'S1', true)).toBe(KEY);
    expect(f.host.calls).toEqual([['ble_provision_lan_key', { deviceId: DEVICE, keyB64: KEY }]]);
    expect(f.logs).toContain(`[lan-key] ${DEVICE} key pushed over BLE (re-pushed the held key)`);
  });

  it("never takes another device's record when the serial is known", async () => {
    const f = routesFixture({ ...cloudWith([cloudDevice('OTHER-1')]), ble_provision_lan_key: () => KEY });
    f.cloud.session = SESSION;
    expect(await failure(f.routes.fetchCloudLanKey('S1'))).toEqual({
      kind: 'not-registered',
      message: 'Device not registered to your account',
    });
    // The refresh then sets the key over Bluetooth (a new one), never the other device's.
    expect(await f.routes.resolveLanKey(DEVICE, 'S1', true)).toBe(KEY);
    expect(f.calls('cloud_get_device_lan_key')).toEqual([]);
    expect(f.calls('ble_provision_lan_key')).toEqual([['ble_provision_lan_key', { deviceId: DEVICE, keyB64: null }]]);
    expect(f.lanStore.getState().keyByDevice[DEVICE]).toBe(KEY);
  });

  it('takes the only record when no serial is known', async () => {
    const f = routesFixture(cloudWith([cloudDevice('OTHER-1')]));
    f.cloud.session = SESSION;
    expect(await f.routes.fetchCloudLanKey(null)).toBe(KEY2);
  });

  it.each([
    ['no session', null, () => [], { kind: 'not-signed-in', message: 'Sign in required' }],
    [
      'HTTP 401',
      SESSION,
      () => {
        throw 'HTTP 401 Unauthorized';
      },
      { kind: 'not-signed-in', message: 'Sign in required' },
    ],
    [
      'HTTP 403',
      SESSION,
      () => {
        throw 'HTTP 403 Forbidden';
      },
      { kind: 'not-registered', message: 'Device not registered to your account' },
    ],
    [
      'HTTP 404',
      SESSION,
      () => {
        throw 'HTTP 404 Not Found';
      },
      { kind: 'not-registered', message: 'Device not registered to your account' },
    ],
    [
      'another failure',
      SESSION,
      () => {
        throw 'error sending request: refused';
      },
      { message: 'error sending request: refused' },
    ],
  ])('the cloud key with %s', async (_, session, list, want) => {
    const f = routesFixture({ cloud_list_devices: list });
    f.cloud.session = session;
    expect(await failure(f.routes.fetchCloudLanKey('S1'))).toEqual(want);
  });

  it('gives the cloud 5 s, then takes the Bluetooth leg', async () => {
    const f = routesFixture({ cloud_list_devices: never, ble_provision_lan_key: () => KEY });
    f.cloud.session = SESSION;
    let key: string | null = null;
    void f.routes.resolveLanKey(DEVICE, 'S1').then((k) => (key = k));
    await advance(4_999);
    expect(key).toBeNull();
    await advance(1);
    expect(key).toBe(KEY);
  });

  const CONNECT = 'Connect this device over Bluetooth once to set up the WiFi route.';
  const NO_BLUETOOTH =
    'This computer has no Bluetooth available, and the WiFi key could not be fetched from your account either. Sign in to Qorvi Cloud, or set this device up once on a computer with Bluetooth.';
  it.each([
    ['Device NOT CONNECTED', 'cloud down', { kind: 'no-key', message: CONNECT }],
    ['no session for device', 'cloud down', { kind: 'no-key', message: CONNECT }],
    ['Peripheral not found: X', 'cloud down', { kind: 'no-key', message: CONNECT }],
    ['unknown device X', 'cloud down', { kind: 'no-key', message: CONNECT }],
    // "not found" is tested before "adapter".
    ['adapter not found', 'cloud down', { kind: 'no-key', message: CONNECT }],
    ['No system BLE adapter', 'cloud down', { kind: 'no-key', message: NO_BLUETOOTH }],
    ['the adapter is off', 'cloud down', { kind: 'no-key', message: NO_BLUETOOTH }],
    ['write failed', 'unregistered', { kind: 'not-registered', message: 'Device not registered to your account' }],
    ['write failed', 'cloud down', { kind: 'no-key', message: 'Could not set the WiFi key: write failed' }],
  ])('a Bluetooth leg failing with "%s" (cloud: %s)', async (bleError, cloud, want) => {
    const f = routesFixture({
      cloud_list_devices: () => {
        if (cloud === 'unregistered') return [];
        throw 'error sending request';
      },
      ble_provision_lan_key: () => {
        throw bleError;
      },
    });
    f.cloud.session = SESSION;
    expect(await failure(f.routes.resolveLanKey(DEVICE, 'S1'))).toEqual(want);
    expect(f.logs).toContain(`[lan-key]   BLE leg:   ${bleError}`);
    expect(f.logs).toContain(`[lan-key] ${DEVICE} could not establish a key.`);
  });
});
