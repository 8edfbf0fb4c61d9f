import { afterEach, describe, expect, it, vi } from 'vitest';

import { advance, ENDPOINT, KEY, KEY2, lanRecord, never, routesFixture, type Answer } from './routes-fixture';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const DEVICE = 'AA:BB:CC:00:00:01';

/** A lane that answers request_telemetry with each of `telemetry` in turn (a text is a failure) and get_diagnostics with `diag`. */
function lane(
  telemetry: Array<string | Record<string, unknown>>,
  diag: unknown = { status: 'ok', data: { wifi_rssi: -55 } },
): Answer {
  let n = 0;
  return (a) => {
    if (a.command === 'get_diagnostics') return diag;
    const next = telemetry[Math.min(n++, telemetry.length - 1)];
    if (typeof next === 'string') throw next;
    return next;
  };
}

const OK = { id: '1', status: 'ok', detail: null, data: {} };

describe('the back-off of absent devices', () => {
  it('waits 30, 60, 120, 240, 300 and 300 s after each failure in a row', async () => {
    const f = routesFixture();
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      f.routes.recordAbsence(DEVICE);
      let waited = 0;
      while (!f.routes.isProbeDue(DEVICE)) {
        await advance(1_000);
        waited += 1;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([30, 60, 120, 240, 300, 300]);
    expect(f.logs[0]).toBe(`[lan-probe] ${DEVICE} absent ×2 — next probe in 60 s`);
    expect(f.logs).toContain(`[lan-probe] ${DEVICE} absent ×3 — next probe in 120 s`);
    expect(f.logs).toHaveLength(5);
    f.routes.clearAbsence(DEVICE);
    f.routes.recordAbsence(DEVICE);
    expect(f.routes.isProbeDue(DEVICE)).toBe(false);
  });

  it('clears the devices whose serial the network answered with, from the system record or the endpoint', () => {
    const f = routesFixture();
    f.data.getState().setSystemByDevice({ a: { serial: 'ser-a' }, c: { serial: 'SER-C' } });
    f.lanStore.getState().setEndpoint('b', { ...ENDPOINT, serial: 'Ser-B' });
    for (const id of ['a', 'b', 'c', 'd']) f.routes.recordAbsence(id);
    f.routes.clearAbsenceBySerials([
      lanRecord('SER-A', '127.0.0.5'),
      lanRecord('ser-b', '127.0.0.6'),
      lanRecord('', '127.0.0.7'),
    ]);
    expect(['a', 'b', 'c', 'd'].map((id) => f.routes.isProbeDue(id))).toEqual([true, true, false, false]);
  });
});

describe('the LAN probe', () => {
  it('backs off 1.5 s on a busy lane and connects on the same target without rediscovery', async () => {
    const f = routesFixture({ lan_send_command: lane(['early eof', OK]) });
    f.seedLanDevice(DEVICE);
    let status: unknown = null;
    void f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi').then((s) => (status = s));
    await advance(1_499);
    expect(status).toBeNull();
    await advance(1);
    expect(status).toEqual({ health: 'connected', detail: 'LAN 127.0.0.9', signal: -55 });
    expect(f.names()).toEqual(['lan_send_command', 'lan_send_command', 'lan_send_command']);
    expect(f.calls().map(([, a]) => a.command)).toEqual(['request_telemetry', 'request_telemetry', 'get_diagnostics']);
    expect(f.logs.filter((l) => l.startsWith('[lan-probe]'))).toEqual([
      `[lan-probe] ${DEVICE} attempt 1 → 127.0.0.9:5990`,
      `[lan-probe] ${DEVICE} lane busy (early eof) — backing off 1500 ms`,
    ]);
  });

  it('fails a quick check at once when the probe times out', async () => {
    const long = `lan request to 127.0.0.9:5990 timed out after 10000 ms while waiting for the device's acknowledgement`;
    const f = routesFixture({ lan_send_command: lane([long]) });
    f.seedLanDevice(DEVICE);
    expect(await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi', { quickFail: true })).toEqual({
      health: 'error',
      detail: long.slice(0, 60),
    });
    expect(f.names()).toEqual(['lan_send_command']);
    expect(f.logs).toContain(`[lan-probe] ${DEVICE} health check FAILED fast (${long})`);
  });

  it('fails a quick check after the back-off when the lane stays busy', async () => {
    const f = routesFixture({ lan_send_command: lane(['early eof', 'connection reset by peer']) });
    f.seedLanDevice(DEVICE);
    const probe = f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi', { quickFail: true });
    await advance(1_500);
    expect(await probe).toEqual({ health: 'error', detail: 'connection reset by peer' });
    expect(f.logs).toContain(`[lan-probe] ${DEVICE} still failing after backoff (connection reset by peer)`);
  });

  it('rediscovers with a new key after a stale error on WiFi', async () => {
    const f = routesFixture({
      lan_send_command: (a) => {
        if (a.keyB64 === KEY) throw 'timed out after 10000 ms';
        return a.command === 'get_diagnostics' ? { status: 'ok', data: { wifi_rssi: 'strong' } } : OK;
      },
      lan_discover: () => [lanRecord('SER-0001', '127.0.0.8', 6002)],
      ble_provision_lan_key: () => KEY2,
    });
    f.seedLanDevice(DEVICE);
    expect(await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi')).toEqual({
      health: 'connected',
      detail: 'LAN 127.0.0.8',
      signal: null,
    });
    expect(f.logs).toContain(
      `[lan-probe] ${DEVICE} attempt 1 FAILED (timed out after 10000 ms) — retrying with rediscover + new key`,
    );
    expect(f.logs).toContain(`[lan-probe] ${DEVICE} attempt 2 → 127.0.0.8:6002`);
    expect(f.calls('lan_send_command').at(-2)?.[1]).toMatchObject({ ip: '127.0.0.8', tcpPort: 6002, keyB64: KEY2 });
    expect(f.lanStore.getState().endpointByDevice[DEVICE]?.ip).toBe('127.0.0.8');
  });

  it('rediscovers without a new key after another error', async () => {
    const f = routesFixture({
      lan_send_command: lane(['AES-GCM auth failed — frame dropped', OK]),
      lan_discover: () => [lanRecord('SER-0001', '127.0.0.8')],
    });
    f.seedLanDevice(DEVICE);
    expect((await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi')).health).toBe('connected');
    expect(f.logs).toContain(
      `[lan-probe] ${DEVICE} attempt 1 FAILED (AES-GCM auth failed — frame dropped) — retrying with rediscover`,
    );
    expect(f.names()).not.toContain('ble_provision_lan_key');
  });

  it.each([
    ['not on the network', { lan_discover: () => [] }, 'Not found on network'],
    [
      'without a session or Bluetooth',
      { lan_discover: () => [lanRecord('SER-0001', '127.0.0.8')] },
      'Could not set the WiFi key: ble_provision_lan_key is not ava',
    ],
  ])('ends in an error status when the device is %s', async (_, answers, detail) => {
    const f = routesFixture(answers);
    f.seedLanDevice(DEVICE, { endpoint: null, key: null });
    expect(await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi')).toEqual({ health: 'error', detail });
  });

  it.each([
    ['a refusal with a detail', { status: 'error', detail: 'busy' }, 'Rejected: busy'],
    ['a status that is no text', { status: 5 }, 'Rejected: 5'],
    ['a detail that is an object', { status: 'error', detail: { why: 'x' } }, 'Rejected: {"why":"x"}'],
    ['a long detail', { status: 'error', detail: 'x'.repeat(100) }, `Rejected: ${'x'.repeat(50)}`],
  ])('reads %s', async (_, ack, detail) => {
    const f = routesFixture({ lan_send_command: lane([ack]) });
    f.seedLanDevice(DEVICE);
    expect(await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi')).toEqual({ health: 'error', detail });
  });

  it.each([
    ['a positive wifi_rssi', { status: 'ok', data: { wifi_rssi: 12 } }],
    ['no data', { status: 'ok' }],
    ['data as text', { status: 'ok', data: '{"wifi_rssi":-50}' }],
    ['a failed read', 'early eof'],
  ])('gives no signal for %s', async (_, diag) => {
    const f = routesFixture({
      lan_send_command: (a) => {
        if (a.command !== 'get_diagnostics') return OK;
        if (typeof diag === 'string') throw diag;
        return diag;
      },
    });
    f.seedLanDevice(DEVICE);
    expect(await f.routes.probeLanHealth(DEVICE, 'SER-0001', 'wifi')).toEqual({
      health: 'connected',
      detail: 'LAN 127.0.0.9',
      signal: null,
    });
  });
});

describe('route checks', () => {
  it('a LAN check shows "Discovering…", then its result, and counts an absence on error', async () => {
    const f = routesFixture({ lan_send_command: never, lan_discover: () => [] });
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
    f.answers.lan_send_command = () => {
      throw 'connection refused';
    };
    const check = f.routes.validateRoute(DEVICE);
    expect(f.routeStore.getState().statusByDevice[DEVICE]).toEqual({ health: 'validating', detail: 'Discovering…' });
    await check;
    expect(f.routeStore.getState().statusByDevice[DEVICE]).toEqual({ health: 'error', detail: 'Not found on network' });
    expect(f.routes.isProbeDue(DEVICE)).toBe(false);
    f.answers.lan_send_command = lane([OK]);
    await advance(30_000);
    await f.routes.validateRoute(DEVICE, { quickFail: true });
    expect(f.routeStore.getState().statusByDevice[DEVICE]?.health).toBe('connected');
    f.routes.recordAbsence(DEVICE);
    expect(f.logs.filter((l) => l.includes('absent'))).toEqual([]);
  });

  it('leaves a Bluetooth route to the snapshot', async () => {
    const f = routesFixture();
    await f.routes.validateRoute(DEVICE);
    expect(f.routeStore.getState().statusByDevice).toEqual({});
    expect(f.host.calls).toEqual([]);
  });

  it.each([
    [
      'acknowledged "ok"',
      () => ({ status: 'acked', ack_status: 'ok' }),
      0,
      { health: 'connected', detail: 'Heartbeat OK' },
    ],
    [
      'acknowledged with an error',
      () => ({ status: 'acked', ack_status: 'error', ack_detail: 'low battery' }),
      0,
      { health: 'error', detail: 'Ack error: low battery' },
    ],
    [
      'acknowledged with an error and no detail',
      () => ({ status: 'acked', ack_status: 'busy' }),
      0,
      { health: 'error', detail: 'Ack error' },
    ],
    ['pending for 10 s', () => ({ status: 'pending' }), 9_000, { health: 'error', detail: 'No response — offline?' }],
  ])('a cloud heartbeat %s', async (_, status, extraMs, want) => {
    const f = routesFixture({
      cloud_device_command_send: () => ({ command_id: 'c-9', command: 'request_telemetry', status: 'pending' }),
      cloud_device_command_status: status,
    });
    const beat = f.routes.cloudHeartbeat('cloud-1', 'tok');
    await advance(1_000 + extraMs);
    expect(await beat).toEqual(want);
    expect(f.host.calls[0]).toEqual([
      'cloud_device_command_send',
      { deviceId: 'cloud-1', command: 'request_telemetry', args: {}, accessToken: 'tok' },
    ]);
    expect(f.calls('cloud_device_command_status')[0]?.[1]).toEqual({
      deviceId: 'cloud-1',
      commandId: 'c-9',
      accessToken: 'tok',
    });
  });

  it.each([
    ['HTTP 409', 'HTTP 409 Conflict: {"error":"not provisioned"}', 'Not provisioned'],
    ['another failure', `error sending request: ${'y'.repeat(80)}`, `error sending request: ${'y'.repeat(37)}`],
  ])('a cloud heartbeat whose send fails with %s', async (_, error, detail) => {
    const f = routesFixture({
      cloud_device_command_send: () => {
        throw error;
      },
    });
    expect(await f.routes.cloudHeartbeat('cloud-1', 'tok')).toEqual({ health: 'error', detail });
  });
});

describe('the devices the health monitor checks', () => {
  it('are those on WiFi: unchecked ones at once, due ones on the interval, a connected one quickly', () => {
    const f = routesFixture();
    const store = f.routeStore.getState();
    for (const id of ['ble', 'new', 'connected', 'absent']) store.setRoute(id, id === 'ble' ? 'ble' : 'wifi');
    store.setStatus('connected', { health: 'connected', detail: null });
    store.setStatus('absent', { health: 'error', detail: null });
    f.routes.recordAbsence('absent');
    // The demo device is always on WiFi.
    expect(f.routes.uncheckedDevices()).toEqual(['demo-qorvi-vask', 'new']);
    expect(f.routes.dueChecks()).toEqual([
      { deviceId: 'demo-qorvi-vask', quickFail: false },
      { deviceId: 'new', quickFail: false },
      { deviceId: 'connected', quickFail: true },
    ]);
  });
});

describe("the user's choice of a route", () => {
  it.each([
    ['Bluetooth', 'ble', true, undefined, undefined],
    ['a route not offered yet', 'usb', false, { health: 'unavailable', detail: 'Not available yet' }, undefined],
    [
      'WiFi',
      'wifi',
      true,
      { health: 'validating', detail: 'Checking…' },
      { health: 'error', detail: 'Not found on network' },
    ],
    [
      'the cloud, not offered in this build',
      'cloud',
      false,
      { health: 'unavailable', detail: 'Not available yet' },
      undefined,
    ],
  ] as const)('%s is pinned, then marked and checked', async (_, route, available, marked, checked) => {
    const f = routesFixture({ lan_discover: () => [] });
    f.seedLanDevice(DEVICE, { endpoint: null });
    f.routes.recordAbsence(DEVICE);
    f.routes.chooseRoute(DEVICE, route, available);
    expect(f.routeStore.getState().pinnedByDevice[DEVICE]).toBe(route);
    expect(f.routeStore.getState().statusByDevice[DEVICE]).toEqual(marked);
    // A network route forgets the device's absence, so that its check runs now.
    expect(f.routes.isProbeDue(DEVICE)).toBe(marked?.health === 'validating');
    expect(f.host.calls).toEqual([]);
    await advance(0);
    expect(f.routeStore.getState().statusByDevice[DEVICE]).toEqual(checked ?? marked);
  });
});

describe('promotion and the network scan', () => {
  /** Two managed devices on the network: A unpinned, B pinned to Bluetooth, both with keys. */
  function network(found = [lanRecord('SER-A', '127.0.0.5'), lanRecord('SER-B', '127.0.0.6')]) {
    const f = routesFixture({ lan_discover: () => found, lan_send_command: lane([OK]) });
    f.seedLanDevice('A', { serial: 'SER-A', endpoint: null });
    f.seedLanDevice('B', { serial: 'SER-B', endpoint: null });
    f.routeStore.getState().setRoute('B', 'ble', { pinned: true });
    return f;
  }

  it('moves an unpinned device to WiFi without pinning it and never promotes a pinned one', async () => {
    const f = network();
    const result = await f.routes.scanNetworkAndPromote(['A', 'B'], { force: true });
    expect(result).toEqual({ onNetwork: 2, promoted: ['A'], failed: [], busy: false, browseError: null });
    const s = f.routeStore.getState();
    expect(s.routeByDevice).toMatchObject({ A: 'wifi', B: 'ble' });
    expect(s.pinnedByDevice).toEqual({ B: 'ble' });
    expect(s.statusByDevice.A).toEqual({ health: 'connected', detail: 'LAN 127.0.0.5', signal: -55 });
    expect(f.calls('lan_send_command').every(([, a]) => a.ip === '127.0.0.5')).toBe(true);
  });

  it('settles devices, so that a later unforced scan skips them', async () => {
    const f = network();
    await f.routes.scanNetworkAndPromote(['A', 'B']);
    const before = f.host.calls.length;
    expect(await f.routes.scanNetworkAndPromote(['A', 'B'])).toEqual({
      onNetwork: 0,
      promoted: [],
      failed: [],
      busy: false,
      browseError: null,
    });
    expect(f.host.calls).toHaveLength(before);
  });

  it('answers busy to a scan during a scan and changes nothing', async () => {
    const f = network();
    f.answers.lan_discover = never;
    void f.routes.scanNetworkAndPromote(['A']);
    expect(await f.routes.scanNetworkAndPromote(['A'], { force: true })).toEqual({
      onNetwork: 0,
      promoted: [],
      failed: [],
      busy: true,
      browseError: null,
    });
    expect(f.names()).toEqual(['lan_discover']);
  });

  it.each([
    ['only the demo device answering', () => []],
    [
      'a failed browse',
      () => {
        throw 'mDNS browse: down';
      },
    ],
  ])('reports that no device answered after %s', async (_, discover) => {
    const f = network();
    f.answers.lan_discover = discover;
    expect(await f.routes.scanNetworkAndPromote(['A'], { force: true })).toEqual({
      onNetwork: 0,
      promoted: [],
      failed: [],
      busy: false,
      browseError: 'No Qorvi devices answered on the network.',
    });
    expect(f.routeStore.getState().routeByDevice.A).toBeUndefined();
  });

  it('lists a device that did not answer with its detail', async () => {
    const f = network([lanRecord('SER-B', '127.0.0.6'), lanRecord('SER-X', '127.0.0.7')]);
    const result = await f.routes.scanNetworkAndPromote(['A'], { force: true });
    expect(result.failed).toEqual([{ deviceId: 'A', detail: 'Not found on network' }]);
    expect(result.onNetwork).toBe(2);
  });

  it('a forced scan clears the back-off of the given devices and establishes keys', async () => {
    const f = network();
    f.seedLanDevice('C', { serial: 'SER-A', endpoint: null, key: null });
    f.answers.ble_provision_lan_key = () => KEY2;
    f.routes.recordAbsence('C');
    const result = await f.routes.scanNetworkAndPromote(['C'], { force: true });
    expect(result.promoted).toEqual(['C']);
    expect(f.calls('ble_provision_lan_key')).toHaveLength(1);
    expect(f.routes.isProbeDue('C')).toBe(true);
  });

  it('does not establish a key when the scan is not forced', async () => {
    const f = network();
    f.seedLanDevice('C', { serial: 'SER-A', endpoint: null, key: null });
    const result = await f.routes.scanNetworkAndPromote(['C']);
    expect(result.failed).toEqual([
      { deviceId: 'C', detail: 'No WiFi key for this device yet — select WiFi once to set it up.'.slice(0, 60) },
    ]);
    expect(f.names()).not.toContain('ble_provision_lan_key');
  });

  it('promoteToWifi leaves a device alone that is pinned, or gets pinned during the probe', async () => {
    const f = network();
    expect(await f.routes.promoteToWifi('B')).toEqual({ promoted: false, status: null });
    f.answers.lan_send_command = (a) => {
      if (a.command === 'request_telemetry') f.routeStore.getState().setRoute('A', 'ble', { pinned: true });
      return OK;
    };
    const outcome = await f.routes.promoteToWifi('A');
    expect(outcome.promoted).toBe(false);
    expect(outcome.status?.health).toBe('connected');
    expect(f.routeStore.getState().routeByDevice.A).toBe('ble');
  });
});
